"""What PriceColumn's conversions cost, against pyarrow.array(prices).

A column of N prices (1,000,000 by default, one in seven undefined) from
execute_table; each conversion and pyarrow.array(prices) are timed in turns,
round after round, and the medians are compared. The conversions hand the
buffers over, so their cost does not grow with N; a slice copies its rows.
For comparison, the row-by-row conversions a user would otherwise write:
pandas.Series(prices) and numpy.array(prices.tolist()).

    python bench/column_convert_bench.py [rows]
"""

from __future__ import annotations

import datetime as dt
import statistics
import sys
import time

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa

from _lowlevel import Program

ROUNDS = 31


def column(n: int):
    p = Program()
    p.add_getattr_procedure(1, "x")
    x = pa.array(np.arange(n, dtype=np.float64), mask=np.arange(n) % 7 == 0)
    day = dt.datetime(2024, 1, 1)
    return p.execute_table({"x": x}, date=day, quantity=1, start_date=day)


def medians(cases: dict, rounds: int) -> dict[str, float]:
    times: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(rounds):
        for name, f in cases.items():
            t0 = time.perf_counter()
            f()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(ts) for name, ts in times.items()}


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    prices = column(n)
    fast = medians(
        {
            "pa.array(prices)": lambda: pa.array(prices),
            "prices.to_numpy()": prices.to_numpy,
            "prices.to_pandas()": prices.to_pandas,
            "prices.to_polars()": prices.to_polars,
        },
        ROUNDS,
    )
    # Apart: their large allocations would slow the calls timed beside them.
    slices = medians(
        {
            "pa.array(prices)": lambda: pa.array(prices),
            "prices[1:]": lambda: prices[1:],
            "prices[::2]": lambda: prices[::2],
        },
        ROUNDS,
    )
    slow = medians(
        {
            "pa.array(prices)": lambda: pa.array(prices),
            "pd.Series(prices)": lambda: pd.Series(prices),
            "np.array(prices.tolist())": lambda: np.array(prices.tolist(), dtype=np.float64),
        },
        3,
    )
    base = fast["pa.array(prices)"]
    print(f"{n:,} prices, {prices.null_count:,} undefined; medians of {ROUNDS} rounds (3 for the last two; the"
          f" slices and the last two against a pa.array(prices) timed beside them)")
    for name, t in fast.items():
        print(f"  {name:28} {t * 1e6:10.1f} us  {t / base:8.1f}x pa.array")
    for group in (slices, slow):
        for name, t in group.items():
            if name != "pa.array(prices)":
                print(f"  {name:28} {t * 1e6:10.1f} us  {t / group['pa.array(prices)']:8.0f}x pa.array")


if __name__ == "__main__":
    main()
