"""Saved programs: their size, and the time to save and load them.

    python bench/serialize_bench.py [rows]

Reports the bytes of the hotel program of examples/price_table.py, and for a
price list of `rows` rows (default 1,000,000; each row an SKU, a date range
and a quantity range, and a price) the bytes per row, the time of to_bytes,
from_bytes and a protocol-5 pickle round trip, and the time the encoding of a
matrix takes (the part of add_matrix_procedure that keeps the program's log).
Best of three runs; the machine may be busy.
"""

from __future__ import annotations

import datetime as dt
import pickle
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from price_table import build_program, make_demands  # noqa: E402

from vaskel import MatrixProcedure, MatrixRow, Program, UnitaryDemand  # noqa: E402


def best(f, runs=3):
    t = float("inf")
    out = None
    for _ in range(runs):
        t0 = time.perf_counter()
        out = f()
        t = min(t, time.perf_counter() - t0)
    return t, out


def price_list(rows: int) -> MatrixProcedure:
    m = MatrixProcedure()
    start = dt.datetime(2024, 1, 1)
    seasons = [(start + dt.timedelta(days=91 * k), start + dt.timedelta(days=91 * (k + 1))) for k in range(4)]
    for i in range(rows):
        row = MatrixRow()
        row.add_condition_attr_is("sku", f"SKU-{i // 8:07d}")
        lo, hi = seasons[i % 4]
        row.add_condition_demand_date_in_range(lo, hi)
        row.add_condition_quantity_in_range(1 if i % 8 < 4 else 10, 10 if i % 8 < 4 else 1000)
        m.add_row(row, round(5 + (i % 997) * 0.37, 2))
    return m


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000

    hotel = build_program()
    data = hotel.to_bytes()
    demands = make_demands(10_000)
    assert Program.from_bytes(data).execute_many(demands, None) == hotel.execute_many(demands, None)
    print(f"hotel program: {len(data):,} bytes")

    t0 = time.perf_counter()
    m = price_list(rows)
    t_build = time.perf_counter() - t0
    t_encode, state = best(lambda: m.__reduce__()[2], runs=1)
    p = Program()
    t_add, _ = best(lambda: p.copy().add_matrix_procedure(1, m), runs=1)
    p.add_matrix_procedure(1, m)
    t_save, data = best(p.to_bytes)
    t_load, q = best(lambda: Program.from_bytes(data))
    buffers: list[pickle.PickleBuffer] = []
    t_pickle, _ = best(lambda: pickle.loads(pickle.dumps(p, protocol=5, buffer_callback=buffers.append), buffers=buffers))
    probe = UnitaryDemand(dt.datetime(2024, 5, 1), 20, dt.datetime(2024, 5, 1), {"sku": f"SKU-{(rows - 1) // 8:07d}"})
    assert q.execute(probe, None) == p.execute(probe, None) is not None

    print(f"price list of {rows:,} rows (built from Python in {t_build:.1f} s):")
    print(f"  to_bytes: {len(data):,} bytes, {len(data) / rows:.1f} bytes per row (the log the program keeps)")
    print(f"  matrix pickle state: {len(state) / rows:.1f} bytes per row")
    print(f"  to_bytes {t_save * 1e3:.0f} ms, from_bytes {t_load * 1e3:.0f} ms, "
          f"pickle round trip (protocol 5, out of band) {t_pickle * 1e3:.0f} ms")
    print(f"  add_matrix_procedure {t_add * 1e3:.0f} ms, of which the encoding about {t_encode * 1e3:.0f} ms")


if __name__ == "__main__":
    main()
