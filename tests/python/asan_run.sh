#!/usr/bin/env bash
# Builds the _lowlevel module with AddressSanitizer and UndefinedBehaviorSanitizer
# into its own build directory and virtual environment, then runs the Python
# tests against it. The build also checks every answer the span evaluator
# gives against the row-by-row interpreter (VASKEL_CHECK_SPANS), aborting on
# the first that differs.
#
#   tests/python/asan_run.sh [pytest arguments...]
#
# The interpreter is not instrumented, so gcc's sanitizer runtimes are
# preloaded into it. Leak detection is off: the interpreter keeps memory at
# exit by design. Python allocates through malloc so that ASan sees every
# object. VASKEL_SANITIZED tells the tests that measure resident memory (the
# sanitizer's shadow memory grows) or that fork while a batch runs (its allocator
# is not fork-safe in a threaded process) to skip; the stress tests run longer.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build/asan-py"
venv="$root/build/venv-asan-py"

[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q pytest hypothesis scikit-build-core ninja mypy cloudpickle pyarrow polars pandas numpy duckdb
# The distribution was called vaskel-lowlevel; its record would claim _lowlevel.
"$venv/bin/python" -m pip uninstall -q -y vaskel-lowlevel 2>/dev/null || true
CC=gcc CXX=g++ "$venv/bin/python" -m pip install -q --no-build-isolation "$root" \
  --config-settings=build-dir="$build" \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings=cmake.define.VASKEL_SANITIZE=address \
  --config-settings=cmake.define.VASKEL_CHECK_SPANS=ON

asan="$(gcc -print-file-name=libasan.so)"
ubsan="$(gcc -print-file-name=libubsan.so)"
cd "$root/tests/python"
LD_PRELOAD="$asan $ubsan" \
PYTHONMALLOC=malloc \
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
VASKEL_SANITIZED=1 \
VASKEL_STRESS_SECONDS="${VASKEL_STRESS_SECONDS:-30}" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
