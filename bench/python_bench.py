"""Figures for Program.execute_many, all measured in one run.

1. Batch against loop: the hotel program of examples/price_table.py over
   200,000 demands, execute_many against execute called in a Python loop.
2. Time under the interpreter lock per demand, measured two ways:
   a. directly: execute_many on a program with nothing to price (the empty
      program answers undefined without running anything) and on a constant
      program; the wall time of such a call is the lock-held work (taking the
      batch, building the list, dropping the references) plus a pricing phase
      that is next to nothing, so it is an upper bound of the lock-held time.
      For reference, array.tolist() shows what CPython itself pays to create
      that many floats.
   b. by the calling thread's CPU time (time.thread_time) over hotel
      batches: while the lock is released the caller sleeps until the pool
      is done, so the CPU time it uses is the lock-held work (taking the
      batch, building the list, page faults included).
3. Scaling: the hotel batch in child processes pinned to 1, 2, 4, ... CPUs
   (os.sched_setaffinity) with VASKEL_WORKERS set to match.  Beside it, what
   the machine itself gives: k pinned processes running the same pure-Python
   loop, their combined speed against one alone (a shared or busy machine
   scales less than its CPU count).

Run with a Python in which the module is installed:
    python bench/python_bench.py [--demands N]
"""

from __future__ import annotations

import argparse
import array
import datetime as dt
import importlib.util
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Callable

from _lowlevel import Program, UnitaryDemand

ROOT = Path(__file__).resolve().parent.parent


def load_hotel() -> Any:
    spec = importlib.util.spec_from_file_location("price_table", ROOT / "examples" / "price_table.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def best_kept(f: Callable[[], object], repeat: int) -> float:
    """The best wall time of `repeat` calls, in seconds; each result is freed
    outside the timed region (freeing it is the caller's business)."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - t0)
        del result
    return min(times)


def ns(seconds: float, n: int) -> str:
    return f"{seconds / n * 1e9:8.1f} ns/demand"


def batch_against_loop(hotel: Any, n: int) -> None:
    p = hotel.build_program()
    demands = hotel.make_demands(n)
    p.execute_many(demands[:100], None)  # start the pool
    t_many = best_kept(lambda: p.execute_many(demands, None), 7)
    t_loop = best_kept(lambda: [p.execute(d, None) for d in demands], 3)
    cpus = len(os.sched_getaffinity(0))
    speedup = t_loop / t_many
    # CPU time of the whole process (all workers) against wall time: how many
    # CPUs the batches actually got, and what a demand costs in CPU time.
    runs = 10
    r0, w0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    for _ in range(runs):
        prices = p.execute_many(demands, None)
        del prices
    r1, w1 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
    print(f"1. Hotel program, {n:,} demands, {cpus} CPUs")
    print(f"   execute_many        {ns(t_many, n)}  {n / t_many:>12,.0f} demands/s")
    print(f"   execute in a loop   {ns(t_loop, n)}  {n / t_loop:>12,.0f} demands/s")
    print(f"   speed-up {speedup:.2f}x = {speedup / cpus:.2f} x CPUs (goal >= 0.7 x CPUs)")
    print(f"   execute_many used {cpu / (w1 - w0):.2f} CPUs on average, {ns(cpu, runs * n)} of CPU time")


def lock_held_direct(n: int) -> None:
    day = dt.datetime(2024, 1, 1)
    demands = [UnitaryDemand(day, 1, day, {"room": "double", "nights": i % 9}) for i in range(n)]
    empty = Program()
    constant = Program()
    constant.add_constant_procedure(1, 1.0)
    constant.execute_many(demands[:10], None)
    floats = array.array("d", [1.0]) * n
    t_empty = best_kept(lambda: empty.execute_many(demands, None), 15)
    t_const = best_kept(lambda: constant.execute_many(demands, None), 15)
    t_tolist = best_kept(floats.tolist, 15)
    t_list = best_kept(lambda: list(demands), 15)
    print(f"2a. Lock-held work per demand, {n:,} demands (wall time of calls with nothing to price)")
    print(f"   empty program (results undefined)     {ns(t_empty, n)}")
    print(f"   constant program (results are floats) {ns(t_const, n)}  upper bound of the lock-held time")
    print(f"   for reference: array.tolist()         {ns(t_tolist, n)}  (CPython creating the floats)")
    print(f"   for reference: list(demands)          {ns(t_list, n)}  (a reference to each demand)")


def lock_held_cpu(hotel: Any, n: int) -> None:
    p = hotel.build_program()
    demands = hotel.make_demands(n)
    p.execute_many(demands[:100], None)
    cpu = []
    wall = []
    for _ in range(7):
        t0, c0 = time.perf_counter(), time.thread_time()
        prices = p.execute_many(demands, None)
        cpu.append(time.thread_time() - c0)
        wall.append(time.perf_counter() - t0)
        del prices  # freeing the list is the caller's business, not the call's
    print(f"2b. Calling thread's CPU time per demand, hotel program, {n:,} demands (best of 7)")
    print(f"   wall {ns(min(wall), n)}, caller's CPU time (lock held) {ns(min(cpu), n)}")


SPIN = r"""
import time
t = time.perf_counter(); c = 0
while c < 5_000_000: c += 1
print(time.perf_counter() - t)
"""


def spin_times(cpus: list[int]) -> list[float]:
    """Seconds each of len(cpus) processes, one pinned to each CPU, takes for SPIN."""
    procs = [
        subprocess.Popen(
            [sys.executable, "-c", f"import os; os.sched_setaffinity(0, [{cpu}])\n" + SPIN],
            stdout=subprocess.PIPE, text=True,
        )
        for cpu in cpus
    ]
    return [float(proc.communicate()[0]) for proc in procs]


def machine_speedup(cpus: list[int], k: int, single: float) -> float:
    """Combined speed of k pinned processes running SPIN against one alone (best of 3)."""
    slowest = min(max(spin_times(cpus[:k])) for _ in range(3))
    return k * single / slowest


CHILD = r"""
import json, os, sys, time, importlib.util
cpus = json.loads(sys.argv[1]); n = int(sys.argv[2]); root = sys.argv[3]
os.sched_setaffinity(0, cpus)
spec = importlib.util.spec_from_file_location("price_table", os.path.join(root, "examples", "price_table.py"))
hotel = importlib.util.module_from_spec(spec); spec.loader.exec_module(hotel)
from _lowlevel import Program
p = hotel.build_program()
demands = hotel.make_demands(n)
p.execute_many(demands[:100], None)
empty = Program()
def best(f, k):
    b = float("inf")
    for _ in range(k):
        t = time.perf_counter(); r = f(); b = min(b, time.perf_counter() - t); del r
    return b
t_many = best(lambda: p.execute_many(demands, None), 7)
t_empty = best(lambda: empty.execute_many(demands, None), 7)
print(json.dumps({"many": t_many, "empty": t_empty}))
"""


def scaling(n: int) -> None:
    cpus = sorted(os.sched_getaffinity(0))
    counts = []
    k = 1
    while k < len(cpus):
        counts.append(k)
        k *= 2
    counts.append(len(cpus))
    print(f"3. Scaling, hotel program, {n:,} demands (child processes pinned to k CPUs, VASKEL_WORKERS=k)")
    print("      k   execute_many      demands/s  speed-up   pricing phase      speed-up   machine")
    base_many = base_pricing = 0.0
    single: float | None = None
    for k in counts:
        env = {**os.environ, "VASKEL_WORKERS": str(k)}
        out = subprocess.run(
            [sys.executable, "-c", CHILD, json.dumps(cpus[:k]), str(n), str(ROOT)],
            env=env, capture_output=True, text=True, check=True,
        )
        r = json.loads(out.stdout)
        # The pricing phase: the batch minus the same batch with nothing to price.
        pricing = max(r["many"] - r["empty"], 1e-9)
        if k == 1:
            base_many, base_pricing = r["many"], pricing
            single = min(spin_times(cpus[:1])[0] for _ in range(3))
        assert single is not None
        machine = machine_speedup(cpus, k, single)
        print(
            f"   {k:4d}  {ns(r['many'], n)}  {n / r['many']:>11,.0f}  {base_many / r['many']:6.2f}x"
            f"  {ns(pricing, n)}  {base_pricing / pricing:6.2f}x  {machine:6.2f}x"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--demands", type=int, default=200_000)
    args = parser.parse_args()
    n = args.demands
    hotel = load_hotel()
    batch_against_loop(hotel, n)
    print()
    lock_held_direct(n)
    print()
    lock_held_cpu(hotel, n)
    print()
    scaling(n)


if __name__ == "__main__":
    main()
