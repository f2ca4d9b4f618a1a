"""vaskel.compare and Program.coverage against execute_table, side by side.

The retail catalog of bench/catalog_bench.py (a 60,000-row matrix, a
promotion matrix tried first by a backtracking branching) prices N order
lines (1,000,000 by default). The candidate catalog is 10 % dearer on 200
SKUs and has one season boundary moved by two weeks. In one run, alternating
and several times each (medians):

  - execute_table of the baseline (the reference: 1.0x);
  - compare(baseline, candidate) (goal: at most 2.5x);
  - baseline.coverage (goal: at most 1.5x).

Usage: python bench/compare_bench.py [rows] [--repeats K]
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import statistics
import sys
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import catalog_bench as cb  # noqa: E402

import vaskel  # noqa: E402
from _lowlevel import MatrixProcedure, Program  # noqa: E402


def program_of(cat: pa.Table, promo: pa.Table) -> Program:
    """The catalog program of catalog_bench, from rows given."""
    p = Program()
    m = MatrixProcedure()
    m.add_rows(cat, [("attr_is", "sku", "sku"), ("demand_date_in_range", "from", "to"),
                     ("quantity_in_range", "qmin", "qmax")], "price")
    p.add_matrix_procedure(cb.CATALOG, m)
    m = MatrixProcedure()
    m.add_rows(promo, [("attr_is", "sku", "sku"), ("demand_date_in_range", "from", "to")], "price")
    p.add_matrix_procedure(cb.PROMO, m)
    p.add_branching_procedure_with_validity_pred(cb.UNIT, [(None, None, cb.PROMO)], cb.CATALOG, True)
    p.add_getattr_procedure(cb.UNITS, "units")
    p.add_formula_procedure(cb.LINE, f"#1 * #2 * {cb.VAT}", [cb.UNIT, cb.UNITS])
    p.add_round_procedure(cb.PRICE, 2, "HALF-UP", cb.LINE)
    return p


def candidate_rules(cat: pa.Table) -> pa.Table:
    """10 % dearer on the first 200 SKUs; the summer starts two weeks later."""
    dearer = pc.is_in(cat["sku"], value_set=pa.array([f"SKU{k:05d}" for k in range(200)]))
    price = pc.if_else(dearer, pc.multiply(cat["price"], 1.1), cat["price"])
    boundary = pa.scalar(dt.datetime(cb.YEAR, 7, 1), pa.timestamp("us"))
    moved = pa.scalar(dt.datetime(cb.YEAR, 7, 15), pa.timestamp("us"))
    start = pc.if_else(pc.equal(cat["from"], boundary), moved, cat["from"])
    end = pc.if_else(pc.equal(cat["to"], boundary), moved, cat["to"])
    return cat.set_column(cat.schema.get_field_index("price"), "price", price) \
              .set_column(cat.schema.get_field_index("from"), "from", start) \
              .set_column(cat.schema.get_field_index("to"), "to", end)


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("rows", type=int, nargs="?", default=1_000_000)
    ap.add_argument("--repeats", type=int, default=5)
    args = ap.parse_args()
    cat, promo = cb.catalog_rules()
    baseline, candidate = program_of(cat, promo), program_of(candidate_rules(cat), promo)
    lines = cb.catalog_lines(args.rows)
    opts = {"start_date": "date", "attrs": ["sku", "units"]}
    runs = {
        "execute_table": lambda: baseline.execute_table(lines, **opts),
        "compare": lambda: vaskel.compare(baseline, candidate, lines, **opts),
        "coverage": lambda: baseline.coverage(lines, **opts),
    }
    times: dict[str, list[float]] = {k: [] for k in runs}
    for f in runs.values():  # warm the pool and the caches
        f()
    for _ in range(args.repeats):
        for name, f in runs.items():
            t0 = time.perf_counter()
            f()
            times[name].append(time.perf_counter() - t0)
    ref = statistics.median(times["execute_table"])
    print(f"{args.rows:,} lines, catalog of {cat.num_rows:,} rows, {os.cpu_count()} CPUs, "
          f"load {os.getloadavg()[0]:.1f}; medians of {args.repeats}")
    goals = {"execute_table": None, "compare": 2.5, "coverage": 1.5}
    for name in runs:
        m = statistics.median(times[name])
        goal = "" if goals[name] is None else f"  (goal <= {goals[name]}x)"
        print(f"  {name:14s} {m * 1e3:9.1f} ms  {m / ref:5.2f}x{goal}")
    cmp = vaskel.compare(baseline, candidate, lines, **opts)
    print("  summary:", cmp.summary())


if __name__ == "__main__":
    main()
