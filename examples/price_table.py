"""Price table of a small hotel, the job this module exists for.

The hotel sells four room types.  A night's rate depends on the season of the
check-in date, the room type and the number of guests (the demand's quantity);
a city tax per guest is added to every night; longer stays get a discount; the
total is rounded HALF-UP to cents.  During the festival week, doubles and
suites are sold at a flat festival rate; the other rooms fall back to the
high-season rate (a backtracking branch: the festival matrix has no row for
them, so the next branch whose dates match is tried).

The script builds that program, prices 100,000 booking requests with
``execute_many``, prints a sample of the table, counts the requests that could
not be priced (unknown room type, too many guests, stays of 29 nights or more,
check-in outside the published year, missing number of nights), and compares
the throughput of ``execute_many`` with that of ``execute`` in a Python loop.
Then it prices the same requests as columns with ``execute_table``: a dict
of lists, and (when pyarrow is installed) an Arrow table.
Last, it asks ``explain`` why two requests got the answer they got: a double
during the festival week (priced), and a family room for five (unpriced).

Run it with ``./run_example.sh`` from the repository root, or directly with a
Python in which the module is installed.
"""

from __future__ import annotations

import datetime as dt
import os
import random
import time
from typing import Any

from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand

# Room type -> {number of guests: base rate per night}.
ROOM_RATES: dict[str, dict[int, float]] = {
    "single": {1: 62.0},
    "double": {1: 78.0, 2: 92.0},
    "family": {2: 118.0, 3: 118.0, 4: 134.0},
    "suite": {1: 185.0, 2: 185.0, 3: 205.0},
}
CITY_TAX_PER_GUEST = 2.35

# Flat festival rates per night (tax included), doubles and suites only.
FESTIVAL_RATES = {"double": 164.0, "suite": 329.0}

D = dt.datetime
FESTIVAL = (D(2024, 8, 10), D(2024, 8, 17))
# (name, from, to (excluded), season factor).  Low season comes round twice.
SEASONS = [
    ("low", D(2024, 1, 1), D(2024, 4, 1), 1.0),
    ("mid", D(2024, 4, 1), D(2024, 7, 1), 1.2),
    ("high", D(2024, 7, 1), D(2024, 9, 1), 1.45),
    ("mid", D(2024, 9, 1), D(2024, 11, 1), 1.2),
    ("low", D(2024, 11, 1), D(2024, 12, 20), 1.0),
    ("holidays", D(2024, 12, 20), D(2025, 1, 1), 1.7),
]
# Stay length (nights from, to (excluded)) -> factor on the total.
STAY_DISCOUNTS = [(1, 3, 1.0), (3, 7, 0.95), (7, 29, 0.9)]

RATES = 1
FESTIVAL_MATRIX = 2
SEASON_ENV = {"low": 11, "mid": 12, "high": 13, "holidays": 14}
NIGHTLY_RATE = 20
NIGHTS = 21
STAY_TOTAL = 30  # 30, 31, 32: one per stay-length band
BY_STAY_LENGTH = 40
PRICE = 50


def build_program() -> Program:
    """The hotel's pricing program; its entry point is the rounded total."""
    p = Program()

    # Nightly rate by room type and number of guests.  The season factor comes
    # from the environment set by the season's branch (1.0 when none does).
    rates = MatrixProcedure()
    for room, by_guests in ROOM_RATES.items():
        for guests, base in by_guests.items():
            row = MatrixRow()
            row.add_condition_attr_is("room", room)
            row.add_condition_quantity_is(guests)
            row.add_variable("base", base)
            row.add_variable("tax", CITY_TAX_PER_GUEST * guests)
            row.add_default("season", 1.0)
            rates.add_row(row, "base * season + tax")
    p.add_matrix_procedure(RATES, rates)

    festival = MatrixProcedure()
    for room, rate in FESTIVAL_RATES.items():
        row = MatrixRow()
        row.add_condition_attr_is("room", room)
        festival.add_row(row, rate)
    p.add_matrix_procedure(FESTIVAL_MATRIX, festival)

    for name, index in SEASON_ENV.items():
        factor = next(f for n, _, _, f in SEASONS if n == name)
        p.add_setenv_procedure(index, {"season": factor}, RATES)

    # Festival first; a room the festival matrix does not sell backtracks to
    # the season whose dates also match.
    branches = [(FESTIVAL[0], FESTIVAL[1], FESTIVAL_MATRIX)]
    branches += [(start, end, SEASON_ENV[name]) for name, start, end, _ in SEASONS]
    p.add_branching_procedure_with_validity_pred(NIGHTLY_RATE, branches, None, True)

    p.add_getattr_procedure(NIGHTS, "nights")
    stays = []
    for k, (lo, hi, factor) in enumerate(STAY_DISCOUNTS):
        code = "#1 * #2" if factor == 1.0 else f"#1 * #2 * {factor}"
        p.add_formula_procedure(STAY_TOTAL + k, code, [NIGHTLY_RATE, NIGHTS])
        stays.append(("nights", lo, hi, STAY_TOTAL + k))
    p.add_branching_procedure_with_attr_in_range_pred(BY_STAY_LENGTH, stays, None, False)

    p.add_round_procedure(PRICE, 2, "HALF-UP", BY_STAY_LENGTH)
    return p


def make_columns(n: int, seed: int = 2024) -> dict[str, list[Any]]:
    """n booking requests as columns; a few of them cannot be priced, on
    purpose (unknown room, too many guests, missing number of nights,
    check-in after the published year)."""
    rng = random.Random(seed)
    rooms = ["single", "double", "double", "family", "suite"]
    first = D(2024, 1, 1)
    columns: dict[str, list[Any]] = {"date": [], "quantity": [], "room": [], "channel": [], "nights": []}
    for _ in range(n):
        checkin = first + dt.timedelta(days=rng.randrange(370))  # a few in 2025
        room = rng.choice(rooms)
        guests = rng.choice(list(ROOM_RATES[room]))
        if rng.random() < 0.02:
            room = "dormitory"  # not sold
        elif rng.random() < 0.02:
            guests += 2  # more guests than the room takes
        columns["date"].append(checkin)
        columns["quantity"].append(guests)
        columns["room"].append(room)
        columns["channel"].append(("booking.channel", rng.randrange(3)))
        columns["nights"].append(rng.choice([1, 1, 2, 2, 3, 4, 5, 7, 10, 14, 30]) if rng.random() < 0.99 else None)
    return columns


def make_demands(n: int, seed: int = 2024) -> list[UnitaryDemand]:
    """The requests of make_columns as demand objects (check-in = start date)."""
    c = make_columns(n, seed)
    demands = []
    for date, guests, room, channel, nights in zip(c["date"], c["quantity"], c["room"], c["channel"], c["nights"]):
        attrs: dict[str, Any] = {"room": room, "channel": channel}
        if nights is not None:
            attrs["nights"] = nights
        demands.append(UnitaryDemand(date, guests, date, attrs))
    return demands


def make_table(n: int, seed: int = 2024) -> Any:
    """The requests of make_columns as a pyarrow Table: room types
    dictionary-encoded (as a DataFrame's categoricals are), the channel a
    struct of name and id (an ExternalObject), check-in as the start date."""
    import pyarrow as pa

    c = make_columns(n, seed)
    ref = pa.struct([("name", pa.string()), ("id", pa.uint64())])
    return pa.table({
        "date": pa.array(c["date"], pa.timestamp("us")),
        "start_date": pa.array(c["date"], pa.timestamp("us")),
        "quantity": pa.array(c["quantity"], pa.float64()),
        "room": pa.array(c["room"]).dictionary_encode(),
        "channel": pa.array([{"name": a, "id": b} for a, b in c["channel"]], ref),
        "nights": pa.array(c["nights"], pa.int64()),
    })


def price_as_table(p: Program, demands_prices: list[float | None], n: int, seed: int = 2024) -> None:
    """The same requests as columns, priced with execute_table.

    A dict of plain lists works everywhere; with pyarrow installed, the same
    columns as an Arrow table are read without a Python object per row.
    """
    columns = make_columns(n, seed)
    t0 = time.perf_counter()
    prices = p.execute_table(columns, start_date="date")
    t_lists = time.perf_counter() - t0
    assert prices.tolist() == demands_prices, "execute_table disagrees with execute_many"
    print(f"\nexecute_table (dict of lists): {n / t_lists:>12,.0f} rows/s  ({t_lists * 1e3:.1f} ms), "
          f"{prices.null_count:,} rows unpriced")
    try:
        table = make_table(n, seed)
    except ImportError:
        return
    t_arrow = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        prices = p.execute_table(table)
        t_arrow = min(t_arrow, time.perf_counter() - t0)
    assert prices.tolist() == demands_prices, "execute_table disagrees with execute_many"
    print(f"execute_table (pyarrow):       {n / t_arrow:>12,.0f} rows/s  ({t_arrow * 1e3:.1f} ms)")


def print_sample(p: Program) -> None:
    dates = [
        ("low", D(2024, 2, 12)),
        ("mid", D(2024, 5, 6)),
        ("high", D(2024, 7, 22)),
        ("festival", D(2024, 8, 12)),
        ("holidays", D(2024, 12, 27)),
    ]
    nights = [1, 3, 7]
    rooms = [(room, guests) for room, by_guests in ROOM_RATES.items() for guests in by_guests]
    grid = [
        UnitaryDemand(day, guests, day, {"room": room, "nights": n})
        for room, guests in rooms
        for _, day in dates
        for n in nights
    ]
    prices = p.execute_many(grid, None)

    head = f"{'room':<8}{'guests':>7}  " + "".join(f"{label:^27}" for label, _ in dates)
    sub = " " * 17 + "".join("".join(f"{f'{n} n.':>9}" for n in nights) for _ in dates)
    print(head)
    print(sub)
    it = iter(prices)
    for room, guests in rooms:
        cells = "".join(f"{'-' if (x := next(it)) is None else f'{x:.2f}':>9}" for _ in dates for _ in nights)
        print(f"{room:<8}{guests:>7}  {cells}")


def print_explanations(p: Program) -> None:
    """Why this price: one priced request and one that could not be priced."""
    day = D(2024, 8, 12)
    for title, request in [
        ("A double for 2 during the festival, 3 nights", UnitaryDemand(day, 2, day, {"room": "double", "nights": 3})),
        ("A family room for 5, 2 nights", UnitaryDemand(day, 5, day, {"room": "family", "nights": 2})),
    ]:
        print(f"\n{title}:\n")
        print(p.explain(request))


def main() -> None:
    p = build_program()
    print("Sample of the price table (total for the stay, city tax included):\n")
    print_sample(p)

    n = 100_000
    demands = make_demands(n)

    # Best of three runs each, so that a busy machine disturbs the figures less.
    t_many = t_loop = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        prices = p.execute_many(demands, None)
        t_many = min(t_many, time.perf_counter() - t0)
        t0 = time.perf_counter()
        one_by_one = [p.execute(d, None) for d in demands]
        t_loop = min(t_loop, time.perf_counter() - t0)

    assert prices == one_by_one, "execute_many disagrees with execute"
    unpriced = sum(1 for x in prices if x is None)
    priced = [x for x in prices if x is not None]

    print(f"\n{n:,} booking requests priced, {unpriced:,} could not be priced.")
    print(f"Average price of the others: {sum(priced) / len(priced):.2f}")
    print(f"\nexecute_many:       {n / t_many:>12,.0f} demands/s  ({t_many * 1e3:.1f} ms)")
    print(f"execute in a loop:  {n / t_loop:>12,.0f} demands/s  ({t_loop * 1e3:.1f} ms)")
    print(f"speed-up: {t_loop / t_many:.1f}x on {len(os.sched_getaffinity(0))} processors")

    # The same requests as columns: no UnitaryDemand objects at all.
    price_as_table(p, prices, n)

    print_explanations(p)


if __name__ == "__main__":
    main()
