#!/usr/bin/env bash
# Installs what the tests need, then runs every C++ and Python test:
#   1. the C++ engine tests (GoogleTest), warnings as errors;
#   2. the same tests under ASan+UBSan and under TSan;
#   3. the libFuzzer targets, each for a bounded time;
#   4. the Python tests against an ASan+UBSan build of the module;
#   5. the wheels (./build_wheel.sh), each installed without an index into a
#      fresh venv of its interpreter and running the main example, then the
#      Python tests (pytest) against the newest one (CPython 3.13's).
# VASKEL_QUICK=1 skips stages 2 to 4 (for a fast local loop).
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
quick=${VASKEL_QUICK:-0}
fuzz_seconds=${VASKEL_FUZZ_SECONDS:-60}

step() { printf '\n=== %s ===\n' "$*"; }

step "Debian packages"
apt_install() {  # installs those of the given packages that are missing
  local missing=() p sudo_cmd=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q "${missing[@]}"
}
# Ninja from apt: Debian refuses pip installs into the system interpreter.
# GMP is the exact model the rounding tests compare with.
# ICU is the oracle of the Unicode tables, and unicode-data the files they are
# generated from.
# Java runs the Spark cluster of the cluster tests.
apt_install ninja-build pkg-config libicu-dev unicode-data libgtest-dev libgmock-dev libbenchmark-dev libgmp-dev \
  clang openjdk-17-jre-headless
# libFuzzer and the sanitizer runtimes of clang ship in a package named after
# its major version: take the one of the clang that is installed.
clang_major=$(clang --version | sed -n '1s/^.*clang version \([0-9][0-9]*\).*$/\1/p')
if [ -z "$clang_major" ]; then
  echo "cannot read the version of clang from 'clang --version'" >&2
  exit 1
fi
apt_install "libclang-rt-${clang_major}-dev"

cpp_build() {  # build dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DVASKEL_BUILD_MODULE=OFF -DVASKEL_BUILD_TESTS=ON \
        -DVASKEL_BUILD_BENCH=ON -DVASKEL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
ctest_in() {  # build dir, extra ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$jobs" "$@"
}

step "C++ tests"
cpp_build build/tests -DCMAKE_BUILD_TYPE=Release
ctest_in build/tests

if [ "$quick" != 1 ]; then
  step "C++ tests under ASan+UBSan"
  cpp_build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKEL_SANITIZE=address
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ASAN_OPTIONS=detect_leaks=1 ctest_in build/asan
  step "C++ tests under TSan"
  cpp_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVASKEL_SANITIZE=thread
  TSAN_OPTIONS=halt_on_error=1:die_after_fork=0 ctest_in build/tsan

  step "Fuzzing (${fuzz_seconds}s per target)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVASKEL_BUILD_MODULE=OFF -DVASKEL_BUILD_FUZZ=ON >/dev/null
  cmake --build build/fuzz -j "$jobs"
  # The targets run side by side (each uses one core); the end of each one's
  # output is shown once it is done, and any that fails fails the run.
  fuzz_pids=()
  fuzz_logs=()
  for target in build/fuzz/*_fuzz; do
    # Files only: the corpus directories beside the targets also end in _fuzz.
    [ -f "$target" ] && [ -x "$target" ] || continue
    corpus="build/fuzz/corpus-$(basename "$target")"
    mkdir -p "$corpus"
    seeds="tests/fuzz/seeds/$(basename "$target")"
    [ -d "$seeds" ] || seeds=""
    log="build/fuzz/$(basename "$target").log"
    "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus" $seeds >"$log" 2>&1 &
    fuzz_pids+=($!)
    fuzz_logs+=("$log")
  done
  fuzz_failed=0
  for i in "${!fuzz_pids[@]}"; do
    wait "${fuzz_pids[$i]}" || fuzz_failed=1
    printf -- '--- %s\n' "${fuzz_logs[$i]}"
    tail -n 12 "${fuzz_logs[$i]}"
  done
  if [ "$fuzz_failed" != 0 ]; then
    echo "a fuzz target failed: see its output above" >&2
    exit 1
  fi

  step "Python tests against an ASan+UBSan build of the module"
  tests/python/asan_run.sh
fi

step "Wheels, each installed from dist/ alone and running the main example"
./build_wheel.sh
# A wheel must install with no index and no compiler, and price. The Python
# tests then run against the newest wheel (build_wheel.sh lists them oldest
# first), whose venv takes the tests' own dependencies from PyPI before the
# wheel. The source build is tested through the wheels and stage 4: one
# build and one run of the Python tests fewer keep the command within its time.
test_python=$(tail -n 1 build/wheel/built.txt | cut -d' ' -f1)
while read -r py wheel <&3; do  # fd 3: pip and the example must not read the list
  version=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  venv="build/wheel/venv-$version"
  rm -rf "$venv"
  "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  if [ "$py" = "$test_python" ]; then
    test_venv=$venv
    "$venv/bin/python" -c 'import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["test"]))' >build/wheel/test-requirements.txt
    "$venv/bin/python" -m pip install -q -r build/wheel/test-requirements.txt
  fi
  "$venv/bin/python" -m pip install -q --no-index "$wheel"
  printf -- '--- %s\n' "$(basename "$wheel")"
  "$venv/bin/python" examples/price_table.py
done 3<build/wheel/built.txt

step "Python tests, against the wheel installed in $test_venv"
cd tests/python && "../../$test_venv/bin/python" -m pytest -q -p no:cacheprovider .
