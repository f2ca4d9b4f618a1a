"""Programs of catalog size against the same rules written by hand, and
against polars and DuckDB, measured side by side in one run.

Two programs, each priced from a pyarrow Table of N rows (1,000,000 by
default) with execute_table, on VASKEL_WORKERS=1 and on the default pool
(each in a subprocess of its own):

  A. A retail catalog: 5,000 SKUs x 4 date-ranged seasons x 3 quantity tiers
     = a 60,000-row matrix built with add_rows; a promotion matrix (one
     window for one SKU in ten) tried first by a backtracking branching that
     falls back to the catalog; units x unit price x VAT, rounded HALF-UP to
     cents. Against:
       - bench/by_hand/catalog.cc, the same rules by hand in C++ over plain
         columns (SKUs as strings, hashed), on one thread and on all;
       - polars at its best: seasons and tiers numbered from the shared
         ranges, equi-joins on (SKU, season, tier) and on SKU, row order kept;
       - polars as first written: a join on SKU, then a filter on the ranges;
       - DuckDB SQL: joins with range conditions.
  B. A hotel whose four seasons have rate matrices of their own (up to 18
     rows: room type x guest range, a variable and a default, the formula
     base * nights * (1 - discount)), chosen by a backtracking branching on
     the date, under a branching on the attribute nights (14 branches, each
     setting an environment), rounded HALF-UP to cents. Against
     bench/by_hand/seasons.cc on one thread and on all.

The hand-written prices are checked bit for bit against execute_table's; the
others within a cent. Each timing is the best of a few runs. Usage:

    python bench/catalog_bench.py [rows] [--only catalog|seasons]
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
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
import pyarrow as pa  # noqa: E402

from _lowlevel import MatrixProcedure, MatrixRow, Program  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
D = dt.datetime
REPEATS = 3

# -- A. the catalog ------------------------------------------------------------------------

SKUS = 5000
YEAR = 2026
SEASONS = [(D(YEAR, 1, 1), D(YEAR, 4, 1), 1.0), (D(YEAR, 4, 1), D(YEAR, 7, 1), 1.05),
           (D(YEAR, 7, 1), D(YEAR, 10, 1), 1.1), (D(YEAR, 10, 1), D(YEAR + 1, 1, 1), 0.95)]
TIERS = [(1.0, 10.0, 1.0), (10.0, 50.0, 0.95), (50.0, 1e9, 0.9)]
VAT = 1.2
CATALOG, PROMO, UNIT, UNITS, LINE, PRICE = 1, 2, 3, 4, 5, 6


def catalog_rules(seed: int = 7) -> tuple[pa.Table, pa.Table]:
    """The catalog's rows (SKU-major: season, then tier) and the promotions'."""
    rng = np.random.default_rng(seed)
    base = np.round(rng.uniform(1, 200, SKUS), 2)
    names = [f"SKU{k:05d}" for k in range(SKUS)]
    cat: dict[str, list] = {"sku": [], "from": [], "to": [], "qmin": [], "qmax": [], "price": []}
    for k, name in enumerate(names):
        for start, end, sf in SEASONS:
            for lo, hi, tf in TIERS:
                for col, v in zip(cat, (name, start, end, lo, hi, round(base[k] * sf * tf, 4))):
                    cat[col].append(v)
    promo: dict[str, list] = {"sku": [], "from": [], "to": [], "price": []}
    for k in range(0, SKUS, 10):
        start = D(YEAR, 1, 1) + dt.timedelta(days=int(rng.integers(0, 330)))
        for col, v in zip(promo, (names[k], start, start + dt.timedelta(days=21), round(base[k] * 0.8, 4))):
            promo[col].append(v)
    us = pa.timestamp("us")
    return (pa.table({**cat, "from": pa.array(cat["from"], us), "to": pa.array(cat["to"], us)}),
            pa.table({**promo, "from": pa.array(promo["from"], us), "to": pa.array(promo["to"], us)}))


def build_catalog() -> Program:
    cat, promo = catalog_rules()
    p = Program()
    m = MatrixProcedure()
    m.add_rows(cat, [("attr_is", "sku", "sku"), ("demand_date_in_range", "from", "to"),
                     ("quantity_in_range", "qmin", "qmax")], "price")
    p.add_matrix_procedure(CATALOG, m)
    m = MatrixProcedure()
    m.add_rows(promo, [("attr_is", "sku", "sku"), ("demand_date_in_range", "from", "to")], "price")
    p.add_matrix_procedure(PROMO, m)
    # The promotion first; a line it has no row for backtracks to the catalog.
    p.add_branching_procedure_with_validity_pred(UNIT, [(None, None, PROMO)], CATALOG, True)
    p.add_getattr_procedure(UNITS, "units")
    p.add_formula_procedure(LINE, f"#1 * #2 * {VAT}", [UNIT, UNITS])
    p.add_round_procedure(PRICE, 2, "HALF-UP", LINE)
    return p


def catalog_lines(n: int, seed: int = 11) -> pa.Table:
    rng = np.random.default_rng(seed)
    sku = np.char.add("SKU", np.char.zfill(rng.integers(0, SKUS + 50, n).astype(str), 5))  # a few unknown
    date = np.datetime64(f"{YEAR}-01-01") + rng.integers(0, 370, n).astype("timedelta64[D]")  # a few next year
    qty = rng.choice(np.array([1, 2, 3, 5, 8, 12, 20, 40, 60, 100], dtype=np.float64), n)
    return pa.table({"date": pa.array(date.astype("datetime64[us]")), "quantity": pa.array(qty),
                     "sku": pa.array(sku.tolist(), pa.string()), "units": pa.array(qty)})


def price_catalog(p: Program, t: pa.Table):
    return p.execute_table(t, start_date="date", attrs=["sku", "units"])


def polars_best(lines, cat, promo):
    """Seasons and tiers numbered from the shared ranges; equi-joins."""
    import polars as pl
    season = pl.lit(None, pl.Int32)
    for i, (start, end, _) in reversed(list(enumerate(SEASONS))):
        season = pl.when((pl.col("date") >= start) & (pl.col("date") < end)).then(i).otherwise(season)
    tier = pl.lit(None, pl.Int32)
    for i, (lo, hi, _) in reversed(list(enumerate(TIERS))):
        tier = pl.when((pl.col("quantity") >= lo) & (pl.col("quantity") < hi)).then(i).otherwise(tier)
    cat_season = pl.lit(None, pl.Int32)
    for i, (start, _, _) in enumerate(SEASONS):
        cat_season = pl.when(pl.col("from") == start).then(i).otherwise(cat_season)
    cat_tier = pl.lit(None, pl.Int32)
    for i, (lo, _, _) in enumerate(TIERS):
        cat_tier = pl.when(pl.col("qmin") == lo).then(i).otherwise(cat_tier)
    rates = cat.lazy().select("sku", season=cat_season, tier=cat_tier, unit=pl.col("price"))
    promos = promo.lazy().select("sku", pfrom=pl.col("from"), pto=pl.col("to"), punit=pl.col("price"))
    out = (
        lines.lazy()
        .with_columns(season=season, tier=tier)
        .join(rates, on=["sku", "season", "tier"], how="left", maintain_order="left")
        .join(promos, on="sku", how="left", maintain_order="left")
        .with_columns(unit=pl.when((pl.col("date") >= pl.col("pfrom")) & (pl.col("date") < pl.col("pto")))
                      .then(pl.col("punit")).otherwise(pl.col("unit")))
        .select(price=(pl.col("unit") * pl.col("units") * VAT).round(2, mode="half_away_from_zero"))
        .collect()
    )
    return out["price"].to_numpy()


def polars_first(lines, cat, promo):
    """As first written: join on SKU, then keep the rows whose ranges hold."""
    import polars as pl
    l = lines.lazy().with_row_index("line")
    hit = (l.join(cat.lazy(), on="sku", how="inner")
           .filter((pl.col("date") >= pl.col("from")) & (pl.col("date") < pl.col("to"))
                   & (pl.col("quantity") >= pl.col("qmin")) & (pl.col("quantity") < pl.col("qmax")))
           .group_by("line").agg(unit=pl.col("price").first()))
    promo_hit = (l.join(promo.lazy(), on="sku", how="inner")
                 .filter((pl.col("date") >= pl.col("from")) & (pl.col("date") < pl.col("to")))
                 .group_by("line").agg(punit=pl.col("price").first()))
    out = (l.join(hit, on="line", how="left").join(promo_hit, on="line", how="left").sort("line")
           .select(price=(pl.coalesce("punit", "unit") * pl.col("units") * VAT).round(2, mode="half_away_from_zero"))
           .collect())
    return out["price"].to_numpy()


def duckdb_sql(con):
    return con.execute("""
        SELECT round(coalesce(p.price, c.price) * l.units * 1.2, 2) AS price
        FROM (SELECT *, row_number() OVER () AS line FROM lines) l
        LEFT JOIN cat c ON c.sku = l.sku AND l.date >= c."from" AND l.date < c."to"
                       AND l.quantity >= c.qmin AND l.quantity < c.qmax
        LEFT JOIN promo p ON p.sku = l.sku AND l.date >= p."from" AND l.date < p."to"
        ORDER BY l.line
    """).fetchnumpy()["price"]


def write_strings(path: Path, arr: pa.Array) -> None:
    arr = arr.cast(pa.string())
    offsets, data = arr.buffers()[1], arr.buffers()[2]
    off = np.frombuffer(offsets, np.int32)[arr.offset: arr.offset + len(arr) + 1]
    Path(str(path) + ".off").write_bytes((off - off[0]).astype(np.int32).tobytes())
    Path(str(path) + ".txt").write_bytes(bytes(memoryview(data)[off[0]: off[-1]]))


def i64(col) -> np.ndarray:
    return col.combine_chunks().cast(pa.int64()).to_numpy()


def write_catalog(workdir: Path, lines: pa.Table) -> None:
    cat, promo = catalog_rules()
    lines = lines.combine_chunks()
    write_strings(workdir / "sku", lines.column("sku").chunk(0))
    i64(lines.column("date")).tofile(workdir / "date.i64")
    lines.column("quantity").to_numpy().astype(np.float64).tofile(workdir / "quantity.f64")
    lines.column("units").to_numpy().astype(np.float64).tofile(workdir / "units.f64")
    for name, t in (("catalog", cat), ("promo", promo)):
        write_strings(workdir / f"{name}.sku", t.column("sku").combine_chunks())
        i64(t.column("from")).tofile(workdir / f"{name}.from.i64")
        i64(t.column("to")).tofile(workdir / f"{name}.to.i64")
        for c in ("qmin", "qmax", "price"):
            if c in t.column_names:
                t.column(c).to_numpy().astype(np.float64).tofile(workdir / f"{name}.{c}.f64")


# -- B. the hotel with season matrices -------------------------------------------------------

ROOMS = ["single", "double", "twin", "family", "suite", "junior"]
GUESTS = [(1.0, 2.0), (2.0, 3.0), (3.0, 5.0)]
HY = 2024
# (name, base factor, rooms it has rates for); the peak week sells few rooms.
SEASON_RATES = [("peak", 2.0, ["double", "suite", "junior"]), ("high", 1.5, ROOMS), ("mid", 1.2, ROOMS),
                ("low", 1.0, ROOMS)]
# Dates tried in order (from, to, season); a season without the room falls back.
SEASON_BRANCHES = [(D(HY, 12, 20), D(HY + 1, 1, 1), 0), (D(HY, 6, 1), D(HY, 9, 1), 1), (D(HY, 12, 1), D(HY + 1, 1, 1), 1),
                   (D(HY, 4, 1), D(HY, 6, 1), 2), (D(HY, 9, 1), D(HY, 11, 1), 2), (D(HY, 1, 1), D(HY + 1, 1, 1), 3)]
ROOM_BASE = {"single": 60.0, "double": 80.0, "twin": 84.0, "family": 110.0, "suite": 190.0, "junior": 140.0}
DISCOUNTS = {k: (0.05 if k < 7 else 0.1) for k in range(3, 15)}  # 1 and 2 nights: the rows' default
S_MATRIX, S_BRANCH, S_ENV, S_NIGHTS, S_PRICE = 10, 20, 30, 50, 60


def season_rates() -> list[tuple[int, int, float, float, float]]:
    """(season, room, guests from, guests to, base) in each matrix's order."""
    out = []
    for s, (_, factor, rooms) in enumerate(SEASON_RATES):
        for room in rooms:
            for j, (lo, hi) in enumerate(GUESTS):
                out.append((s, ROOMS.index(room), lo, hi, round(ROOM_BASE[room] * factor * (1 + 0.25 * j), 2)))
    return out


def build_seasons() -> Program:
    p = Program()
    for s in range(len(SEASON_RATES)):
        m = MatrixProcedure()
        for season, room, lo, hi, base in season_rates():
            if season != s:
                continue
            row = MatrixRow()
            row.add_condition_attr_is("room", ROOMS[room])
            row.add_condition_quantity_in_range(lo, hi)
            row.add_variable("base", base)
            row.add_default("discount", 0.0)
            m.add_row(row, "base * nights * (1 - discount)")
        p.add_matrix_procedure(S_MATRIX + s, m)
    p.add_branching_procedure_with_validity_pred(
        S_BRANCH, [(a, b, S_MATRIX + s) for a, b, s in SEASON_BRANCHES], None, True)
    for k in range(1, 15):
        env = {"nights": float(k)}
        if k in DISCOUNTS:
            env["discount"] = DISCOUNTS[k]
        p.add_setenv_procedure(S_ENV + k, env, S_BRANCH)
    p.add_branching_procedure_with_match_attr_pred(
        S_NIGHTS, [("nights", k, S_ENV + k) for k in range(1, 15)], None, False)
    p.add_round_procedure(S_PRICE, 2, "HALF-UP", S_NIGHTS)
    return p


def seasons_requests(n: int, seed: int = 2024) -> pa.Table:
    rng = np.random.default_rng(seed)
    names = np.array(ROOMS + ["dormitory"])
    room = names[np.minimum(rng.integers(0, len(ROOMS) * 50 + 1, n) // 50, len(ROOMS))]
    guests = rng.integers(1, 6, n).astype(np.float64)
    date = np.datetime64(f"{HY}-01-01") + rng.integers(0, 370, n).astype("timedelta64[D]")
    nights = rng.choice(np.arange(1, 17), n)
    return pa.table({"date": pa.array(date.astype("datetime64[us]")), "quantity": pa.array(guests),
                     "room": pa.array(room).dictionary_encode(),
                     "nights": pa.array(nights, mask=rng.random(n) < 0.01)})


def price_seasons(p: Program, t: pa.Table):
    return p.execute_table(t, start_date="date", attrs=["room", "nights"])


def write_seasons(workdir: Path, t: pa.Table) -> None:
    t = t.combine_chunks()
    i64(t.column("date")).tofile(workdir / "date.i64")
    t.column("quantity").to_numpy().astype(np.float64).tofile(workdir / "quantity.f64")
    rooms = t.column("room").chunk(0)
    names = rooms.dictionary.to_pylist()
    code = np.array([ROOMS.index(x) if x in ROOMS else 99 for x in names], np.int32)
    idx = rooms.indices.fill_null(-1).to_numpy().astype(np.int64)
    np.where(idx < 0, -1, code[np.maximum(idx, 0)]).astype(np.int32).tofile(workdir / "room.i32")
    nights = t.column("nights")
    nights.fill_null(0).to_numpy().astype(np.int64).tofile(workdir / "nights.i64")
    nights.is_valid().to_numpy(zero_copy_only=False).astype(np.uint8).tofile(workdir / "nights_valid.u8")
    np.array(season_rates(), np.float64).tofile(workdir / "rates.f64")
    us = lambda x: int(np.datetime64(x, "us").astype(np.int64))  # noqa: E731
    np.array([(us(a), us(b), s) for a, b, s in SEASON_BRANCHES], np.int64).tofile(workdir / "branches.i64")
    np.array([DISCOUNTS.get(k, np.nan) for k in range(15)], np.float64).tofile(workdir / "discounts.f64")


# -- shared ------------------------------------------------------------------------------------

PROGRAMS = {
    "catalog": (build_catalog, catalog_lines, price_catalog, write_catalog, "catalog.cc"),
    "seasons": (build_seasons, seasons_requests, price_seasons, write_seasons, "seasons.cc"),
}


def best(f, repeats=REPEATS):
    t, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = f()
        t = min(t, time.perf_counter() - t0)
    return t, out


CHILD = """
import sys
sys.path.insert(0, {bench!r})
import catalog_bench as cb
name, n = sys.argv[1], int(sys.argv[2])
build, make, price, _, _ = cb.PROGRAMS[name]
p, t = build(), make(n)
price(p, t.slice(0, 1000))  # the pool started
print(cb.best(lambda: price(p, t))[0])
"""


def child(name: str, n: int, workers: str | None) -> float:
    env = dict(os.environ)
    if workers is not None:
        env["VASKEL_WORKERS"] = workers
    r = subprocess.run([sys.executable, "-c", CHILD.format(bench=str(Path(__file__).parent)), name, str(n)],
                       capture_output=True, text=True, env=env, check=True)
    return float(r.stdout.strip())


def compile_by_hand(source: str, workdir: Path) -> Path | None:
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        return None
    exe = workdir / Path(source).stem
    subprocess.run([cxx, "-std=c++20", "-O2", "-DNDEBUG", "-pthread", f"-I{ROOT / 'src'}",
                    str(ROOT / "bench" / "by_hand" / source), str(ROOT / "src" / "core" / "rounding.cpp"),
                    "-o", str(exe)], check=True)
    return exe


def by_hand(exe: Path, workdir: Path, threads: int) -> tuple[float, np.ndarray]:
    out = subprocess.run([str(exe), str(workdir), str(threads), str(REPEATS + 2)], capture_output=True, text=True,
                         check=True)
    return float(out.stdout), np.fromfile(workdir / "prices.f64", np.float64)


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return bool(np.array_equal(np.isnan(a), np.isnan(b)) and np.array_equal(a[~np.isnan(a)], b[~np.isnan(b)]))


def within_cent(a: np.ndarray, b: np.ndarray) -> float:
    return float(np.mean(np.isclose(np.nan_to_num(a, nan=-1), np.nan_to_num(b, nan=-1), atol=0.011)))


def measure(name: str, n: int, cpus: int) -> tuple[float, float]:
    build, make, price, write, source = PROGRAMS[name]
    p, table = build(), make(n)
    price(p, table.slice(0, 1000))
    t_table, col = best(lambda: price(p, table))
    engine = np.asarray(col)
    t_one = child(name, n, "1")
    t_all = child(name, n, None)
    workers = int(os.environ.get("VASKEL_WORKERS", cpus))
    print(f"{name}: {n:,} rows, {np.count_nonzero(~np.isnan(engine)):,} priced")
    print(f"   execute_table, 1 worker       {t_one * 1e3:9.1f} ms  ({t_one / n * 1e9:6.1f} ns/row)")
    print(f"   execute_table, {workers} workers      {t_all * 1e3:9.1f} ms  ({t_all / n * 1e9:6.1f} ns/row), "
          f"speed-up {t_one / t_all:.2f} = {t_one / t_all / workers:.2f} x workers")
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        exe = compile_by_hand(source, workdir)
        if exe is None:
            print("   no C++ compiler: the hand-written pricer is not measured")
        else:
            write(workdir, table)
            h_one, hand = by_hand(exe, workdir, 1)
            h_all, _ = by_hand(exe, workdir, workers)
            assert same_bits(hand, engine), f"{source} and execute_table disagree"
            print(f"   by hand ({source}), 1 thread  {h_one * 1e3:9.1f} ms  -> execute_table {t_one / h_one:.2f}x "
                  f"its time (goal <= 2x)")
            print(f"   by hand ({source}), {workers} threads {h_all * 1e3:9.1f} ms  -> execute_table {t_all / h_all:.2f}x "
                  f"its time (goal <= 2x); speed-ups {t_one / t_all:.2f} against {h_one / h_all:.2f}; "
                  "same prices bit for bit")
    return t_all, engine


def compare_catalog(n: int, t_all: float, engine: np.ndarray) -> None:
    import duckdb
    import polars as pl
    lines = catalog_lines(n)
    cat, promo = catalog_rules()
    df, cdf, pdf = pl.from_arrow(lines), pl.from_arrow(cat), pl.from_arrow(promo)
    t_best, got = best(lambda: polars_best(df, cdf, pdf))
    print(f"   polars at its best ({pl.thread_pool_size()} thr.)  {t_best * 1e3:9.1f} ms  -> {t_best / t_all:.1f}x "
          f"execute_table's time (goal >= 3x; within a cent on {within_cent(got, engine):.2%})")
    t_first, got = best(lambda: polars_first(df, cdf, pdf), repeats=2)
    print(f"   polars as first written       {t_first * 1e3:9.1f} ms  -> {t_first / t_all:.1f}x "
          f"(goal >= 10x; within a cent on {within_cent(got, engine):.2%})")
    con = duckdb.connect()
    con.register("lines", lines)
    con.register("cat", cat)
    con.register("promo", promo)
    t_sql, got = best(lambda: duckdb_sql(con), repeats=2)
    got = np.asarray(np.ma.filled(got.astype(np.float64), np.nan))
    print(f"   DuckDB SQL                    {t_sql * 1e3:9.1f} ms  -> {t_sql / t_all:.1f}x "
          f"(goal >= 20x; within a cent on {within_cent(got, engine):.2%})")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("rows", nargs="?", type=int, default=1_000_000)
    ap.add_argument("--only", choices=sorted(PROGRAMS))
    args = ap.parse_args()
    cpus = len(os.sched_getaffinity(0))
    print(f"{cpus} processors, load average {os.getloadavg()[0]:.1f}\n")
    if args.only in (None, "catalog"):
        t_all, engine = measure("catalog", args.rows, cpus)
        compare_catalog(args.rows, t_all, engine)
    if args.only in (None, "seasons"):
        measure("seasons", args.rows, cpus)


if __name__ == "__main__":
    main()
