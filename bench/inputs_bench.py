"""What execute_table's input check costs, measured side by side in one run.

The check reads what the program reads (computed once per program and kept
until a procedure is added) and looks at each column once, never at the
rows, except for counting the quantities that are no number when the
program tests the quantity. On the hotel program of examples/price_table.py
and its table (dictionary-encoded rooms, a reference column the program
never reads):

  1. check="warn" (the default) against check="ignore", in this build: a
     1-row table (the cost per call, in microseconds) and an N-row one (the
     cost as a share of pricing), without and with the unread column;
  2. with a second build of the module (for example that of the main
     branch, which has no check), this build against it on the same calls.

Rounds alternate the two sides; each figure is the median of the rounds.
Usage:

    python bench/inputs_bench.py [--rows N] [--rounds R] [--other PATH_TO_OTHER_lowlevel.so]

On a busy machine, pin the process and the pool to one CPU: the ratios are
then those of the work done, not of the other processes' scheduling:

    VASKEL_WORKERS=1 taskset -c 3 python bench/inputs_bench.py --other ...
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path
from typing import Any, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

from compare_builds import example_for, load  # noqa: E402


def per_call(f: Callable[[], Any], calls: int) -> float:
    start = time.perf_counter()
    for _ in range(calls):
        f()
    return (time.perf_counter() - start) / calls


def side_by_side(a: Callable[[], Any], b: Callable[[], Any], rounds: int, calls: int) -> tuple[float, float]:
    """Medians of per-call times, a and b alternating round after round."""
    ta, tb = [], []
    for r in range(rounds):
        first, second = (a, b) if r % 2 == 0 else (b, a)
        x, y = per_call(first, calls), per_call(second, calls)
        if r % 2 == 1:
            x, y = y, x
        ta.append(x)
        tb.append(y)
    return statistics.median(ta), statistics.median(tb)


def report(what: str, a: float, b: float, names: tuple[str, str]) -> None:
    print(f"  {what:<44} {names[0]} {a * 1e6:10.2f} us   {names[1]} {b * 1e6:10.2f} us   "
          f"ratio {a / b:6.4f}   difference {(a - b) * 1e6:+8.2f} us")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--other", help="another build's _lowlevel extension file, to compare with")
    args = parser.parse_args()

    import _lowlevel

    example = example_for(_lowlevel, "this")
    program = example.build_program()
    big = example.make_table(args.rows)
    one, rows = big.slice(0, 1), f"{args.rows:,} rows"
    cases = [("1 row", one, 5_000), (rows, big, 1),
             ("1 row, no unread column", one.drop(["channel"]), 5_000),
             (f"{rows}, no unread column", big.drop(["channel"]), 1)]
    program.execute_table(big.slice(0, 1000))  # start the pool

    print(f"1. check='warn' against check='ignore' (this build), medians of {args.rounds} rounds")
    for name, table, calls in cases:
        warn, ignore = side_by_side(lambda: program.execute_table(table),
                                    lambda: program.execute_table(table, check="ignore"), args.rounds, calls)
        report(name, warn, ignore, ("warn", "ignore"))

    if args.other:
        other = load(args.other, "other")[1].build_program()
        other.execute_table(big.slice(0, 1000))
        print(f"2. this build against {args.other}, medians of {args.rounds} rounds")
        for name, table, calls in cases:
            mine, theirs = side_by_side(lambda: program.execute_table(table), lambda: other.execute_table(table),
                                        args.rounds, calls)
            report(name, mine, theirs, ("this", "other"))


if __name__ == "__main__":
    main()
