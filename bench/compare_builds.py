"""Two builds of the module side by side in one process, and what explain costs.

Loads two _lowlevel extension files (for example the one of the main branch
and the one of a change), builds the hotel program of examples/price_table.py
with each, and times execute in a Python loop and execute_many over the same
demands, alternating the builds round after round (best of the rounds for
each). A build's figure against the other's is the ratio printed: a change
that costs nothing shows ratios within the spread of comparing a build with
itself (pass the same file twice to see it). Then, for each build that has
Program.explain, the cost of explaining a demand against executing it.

Pin the process and the pool to one CPU for steadier figures:
    VASKEL_WORKERS=1 taskset -c 3 python bench/compare_builds.py A.so B.so
"""

from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import sys
import time
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent


def load(path: str, tag: str) -> tuple[Any, Any]:
    """The module in `path`, and the example built against it."""
    sys.modules.pop("_lowlevel", None)
    loader = importlib.machinery.ExtensionFileLoader("_lowlevel", path)
    spec = importlib.util.spec_from_file_location("_lowlevel", path, loader=loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module, example_for(module, tag)


def example_for(module: Any, tag: str) -> Any:
    """examples/price_table.py built against `module`."""
    sys.modules["_lowlevel"] = module  # the example imports it by name
    example_spec = importlib.util.spec_from_file_location(f"price_table_{tag}", ROOT / "examples" / "price_table.py")
    assert example_spec is not None and example_spec.loader is not None
    example = importlib.util.module_from_spec(example_spec)
    example_spec.loader.exec_module(example)
    return example


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("first")
    parser.add_argument("second")
    parser.add_argument("--demands", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    n = args.demands
    builds = {}
    for tag, path in (("first", args.first), ("second", args.second)):
        module, example = load(path, tag)
        program = example.build_program()
        demands = example.make_demands(n)
        program.execute_many(demands[:100], None)  # start the pool
        builds[tag] = (program, demands)
    prices = [p.execute_many(ds, None) for p, ds in builds.values()]
    assert prices[0] == prices[1], "the builds disagree"

    best = {(tag, what): float("inf") for tag in builds for what in ("execute", "execute_many")}
    for r in range(args.rounds):
        order = list(builds.items()) if r % 2 == 0 else list(builds.items())[::-1]
        for tag, (program, demands) in order:
            execute = program.execute
            t0 = time.perf_counter()
            for d in demands:
                execute(d, None)
            best[(tag, "execute")] = min(best[(tag, "execute")], time.perf_counter() - t0)
            t0 = time.perf_counter()
            result = program.execute_many(demands, None)
            best[(tag, "execute_many")] = min(best[(tag, "execute_many")], time.perf_counter() - t0)
            del result

    print(f"Hotel program, {n:,} demands, best of {args.rounds} alternating rounds")
    for what in ("execute", "execute_many"):
        a, b = best[("first", what)], best[("second", what)]
        print(f"   {what:13s} first {a / n * 1e9:7.1f} ns/demand   second {b / n * 1e9:7.1f} ns/demand"
              f"   second/first {b / a:.3f}")

    for tag, (program, demands) in builds.items():
        if not hasattr(program, "explain"):
            continue
        sample = demands[:2_000]
        t_exec = t_explain = t_read = float("inf")
        for _ in range(5):
            t0 = time.perf_counter()
            for d in sample:
                program.execute(d, None)
            t_exec = min(t_exec, time.perf_counter() - t0)
            t0 = time.perf_counter()
            explanations = [program.explain(d) for d in sample]
            t_explain = min(t_explain, time.perf_counter() - t0)
            t0 = time.perf_counter()
            for e in explanations:
                str(e)
            t_read = min(t_read, time.perf_counter() - t0)
        k = len(sample)
        print(f"   {tag}: explain {t_explain / k * 1e6:.2f} us/demand = {t_explain / t_exec:.1f} x execute;"
              f" str() of it {t_read / k * 1e6:.2f} us")


if __name__ == "__main__":
    main()
