"""Sharing the pool: a one-demand batch while a large batch runs.

A web server prices one request while a report prices a price table on
another thread. Measured in one run:

1. the large batch alone (the hotel program of examples/price_table.py over
   N demands, N = 10,000,000 by default), best of a few runs;
2. the same batch again while another thread asks, every 5 ms, for the
   price of one demand with another program; the time each small call takes
   (median, 90th percentile, worst) and how much longer the large batch took.

Goals: the small batch answers within 2 ms (median), the large batch slows
by less than 10 %.

    python bench/fairness_bench.py [--demands N]
"""

from __future__ import annotations

import argparse
import importlib.util
import statistics
import threading
import time
from pathlib import Path

from _lowlevel import Program, UnitaryDemand

ROOT = Path(__file__).resolve().parent.parent


def load_hotel():
    spec = importlib.util.spec_from_file_location("price_table", ROOT / "examples" / "price_table.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--demands", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    hotel = load_hotel()
    program = hotel.build_program()
    distinct = hotel.make_demands(100_000)
    batch = (distinct * (args.demands // len(distinct) + 1))[: args.demands]
    quick = Program()
    quick.add_constant_procedure(1, 2.5)
    one = [UnitaryDemand.default()]

    program.execute_many(batch[:100_000], None)  # warm the pool and the batch arrays
    alone = []
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        program.execute_many(batch, None)
        alone.append(time.perf_counter() - t0)

    shared = []
    latencies: list[float] = []
    for _ in range(args.repeat):
        stop = threading.Event()

        def asker() -> None:
            while not stop.is_set():
                t0 = time.perf_counter()
                quick.execute_many(one, None)
                latencies.append(time.perf_counter() - t0)
                time.sleep(0.005)

        thread = threading.Thread(target=asker)
        thread.start()
        time.sleep(0.05)
        t0 = time.perf_counter()
        program.execute_many(batch, None)
        shared.append(time.perf_counter() - t0)
        stop.set()
        thread.join()

    latencies.sort()
    ms = [x * 1e3 for x in latencies]
    print(f"large batch: {args.demands:,} demands of the hotel program")
    print(f"  alone:            best {min(alone):.3f} s  (runs {', '.join(f'{x:.3f}' for x in alone)})")
    print(f"  with small calls: best {min(shared):.3f} s  (runs {', '.join(f'{x:.3f}' for x in shared)})")
    print(f"  slowdown: {min(shared) / min(alone) - 1:+.1%} (goal < 10 %)")
    print(f"small batch (1 demand), {len(ms)} calls during the large one:")
    print(
        f"  median {statistics.median(ms):.3f} ms, p90 {ms[int(0.9 * (len(ms) - 1))]:.3f} ms, "
        f"worst {ms[-1]:.3f} ms (goal: median <= 2 ms)"
    )


if __name__ == "__main__":
    main()
