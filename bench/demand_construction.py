"""Cost of building demands: UnitaryDemand against a plain Python dataclass.

Each demand has a date, a quantity, a start date and three attributes: a
number, a string and a reference given as a (name, id) tuple. The dataclass
holds the same four fields and copies the attribute dict, as a demand copies
its attributes. Both are timed in the same run (best of several rounds), then
each one's memory is measured in a fresh child process as the growth of the
resident set over a large batch (tracemalloc cannot see the C++ heap).

    python bench/demand_construction.py [count]
"""

import dataclasses
import datetime
import gc
import os
import subprocess
import sys
import time

from _lowlevel import UnitaryDemand

COUNT = 100_000
ROUNDS = 7
MEMORY_COUNT = 500_000

DATE = datetime.datetime(2024, 7, 14, 10, 30)
START = datetime.datetime(2024, 8, 1)
ATTRS = {"nights": 3, "room": "double", "partner": ("res.partner", 42)}


@dataclasses.dataclass
class PyDemand:
    date: datetime.datetime
    quantity: float
    start_date: datetime.datetime
    attrs: dict


def build_unitary(n):
    return [UnitaryDemand(DATE, 2.0, START, ATTRS) for _ in range(n)]


def build_dataclass(n):
    return [PyDemand(DATE, 2.0, START, dict(ATTRS)) for _ in range(n)]


BUILDERS = {"UnitaryDemand": build_unitary, "dataclass": build_dataclass}


def best_time(build, n):
    best = float("inf")
    for _ in range(ROUNDS):
        gc.collect()
        start = time.perf_counter()
        built = build(n)
        elapsed = time.perf_counter() - start
        del built
        best = min(best, elapsed)
    return best


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure_memory(kind, n):
    build = BUILDERS[kind]
    build(1000)  # warm up: first-use allocations (interned names, type caches)
    gc.collect()
    before = rss_bytes()
    built = build(n)
    after = rss_bytes()
    # The list itself holds one pointer per demand; it is not the demand's cost.
    per_demand = (after - before) / n - 8
    del built
    return per_demand


def memory_in_child(kind):
    out = subprocess.run(
        [sys.executable, __file__, "--memory", kind, str(MEMORY_COUNT)],
        check=True,
        capture_output=True,
        text=True,
    )
    return float(out.stdout)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--memory":
        print(measure_memory(sys.argv[2], int(sys.argv[3])))
        return
    n = int(sys.argv[1]) if len(sys.argv) >= 2 else COUNT
    build_unitary(1000)
    build_dataclass(1000)
    t_unitary = best_time(build_unitary, n)
    t_dataclass = best_time(build_dataclass, n)
    print(f"{n} demands, three attributes each, best of {ROUNDS} rounds")
    print(f"  UnitaryDemand: {t_unitary * 1e3:8.2f} ms  {t_unitary / n * 1e9:7.1f} ns/demand")
    print(f"  dataclass:     {t_dataclass * 1e3:8.2f} ms  {t_dataclass / n * 1e9:7.1f} ns/demand")
    print(f"  ratio UnitaryDemand / dataclass: {t_unitary / t_dataclass:.2f}")
    m_unitary = memory_in_child("UnitaryDemand")
    m_dataclass = memory_in_child("dataclass")
    print(f"memory per demand (RSS growth over {MEMORY_COUNT} demands, list excluded)")
    print(f"  UnitaryDemand: {m_unitary:6.0f} bytes")
    print(f"  dataclass:     {m_dataclass:6.0f} bytes")
    print(f"  ratio UnitaryDemand / dataclass: {m_unitary / m_dataclass:.2f}")


if __name__ == "__main__":
    main()
