"""What explaining a catalog demand costs: a 60,000-row catalog (5,000 SKUs x
3 seasons x 4 quantity tiers, built with MatrixProcedure.add_rows) tried after
a promotion matrix under a backtracking branching procedure, as a shop prices
an order line.

Times Program.explain of a priced demand and of the three demands a support
desk asks about (a missing SKU, a date outside every season, a quantity
outside every tier: the catalog has no row for them, so the explanation
looks up the rows of the demand's key in the matrix's index for its near
misses and reason), and execute of the same demands for comparison. The
kinds of demand are interleaved round after round and the median of the
rounds is printed, in microseconds per call.

    python bench/explain_bench.py [--rounds 15] [--calls 2000]
"""

from __future__ import annotations

import argparse
import datetime
import statistics
import time

from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand

D = datetime.datetime
SEASONS = [(D(2025, 1, 1), D(2025, 5, 1)), (D(2025, 5, 1), D(2025, 9, 1)), (D(2025, 9, 1), D(2026, 1, 1))]
TIERS = [(1, 10), (10, 50), (50, 200), (200, 500)]
SKUS = 5_000


def catalog_program() -> Program:
    columns: dict[str, list[object]] = {"sku": [], "from": [], "to": [], "qmin": [], "qmax": [], "price": []}
    for k in range(SKUS):
        for start, end in SEASONS:
            for t, (lo, hi) in enumerate(TIERS):
                for name, value in (("sku", f"SKU-{k:05d}"), ("from", start), ("to", end), ("qmin", lo),
                                    ("qmax", hi), ("price", 10.0 + k % 97 - t)):
                    columns[name].append(value)
    catalog = MatrixProcedure()
    catalog.add_rows(columns, [("attr_is", "sku", "sku"), ("demand_date_in_range", "from", "to"),
                               ("quantity_in_range", "qmin", "qmax")], "price")
    promo = MatrixProcedure()
    row = MatrixRow()
    row.add_condition_attr_is("promo", "SPRING")
    promo.add_row(row, 1.0)
    p = Program()
    p.add_matrix_procedure(1, promo)
    p.add_matrix_procedure(2, catalog)
    p.add_branching_procedure_with_validity_pred(3, [(None, None, 1), (None, None, 2)], None, True)
    p.name_procedure(2, "catalog")
    return p


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=2000)
    args = parser.parse_args()
    t0 = time.perf_counter()
    p = catalog_program()
    print(f"catalog of {SKUS * len(SEASONS) * len(TIERS):,} rows built in {time.perf_counter() - t0:.2f} s")
    when = D(2025, 6, 15)
    demands = {
        "priced": UnitaryDemand(when, 20, when, {"sku": "SKU-02172"}),
        "missing SKU": UnitaryDemand(when, 20, when, {"sku": "SKU-99999"}),
        "out of season": UnitaryDemand(D(2027, 3, 1), 20, D(2027, 3, 1), {"sku": "SKU-02172"}),
        "out of tier": UnitaryDemand(when, 1000, when, {"sku": "SKU-02172"}),
    }
    for name, d in demands.items():
        print(f"  {name}: {p.explain(d).reason}")
    times: dict[tuple[str, str], list[float]] = {}
    calls = range(args.calls)
    for _ in range(args.rounds):
        for name, d in demands.items():
            for call, f in (("explain", lambda: p.explain(d)), ("execute", lambda: p.execute(d, None))):
                t0 = time.perf_counter()
                for _ in calls:
                    f()
                times.setdefault((name, call), []).append((time.perf_counter() - t0) / args.calls * 1e6)
    print(f"median of {args.rounds} rounds of {args.calls} calls, us per call:")
    for name in demands:
        explain = statistics.median(times[(name, "explain")])
        execute = statistics.median(times[(name, "execute")])
        print(f"  {name:14s} explain {explain:7.2f}   execute {execute:6.2f}   ({explain / execute:.1f} x)")


if __name__ == "__main__":
    main()
