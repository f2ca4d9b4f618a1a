"""Figures for catalog-sized matrices, all measured in one run.

1. Per-demand time of catalog matrices (an equality on the attribute sku,
   date seasons, quantity tiers) of 10, 10,000 and 1,000,000 rows, the match
   at the first, middle or last row or nowhere (one demand over and over), or
   at a random row for each demand (the matrix out of the cache), with
   execute (one call per demand) and execute_many (a batch), and each
   figure's ratio to the 10-row matrix.
2. A matrix testing only date and quantity ranges: 10,000 rows against 10.
3. Building: add_matrix_procedure per row (copy, compile and index), the
   resident memory per row of the builder and of the program, and add_rows
   of the same rows from a pyarrow Table.
4. The catalog scenario: 5,000 SKUs with quantity tiers and a promotion
   season, 1,000,000 order lines, against the same pricing written with
   plain Python dicts: the matrix built by add_rows from columns and the
   lines priced by execute_table from a pyarrow Table, and (for reference)
   by execute_many on UnitaryDemands.

Run with a Python in which the module is installed:
    python bench/matrix_bench.py [--quick] [--big-rows N] [--part N ...]
"""

from __future__ import annotations

import argparse
import bisect
import ctypes
import datetime as dt
import gc
import os
import random
import time
from typing import Callable

# pyarrow imports numpy, whose OpenBLAS threads may spin beside the pool's
# workers and blur the figures: one is enough here (set before the import).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pyarrow as pa  # noqa: E402

from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand  # noqa: E402

EPOCH = dt.datetime(2026, 1, 1)
SEASONS = 2  # per SKU: two halves of the year
TIERS = 5  # quantity tiers [0, 10), [10, 20), ...


def rss_bytes() -> int:
    """Resident memory, after handing freed heap pages back to the system."""
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def season_bounds(s: int, seasons: int) -> tuple[dt.datetime, dt.datetime]:
    days = 364 // seasons
    return EPOCH + dt.timedelta(days=s * days), EPOCH + dt.timedelta(days=(s + 1) * days)


def catalog_matrix(skus: int, seasons: int = SEASONS, tiers: int = TIERS) -> MatrixProcedure:
    """Rows SKU-major: sku, then season, then tier; row i is priced i."""
    m = MatrixProcedure()
    i = 0
    bounds = [season_bounds(s, seasons) for s in range(seasons)]
    for k in range(skus):
        sku = f"SKU{k:07d}"
        for s in range(seasons):
            for t in range(tiers):
                row = MatrixRow()
                row.add_condition_attr_is("sku", sku)
                row.add_condition_demand_date_in_range(*bounds[s])
                row.add_condition_quantity_in_range(t * 10, t * 10 + 10)
                m.add_row(row, float(i))
                i += 1
    return m


def catalog_columns(skus: int, seasons: int = SEASONS, tiers: int = TIERS) -> pa.Table:
    """The rows of catalog_matrix as a pyarrow Table."""
    n = skus * seasons * tiers
    bounds = [season_bounds(s, seasons) for s in range(seasons)]
    names = [f"SKU{k:07d}" for k in range(skus)]
    return pa.table({
        "sku": pa.array([names[i // (seasons * tiers)] for i in range(n)]),
        "from": pa.array([bounds[(i // tiers) % seasons][0] for i in range(n)], pa.timestamp("us")),
        "to": pa.array([bounds[(i // tiers) % seasons][1] for i in range(n)], pa.timestamp("us")),
        "qmin": pa.array([float(i % tiers * 10) for i in range(n)]),
        "qmax": pa.array([float(i % tiers * 10 + 10) for i in range(n)]),
        "price": pa.array([float(i) for i in range(n)]),
    })


CATALOG_CONDITIONS = [
    ("attr_is", "sku", "sku"),
    ("demand_date_in_range", "from", "to"),
    ("quantity_in_range", "qmin", "qmax"),
]


def ranges_matrix(seasons: int, tiers: int) -> MatrixProcedure:
    m = MatrixProcedure()
    i = 0
    for s in range(seasons):
        start, end = season_bounds(s, seasons) if seasons <= 364 else (EPOCH + dt.timedelta(hours=s), EPOCH + dt.timedelta(hours=s + 1))
        for t in range(tiers):
            row = MatrixRow()
            row.add_condition_demand_date_in_range(start, end)
            row.add_condition_quantity_in_range(t * 10, t * 10 + 10)
            m.add_row(row, float(i))
            i += 1
    return m


def program_of(m: MatrixProcedure) -> Program:
    p = Program()
    p.add_matrix_procedure(1, m)
    return p


def demand_for_row(i: int, seasons: int = SEASONS, tiers: int = TIERS, sku: str | None = None) -> UnitaryDemand:
    k, rest = divmod(i, seasons * tiers)
    s, t = divmod(rest, tiers)
    start, _ = season_bounds(s, seasons)
    attrs = {"sku": sku if sku is not None else f"SKU{k:07d}"}
    return UnitaryDemand(start + dt.timedelta(hours=1), t * 10 + 5, start, attrs)


def per_demand_ns(f: Callable[[], object], n: int, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best / n * 1e9


def time_program(p: Program, d: UnitaryDemand | list[UnitaryDemand], n: int, repeat: int) -> tuple[float, float]:
    """ns per demand with execute in a loop and with execute_many: the same
    demand n times, or the given demands (n of them)."""
    ex = p.execute
    batch = d if isinstance(d, list) else [d] * n

    def loop() -> None:
        for x in batch:
            ex(x, None)

    return per_demand_ns(loop, n, repeat), per_demand_ns(lambda: p.execute_many(batch, None), n, repeat)


def catalog_figures(big_rows: int, n: int, repeat: int) -> None:
    print("1. Catalog matrices: ns per demand (ratio to the 10-row matrix)")
    sizes = [10, 10_000, big_rows]
    base: dict[str, tuple[float, float]] = {}
    print(f"   {'rows':>9} {'match':>7} {'execute':>16} {'execute_many':>18}")
    for rows in sizes:
        skus = rows // (SEASONS * TIERS)
        p = program_of(catalog_matrix(skus))
        positions = {"first": 0, "middle": rows // 2 + 3, "last": rows - 1, "none": None, "random": -1}
        rng = random.Random(rows)
        for name, pos in positions.items():
            if pos == -1:  # a different row for each demand: the matrix is not in the cache
                picks = [rng.randrange(rows) for _ in range(n)]
                d = [demand_for_row(i) for i in picks]
                assert p.execute_many(d[:100], None) == [float(i) for i in picks[:100]]
                one, many = time_program(p, d, n, repeat)
                if rows == 10:
                    base[name] = (one, many)
                b1, bm = base[name]
                print(f"   {rows:>9,} {name:>7} {one:>8.0f} ({one / b1:4.2f}x) {many:>10.1f} ({many / bm:4.2f}x)")
                continue
            d = demand_for_row(0, sku="SKU-none") if pos is None else demand_for_row(pos)
            expect = None if pos is None else float(pos)
            assert p.execute(d, None) == expect, (rows, name, p.execute(d, None))
            one, many = time_program(p, d, n, repeat)
            if rows == 10:
                base[name] = (one, many)
            b1, bm = base[name]
            print(f"   {rows:>9,} {name:>7} {one:>8.0f} ({one / b1:4.2f}x) {many:>10.1f} ({many / bm:4.2f}x)")
        del p
        gc.collect()


def ranges_figures(n: int, repeat: int) -> None:
    print("2. Date and quantity ranges only: ns per demand")
    base = None
    for seasons, tiers in [(2, 5), (100, 100)]:
        p = program_of(ranges_matrix(seasons, tiers))
        rows = seasons * tiers
        for name, pos in {"first": 0, "middle": rows // 2 + 3, "last": rows - 1}.items():
            d = demand_for_row(pos, seasons, tiers, sku="x")
            assert p.execute(d, None) == float(pos), (rows, name)
            one, many = time_program(p, d, n, repeat)
            if rows == 10 and name == "first":
                base = (one, many)
            assert base is not None
            print(f"   {rows:>9,} {name:>7} {one:>8.0f} ({one / base[0]:4.2f}x) {many:>10.1f} ({many / base[1]:4.2f}x)")


def building_figures(rows: int) -> None:
    print(f"3. Building a {rows:,}-row catalog matrix")
    gc.collect()
    before = rss_bytes()
    t0 = time.perf_counter()
    m = catalog_matrix(rows // (SEASONS * TIERS))
    t1 = time.perf_counter()
    builder = rss_bytes() - before
    p = Program()
    t2 = time.perf_counter()
    p.add_matrix_procedure(1, m)
    t3 = time.perf_counter()
    with_program = rss_bytes() - before
    del m
    gc.collect()
    program = rss_bytes() - before
    print(f"   add_row loop from Python: {(t1 - t0) / rows * 1e9:8.0f} ns/row")
    print(f"   add_matrix_procedure:     {(t3 - t2) / rows * 1e9:8.0f} ns/row (copy, compile, index)")
    print(f"   resident memory: builder {builder / rows:6.0f} B/row, program {program / rows:6.0f} B/row "
          f"(both: {with_program / rows:.0f} B/row)")
    want = p.to_bytes()
    del p
    gc.collect()
    table = catalog_columns(rows // (SEASONS * TIERS))
    best = float("inf")
    gc.collect()
    before = rss_bytes()
    for i in range(3):
        m2 = MatrixProcedure()  # the previous one freed first
        t0 = time.perf_counter()
        m2.add_rows(table, CATALOG_CONDITIONS, "price")
        best = min(best, time.perf_counter() - t0)
        if i == 0:
            builder = rss_bytes() - before
    assert program_of(m2).to_bytes() == want, "add_rows built another matrix than the add_row loop"
    print(f"   add_rows from a pyarrow Table: {best:6.3f} s for {table.num_rows:,} rows "
          f"({best / table.num_rows * 1e9:.0f} ns/row, goal <= 0.3 s for 1,000,000); "
          f"builder {builder / rows:.0f} B/row")


def catalog_scenario(lines: int, repeat: int) -> None:
    print(f"4. Catalog scenario: 5,000 SKUs, {lines:,} order lines")
    skus, tiers = 5000, [0, 5, 20, 100]
    promo = (dt.datetime(2026, 6, 1), dt.datetime(2026, 7, 1))
    rng = random.Random(7)
    base_price = {f"S{k}": round(rng.uniform(1, 100), 2) for k in range(skus)}
    # The matrix as columns: per SKU, promotion rows first (10% off), then the year.
    rows: dict[str, list] = {"sku": [], "from": [], "to": [], "qmin": [], "qmax": [], "price": []}
    for sku, price in base_price.items():
        for window, factor in ((promo, 0.9), ((dt.datetime(2000, 1, 1), dt.datetime(2100, 1, 1)), 1.0)):
            for j, lo in enumerate(tiers):
                hi = tiers[j + 1] if j + 1 < len(tiers) else 1e18
                for k, v in zip(rows, (sku, window[0], window[1], float(lo), float(hi),
                                       price * factor * (1 - 0.02 * j))):
                    rows[k].append(v)
    matrix_table = pa.table(rows)

    def build() -> Program:
        m = MatrixProcedure()
        m.add_rows(matrix_table, CATALOG_CONDITIONS, "price")
        return program_of(m)

    p = build()
    # The same prices with dicts: sku -> price, the tier by bisect.
    def py_price(sku: str, qty: float, date: dt.datetime) -> float | None:
        price = base_price.get(sku)
        if price is None:
            return None
        j = bisect.bisect_right(tiers, qty) - 1
        if j < 0:
            return None
        factor = 0.9 if promo[0] <= date < promo[1] else 1.0
        return price * factor * (1 - 0.02 * j)

    names = list(base_price)
    col_sku = [rng.choice(names) for _ in range(lines)]
    col_qty = [float(rng.randint(1, 150)) for _ in range(lines)]
    col_date = [dt.datetime(2026, 1, 1) + dt.timedelta(days=rng.randint(0, 364)) for _ in range(lines)]

    def python() -> list:
        return [py_price(s, q, d) for s, q, d in zip(col_sku, col_qty, col_date)]

    def demands() -> list:
        return [UnitaryDemand(d, q, d, {"sku": s}) for s, q, d in zip(col_sku, col_qty, col_date)]

    lines_table = pa.table({"sku": col_sku, "quantity": col_qty, "date": pa.array(col_date, pa.timestamp("us"))})

    def by_table() -> object:
        return build().execute_table(lines_table, start_date="date", attrs=["sku"])

    p.execute_table(lines_table.slice(0, 1000), start_date="date", attrs=["sku"])  # the pool started
    t_py = min(_timed(python) for _ in range(repeat))
    t_matrix = min(_timed(build) for _ in range(repeat))
    t_table = min(_timed(by_table) for _ in range(repeat))
    t_build = min(_timed(demands) for _ in range(repeat))
    ds = demands()
    t_many = min(_timed(lambda: p.execute_many(ds, None)) for _ in range(repeat))
    want = python()
    for got in (p.execute_many(ds, None), by_table().tolist()):
        assert all((a is None and b is None) or abs(a - b) < 1e-9 for a, b in zip(want, got, strict=True))
    print(f"   plain Python dicts:                 {t_py:6.3f} s")
    print(f"   add_rows from columns + execute_table of a pyarrow Table: {t_table:6.3f} s  "
          f"({t_py / t_table:5.1f}x faster, goal >= 10x; of which the matrix {t_matrix:.3f} s)")
    print(f"   execute_many on built demands:      {t_many:6.3f} s  ({t_py / t_many:5.1f}x faster)")
    print(f"   building the demands + execute_many: {t_build + t_many:6.3f} s  ({t_py / (t_build + t_many):5.1f}x)")


def _timed(f: Callable[[], object]) -> float:
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer repetitions, 100,000-row big matrix")
    ap.add_argument("--big-rows", type=int, default=None)
    ap.add_argument("--part", type=int, choices=range(1, 5), action="append",
                    help="run only this part (1 to 4; may be repeated)")
    args = ap.parse_args()
    big = args.big_rows or (100_000 if args.quick else 1_000_000)
    n, repeat = (20_000, 3) if args.quick else (100_000, 5)
    parts = set(args.part or range(1, 5))
    if 1 in parts:
        catalog_figures(big, n, repeat)
    if 2 in parts:
        ranges_figures(n, repeat)
    if 3 in parts:
        building_figures(big)
    if 4 in parts:
        catalog_scenario(100_000 if args.quick else 1_000_000, 2 if args.quick else 3)


if __name__ == "__main__":
    main()
