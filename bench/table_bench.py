"""execute_table against the other ways of pricing a table, measured side by
side in one run.

On the hotel program of examples/price_table.py, with N rows (1,000,000 by
default) in a pyarrow Table whose strings are dictionary-encoded (as a
DataFrame's categoricals are):

  1. execute_table, against reading the same rows into UnitaryDemand objects
     and calling execute_many (what a user does without the table path);
  2. execute_table, against the same rules written as polars expressions
     (a join for the rate matrix, when/then for seasons, the festival and the
     stay discounts) on all cores;
  3. scaling: execute_table with the pool's default size against
     VASKEL_WORKERS=1, each in a subprocess of its own;
  4. memory: peak resident growth while pricing 10 x N rows, beyond the
     input table, per row (in a subprocess);
  5. chunking: the N rows as a stream of 1,000 batches against one batch;
  6. the same rules written by hand in C++ (bench/by_hand/hotel.cc, compiled
     here with the system's C++ compiler) over the same columns, on one
     thread and on as many threads as the pool has workers: the engine's
     time against it, and the engine's speed-up against its speed-up.

Each timing is the best of a few runs; run the script a few times on a busy
machine and compare the spreads. Usage:

    python bench/table_bench.py [rows]
"""

from __future__ import annotations

import datetime as dt
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# OpenBLAS threads that numpy starts may spin beside the pool's workers and
# blur the figures: one is enough here (set before numpy is imported).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import polars as pl  # noqa: E402
import pyarrow as pa  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "examples"))

from price_table import (  # noqa: E402
    CITY_TAX_PER_GUEST,
    FESTIVAL,
    FESTIVAL_RATES,
    ROOM_RATES,
    SEASONS,
    STAY_DISCOUNTS,
    build_program,
)

from _lowlevel import UnitaryDemand  # noqa: E402

D = dt.datetime
REPEATS = 3


def make_table(n: int, seed: int = 2024) -> pa.Table:
    """n booking requests, as make_demands of the example draws them."""
    rng = np.random.default_rng(seed)
    rooms = np.array(["single", "double", "double", "family", "suite"])
    room = rooms[rng.integers(0, len(rooms), n)]
    guests_choices = {r: np.array(sorted(g)) for r, g in ROOM_RATES.items()}
    guests = np.empty(n, np.int64)
    for r, choices in guests_choices.items():
        mask = room == r
        guests[mask] = choices[rng.integers(0, len(choices), mask.sum())]
    odd = rng.random(n)
    room = np.where(odd < 0.02, "dormitory", room)
    guests = np.where((odd >= 0.02) & (odd < 0.04), guests + 2, guests)
    checkin = np.datetime64("2024-01-01") + rng.integers(0, 370, n).astype("timedelta64[D]")
    nights_choices = np.array([1, 1, 2, 2, 3, 4, 5, 7, 10, 14, 30])
    nights = nights_choices[rng.integers(0, len(nights_choices), n)]
    nights_mask = rng.random(n) < 0.01
    checkin_us = checkin.astype("datetime64[us]")
    channel = pa.StructArray.from_arrays(
        [pa.repeat("booking.channel", n),
         pa.array(rng.integers(0, 3, n).astype(np.uint64))], names=["name", "id"])
    return pa.table({
        "date": pa.array(checkin_us),
        "quantity": pa.array(guests),
        "start_date": pa.array(checkin_us),
        "room": pa.array(room).dictionary_encode(),
        "nights": pa.array(nights, mask=nights_mask),
        "channel": channel,
    })


def best(f, repeats=REPEATS):
    t = float("inf")
    out = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = f()
        t = min(t, time.perf_counter() - t0)
    return t, out


# -- the object path ---------------------------------------------------------------------

def object_path(p, table: pa.Table):
    return p.execute_many(demands_of(table), None)


def demands_of(table: pa.Table) -> list[UnitaryDemand]:
    cols = {c: table.column(c).to_pylist() for c in table.column_names}
    demands = []
    for d, q, s, room, nights, channel in zip(cols["date"], cols["quantity"], cols["start_date"], cols["room"],
                                              cols["nights"], cols["channel"]):
        attrs = {"room": room, "channel": (channel["name"], channel["id"])}
        if nights is not None:
            attrs["nights"] = nights
        demands.append(UnitaryDemand(d, q, s, attrs))
    return demands


# -- the same rules in polars -------------------------------------------------------------

def polars_rules(df: pl.DataFrame) -> pl.Series:
    rates = pl.DataFrame(
        [(room, guests, base, CITY_TAX_PER_GUEST * guests) for room, by in ROOM_RATES.items()
         for guests, base in by.items()],
        schema={"room": pl.String, "quantity": pl.Int64, "base": pl.Float64, "tax": pl.Float64},
        orient="row",
    )
    festival = pl.DataFrame({"room": list(FESTIVAL_RATES), "festival_rate": list(FESTIVAL_RATES.values())})
    season = pl.lit(None, pl.Float64)
    for _, start, end, factor in reversed(SEASONS):
        season = pl.when((pl.col("date") >= start) & (pl.col("date") < end)).then(factor).otherwise(season)
    discount = pl.lit(None, pl.Float64)
    for lo, hi, factor in reversed(STAY_DISCOUNTS):
        discount = pl.when((pl.col("nights") >= lo) & (pl.col("nights") < hi)).then(factor).otherwise(discount)
    in_festival = (pl.col("date") >= FESTIVAL[0]) & (pl.col("date") < FESTIVAL[1])
    out = (
        df.lazy()
        .with_columns(pl.col("room").cast(pl.String))
        .join(rates.lazy(), on=["room", "quantity"], how="left", maintain_order="left")
        .join(festival.lazy(), on="room", how="left", maintain_order="left")
        .with_columns(season=season)
        .with_columns(
            nightly=pl.when(in_festival & pl.col("festival_rate").is_not_null())
            .then(pl.col("festival_rate"))
            .otherwise(pl.col("base") * pl.col("season") + pl.col("tax"))
        )
        .with_columns(price=(pl.col("nightly") * pl.col("nights") * discount).round(2, mode="half_away_from_zero"))
        .select("price")
        .collect()
    )
    return out["price"]


# -- the same rules by hand, in C++ ------------------------------------------------------

def build_by_hand(workdir: Path) -> Path | None:
    """Compiles bench/by_hand/hotel.cc with the engine's rounding; None without a compiler."""
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        return None
    exe = workdir / "hotel"
    subprocess.run([cxx, "-std=c++20", "-O2", "-DNDEBUG", "-pthread", f"-I{ROOT / 'src'}",
                    str(ROOT / "bench" / "by_hand" / "hotel.cc"), str(ROOT / "src" / "core" / "rounding.cpp"),
                    "-o", str(exe)], check=True)
    return exe


def write_columns(table: pa.Table, workdir: Path) -> None:
    """The table's columns as the raw arrays the hand-written pricer reads."""
    t = table.combine_chunks()
    t.column("date").chunk(0).cast(pa.int64()).to_numpy().astype(np.int64).tofile(workdir / "date.i64")
    t.column("quantity").to_numpy().astype(np.float64).tofile(workdir / "quantity.f64")
    room = t.column("room").chunk(0)
    room.indices.fill_null(-1).to_numpy().astype(np.int32).tofile(workdir / "room.i32")
    (workdir / "rooms.txt").write_text("".join(f"{name}\n" for name in room.dictionary.to_pylist()))
    nights = t.column("nights")
    nights.fill_null(0).to_numpy().astype(np.int64).tofile(workdir / "nights.i64")
    nights.is_valid().to_numpy(zero_copy_only=False).astype(np.uint8).tofile(workdir / "nights_valid.u8")


def by_hand(exe: Path, workdir: Path, threads: int) -> tuple[float, np.ndarray]:
    out = subprocess.run([str(exe), str(workdir), str(threads), str(REPEATS + 2)], capture_output=True, text=True,
                         check=True)
    return float(out.stdout), np.fromfile(workdir / "prices.f64", np.float64)


# -- subprocess measurements ----------------------------------------------------------------

CHILD = """
import sys, time, resource
sys.path.insert(0, {bench!r})
import table_bench as tb
n, what = int(sys.argv[1]), sys.argv[2]
p = tb.build_program()
table = tb.make_table(n)
if what == "time":
    p.execute_table(table.slice(0, 1000))  # the pool started
    t, _ = tb.best(lambda: p.execute_table(table))
    # The same rows as demands built beforehand: execute_many's own scaling,
    # for reference (the pool, not the reading, on this machine now).
    demands = tb.demands_of(table)
    t_many, _ = tb.best(lambda: p.execute_many(demands, None))
    print(t, t_many)
else:
    import gc
    gc.collect()
    def status(key):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))
    p.execute_table(table.slice(0, 1000))  # the pool started
    # The peak so far was reached while the table was made: reset it.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS:")
    col = p.execute_table(table)
    print(before, status("VmHWM:"), status("VmRSS:"))
"""


def child(n: int, what: str, workers: str | None = None) -> str:
    env = dict(os.environ)
    if workers is not None:
        env["VASKEL_WORKERS"] = workers
    r = subprocess.run([sys.executable, "-c", CHILD.format(bench=str(Path(__file__).parent)), str(n), what],
                       capture_output=True, text=True, env=env, check=True)
    return r.stdout.strip()


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    p = build_program()
    table = make_table(n)
    cpus = len(os.sched_getaffinity(0))
    print(f"{n:,} rows, {cpus} processors, VASKEL_WORKERS={os.environ.get('VASKEL_WORKERS', 'default')}\n")

    p.execute_table(table.slice(0, 1000))
    t_table, col = best(lambda: p.execute_table(table))
    t_objects, prices = best(lambda: object_path(p, table), repeats=1)
    assert col.tolist() == prices, "execute_table disagrees with execute_many"
    print(f"1. execute_table                  {t_table * 1e3:9.1f} ms  ({n / t_table / 1e6:.1f} M rows/s)")
    print(f"   UnitaryDemand + execute_many   {t_objects * 1e3:9.1f} ms  -> {t_objects / t_table:.1f}x  (goal >= 15x)")

    df = pl.from_arrow(table)
    t_polars, polars_prices = best(lambda: polars_rules(df))
    got = np.asarray(col)
    want = polars_prices.to_numpy()
    agree = np.mean(np.isclose(np.nan_to_num(got, nan=-1), np.nan_to_num(want, nan=-1), atol=0.011))
    print(f"2. polars expressions ({pl.thread_pool_size()} thr.)  {t_polars * 1e3:9.1f} ms  -> "
          f"{t_polars / t_table:.1f}x  (goal >= 2x; same price within a cent on {agree:.2%} of rows)")

    t_one, m_one = map(float, child(n, "time", "1").split())
    t_all, m_all = map(float, child(n, "time", None).split())
    print(f"3. VASKEL_WORKERS=1               {t_one * 1e3:9.1f} ms")
    print(f"   default pool                   {t_all * 1e3:9.1f} ms  -> speed-up {t_one / t_all:.2f} "
          f"= {t_one / t_all / cpus:.2f} x workers  (goal >= 0.75)")
    print(f"   execute_many, demands built beforehand: {m_one * 1e3:.1f} ms -> {m_all * 1e3:.1f} ms, "
          f"speed-up {m_one / m_all:.2f} (the pool's scaling on this machine now)")

    big = 10 * n
    before, peak, _ = map(int, child(big, "memory").split())
    per_row = (peak - before) / big
    print(f"4. {big:,} rows: peak resident growth {(peak - before) / 2**20:.0f} MiB = {per_row:.1f} bytes/row "
          f"(goal <= 24; the column itself is 8.125)")

    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        exe = build_by_hand(workdir)
        if exe is None:
            print("6. no C++ compiler: the hand-written pricer is not measured")
        else:
            write_columns(table, workdir)
            workers = int(os.environ.get("VASKEL_WORKERS", cpus))
            h_one, hand = by_hand(exe, workdir, 1)
            h_all, _ = by_hand(exe, workdir, workers)
            engine = np.asarray(col)
            same = np.array_equal(np.isnan(hand), np.isnan(engine)) and np.array_equal(
                hand[~np.isnan(hand)], engine[~np.isnan(engine)])
            assert same, "the hand-written pricer and execute_table disagree"
            print(f"6. hand-written C++, 1 thread     {h_one * 1e3:9.1f} ms   (execute_table, 1 worker: "
                  f"{t_one / h_one:.1f}x its time)")
            print(f"   hand-written C++, {workers} threads    {h_all * 1e3:9.1f} ms   (execute_table, default pool: "
                  f"{t_all / h_all:.1f}x its time; goal <= 4x)")
            print(f"   speed-ups: execute_table {t_one / t_all:.2f}, by hand {h_one / h_all:.2f} -> "
                  f"{(t_one / t_all) / (h_one / h_all):.2f}  (goal >= 0.9); same prices bit for bit")

    batches = pa.Table.from_batches(table.to_batches(max_chunksize=max(1, n // 1000)))
    one = table.combine_chunks()
    t_many, many = best(lambda: p.execute_table(batches))
    t_single, single = best(lambda: p.execute_table(one))
    assert many.tolist() == single.tolist()
    print(f"5. {batches.column(0).num_chunks} batches {t_many * 1e3:9.1f} ms, one batch {t_single * 1e3:9.1f} ms -> "
          f"{t_many / t_single:.2f}x  (goal <= 1.2x)")


if __name__ == "__main__":
    main()
