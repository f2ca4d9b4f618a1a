"""Explanations a support desk can paste into a ticket: the demand, a one-line
reason, matrix rows in conditions with the nearest rows when none holds,
procedure names (through every way a program travels), the rows of a table,
and HTML for notebooks.

The catalog of the fixtures is SKU x season x quantity tier, tried after a
promotion matrix under a backtracking branching procedure; built with 2 SKUs
it is scanned row by row, with 20 it gets an index: both must explain alike.
"""

import copy
import datetime
import json
import pickle
import re

import pyarrow as pa
import pytest

from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand

D = datetime.datetime
SEASONS = [(D(2024, 1, 1), D(2024, 7, 1)), (D(2024, 7, 1), D(2025, 1, 1))]
TIERS = [(1, 10), (10, 100)]
SUMMER = D(2024, 8, 1)


def catalog_rows(n_skus):
    """(row, sku, season, tier, price) in row order."""
    rows = []
    for k in range(n_skus):
        for s, season in enumerate(SEASONS):
            for t, tier in enumerate(TIERS):
                rows.append((len(rows), f"SKU-{k:03d}", season, tier, 100.0 * k + 10 * s + t))
    return rows


def catalog_program(n_skus):
    rows = catalog_rows(n_skus)
    catalog = MatrixProcedure()
    catalog.add_rows({"sku": [r[1] for r in rows], "from": [r[2][0] for r in rows], "to": [r[2][1] for r in rows],
                      "qmin": [r[3][0] for r in rows], "qmax": [r[3][1] for r in rows],
                      "price": [r[4] for r in rows]},
                     [("attr_is", "sku", "sku"), ("quantity_in_range", "qmin", "qmax"),
                      ("demand_date_in_range", "from", "to")], "price")
    promo = MatrixProcedure()
    row = MatrixRow()
    row.add_condition_attr_is("promo", "BLACK-FRIDAY")
    promo.add_row(row, 1.0)
    p = Program()
    p.add_matrix_procedure(1, promo)
    p.add_matrix_procedure(2, catalog)
    p.add_branching_procedure_with_validity_pred(3, [(None, None, 1), (None, None, 2)], None, True)
    return p


def order(sku="SKU-001", quantity=5.0, date=SUMMER, **attrs):
    return UnitaryDemand(date, quantity, date, {"sku": sku, **attrs})


def last_matrix(e):
    """The catalog's step: the last alternative the branching tried."""
    return e.steps.steps[-1]


def words(row):
    _, sku, (start, end), (lo, hi), _ = row
    return [f"sku = '{sku}'", f"quantity in [{lo}, {hi})", f"date in [{start:%Y-%m-%d}, {end:%Y-%m-%d})"]


CATALOGS = pytest.mark.parametrize("n_skus", [2, 20], ids=["scanned", "indexed"])


@CATALOGS
def test_three_causes_give_three_reasons(n_skus):
    p = catalog_program(n_skus)
    cases = [
        (order("SKU-999"), "no row of matrix #2 has sku = 'SKU-999'"),
        (order(date=D(2026, 3, 1)),
         "matrix #2: 4 rows have sku = 'SKU-001', none holds: date 2026-03-01 is in none of their date ranges"),
        (order(quantity=1000),
         "matrix #2: 4 rows have sku = 'SKU-001', none holds: quantity 1000.0 is in none of their quantity ranges"),
        (order(promo="none"), None),
        (UnitaryDemand(SUMMER, 5.0, SUMMER, {}), "no row of matrix #2 holds: the demand has no attribute sku"),
    ]
    for d, reason in cases:
        e = p.explain(d)
        assert e.reason == reason and e.to_dict()["reason"] == reason
        assert (e.price is None) == (reason is not None) and e.price == p.execute(d, None)
        assert (f"reason: {reason}" in str(e).splitlines()) == (reason is not None)
    assert len({p.explain(d).reason for d, _ in cases[:3]}) == 3
    p.name_procedure(2, "catalog")
    assert p.explain(order("SKU-999")).reason == "no row of matrix #2 'catalog' has sku = 'SKU-999'"


@CATALOGS
def test_matrix_steps_speak_in_conditions_and_near_misses(n_skus):
    p = catalog_program(n_skus)
    rows = catalog_rows(n_skus)
    chosen = last_matrix(p.explain(order()))
    assert chosen.detail["row"] == 6 and chosen.detail["conditions"] == words(rows[6])
    assert f"[row 6 of {len(rows)} where {', '.join(words(rows[6]))}: 110.0]" in str(chosen)

    # Out of season: the four rows of the SKU, those that fail only the date first.
    step = last_matrix(p.explain(order(date=D(2026, 3, 1))))
    near = step.detail["near"]
    assert [n["row"] for n in near] == [4, 6, 5, 7]
    assert all(n["conditions"] == words(rows[n["row"]]) for n in near)
    assert near[0]["failed"] == ["date in [2024-01-01, 2024-07-01) (demand: 2026-03-01)"]
    assert near[2]["failed"] == ["quantity in [10, 100) (demand: 5.0)",
                                 "date in [2024-01-01, 2024-07-01) (demand: 2026-03-01)"]
    assert "nearest: row 4 fails date in [2024-01-01, 2024-07-01) (demand: 2026-03-01)" in str(step)
    # Out of tier in season: the row of the season fails the quantity alone.
    near = last_matrix(p.explain(order(quantity=1000))).detail["near"]
    assert near[:2] == [{"row": 6, "conditions": words(rows[6]), "failed": ["quantity in [1, 10) (demand: 1000.0)"]},
                        {"row": 7, "conditions": words(rows[7]), "failed": ["quantity in [10, 100) (demand: 1000.0)"]}]
    # No row has the SKU: no near miss.
    assert last_matrix(p.explain(order("SKU-999"))).detail["near"] == []


def test_near_misses_are_at_most_five_fewest_failures_first():
    """Twelve rows of one key (three seasons, four tiers): five are kept."""
    m = MatrixProcedure()
    for season in range(3):
        for tier in range(4):
            row = MatrixRow()
            row.add_condition_attr_is("sku", "A")
            row.add_condition_quantity_in_range(10.0 * tier, 10.0 * tier + 10)
            row.add_condition_demand_date_in_range(D(2020 + season, 1, 1), D(2021 + season, 1, 1))
            m.add_row(row, 1.0)
    p = Program()
    p.add_matrix_procedure(1, m)
    e = p.explain(UnitaryDemand(D(2030, 6, 1), 15.0, D(2030, 6, 1), {"sku": "A"}))
    near = e.steps.detail["near"]
    assert [n["row"] for n in near] == [1, 5, 9, 0, 2]
    assert [len(n["failed"]) for n in near] == [1, 1, 1, 2, 2]
    assert e.reason == "matrix #1: 12 rows have sku = 'A', none holds: date 2030-06-01 is in none of their date ranges"


def test_branch_entries_cannot_be_misread():
    p = Program()
    for i in range(1, 5):
        p.add_constant_procedure(i, float(i))
    p.add_branching_procedure_with_match_attr_pred(5, [("room", "suite", 1)], None, False)
    p.add_branching_procedure_with_quantity_pred(6, [(10.0, None, 2), (None, None, 5)], None, False)
    e = p.explain(UnitaryDemand(SUMMER, 1.0, SUMMER, {"room": "double"}))
    quantity, room = e.steps, e.steps.steps[0]
    assert [b["text"] for b in quantity.detail["branches"]] == [
        "branch 0 (quantity >= 10.0): quantity 1.0 is outside: not taken",
        "branch 1 (any quantity): quantity 1.0 is inside: taken"]
    assert [(b["value"], b["text"]) for b in room.detail["branches"]] == [
        ("'double'", "branch 0 (attribute room == 'suite'): room 'double' differs: not taken")]
    assert e.reason == "no branch of #5 holds: attribute room == 'suite' (demand: 'double')"
    e = p.explain(UnitaryDemand(SUMMER, 1.0, SUMMER, {}))
    assert e.steps.steps[0].detail["branches"][0]["text"] == (
        "branch 0 (attribute room == 'suite'): the demand has no room: not taken")
    assert e.reason == "no branch of #5 holds: attribute room == 'suite' (demand: absent)"


def test_the_demand_is_in_the_explanation():
    p = catalog_program(2)
    p.add_getattr_procedure(4, "nights")
    when = D(2024, 8, 1, 12, 30)
    e = p.explain(UnitaryDemand(when, 3.0, SUMMER, {"sku": "SKU-001", "unread": 1}))
    assert e.demand == {"date": when, "quantity": 3.0, "start_date": SUMMER,
                        "attributes": {"nights": None, "promo": None, "sku": "SKU-001"}}
    assert e.to_dict()["demand"] == {"date": "2024-08-01T12:30:00", "quantity": 3.0,
                                     "start_date": "2024-08-01T00:00:00",
                                     "attributes": {"nights": None, "promo": None, "sku": "SKU-001"}}
    assert str(e).splitlines()[1] == (
        "demand: date 2024-08-01 12:30:00, quantity 3.0, start date 2024-08-01;"
        " nights = (absent), promo = (absent), sku = 'SKU-001'")
    assert e.reason == "the demand has no attribute nights (read by #4)"
    json.dumps(e.to_dict())


def test_reasons_of_the_other_causes():
    p = Program()
    p.add_constant_procedure(1, 100.0)
    p.add_formula_procedure(2, "#1 * vat", [1])
    assert p.explain(order()).reason == "variable vat is bound nowhere (formula #2: #1 * vat)"
    p.add_getattr_procedure(3, "nights")
    assert p.explain(order(nights="three")).reason == (
        "attribute nights of the demand is 'three', not a number (read by #3)")
    p.add_undefined_procedure(4, "closed")
    assert p.explain(order()).reason == "#4 answers undefined: closed"


# -- names -------------------------------------------------------------------------------------

# Written by a version of vaskel that knew no names (constant, getattr, formula).
OLD_BYTES = (b"VSKL\x01\x00\x1e\x00\x00\x00\x00\x00\x00\x00\x01\xc0\xdf\xd4\x03\x03\x01\x00\xca\x01\x02\x02\x00"
             b"\x06nights\x03\x0b\x00\x07#1 * #2\x02\x01\x02")

TRAVELS = [
    ("copy", lambda p: p.copy()),
    ("bytes", lambda p: Program.from_bytes(p.to_bytes())),
    ("pickle", lambda p: pickle.loads(pickle.dumps(p))),
    ("pickle 5", lambda p: pickle.loads(pickle.dumps(p, protocol=5))),
    ("deepcopy", copy.deepcopy),
    ("copy.copy", copy.copy),
]


@pytest.mark.parametrize("travel", [t[1] for t in TRAVELS], ids=[t[0] for t in TRAVELS])
def test_names_travel_with_the_program(travel):
    p = Program.from_bytes(OLD_BYTES)
    d = order(nights=3)
    price = p.execute(d, None)
    assert price == 7.5 and [s.name for s in [p.explain(d).steps]] == [None]
    p.name_procedure(1, "rate")
    p.name_procedure(3, "stay")
    p.name_procedure(3, "stay <total>")  # a second name replaces the first
    assert p.to_bytes()[4] == 2 and OLD_BYTES[4] == 1
    q = travel(p)
    e = q.explain(d)
    assert q.execute(d, None) == price == e.price
    assert [(s.procedure, s.name) for s in [e.steps, *e.steps.steps]] == [(3, "stay <total>"), (1, "rate"), (2, None)]
    assert str(e).splitlines()[2] == "#3 'stay <total>' formula = 7.5  [#1 * #2]"
    assert e.to_dict()["steps"]["name"] == "stay <total>"
    assert q.to_bytes() == p.to_bytes()
    # A program that goes on growing keeps its names.
    q.add_identity_procedure(4, 3)
    assert q.explain(d).steps.steps[0].name == "stay <total>"


def test_name_refusals_and_versions():
    p = Program.from_bytes(OLD_BYTES)
    assert p.to_bytes() == OLD_BYTES  # no name: the old form, which older versions load
    with pytest.raises(ValueError, match="no procedure 9"):
        p.name_procedure(9, "x")
    with pytest.raises(TypeError):
        p.name_procedure(1, 7)
    assert p.to_bytes() == OLD_BYTES
    # A version 2 program whose names are missing is refused.
    forged = bytearray(OLD_BYTES)
    forged[4] = 2
    with pytest.raises(ValueError, match="^Cannot load the program: "):
        Program.from_bytes(bytes(forged))


# -- rows of a table ---------------------------------------------------------------------------


def test_explain_table_equals_explain_of_each_row():
    p = catalog_program(20)
    p.name_procedure(2, "catalog")
    columns = {"day": [SUMMER, D(2026, 3, 1), SUMMER], "qty": [5.0, 5.0, 1000.0],
               "sku": ["SKU-001", "SKU-001", None], "promo": [None, "BLACK-FRIDAY", "no"]}
    demands = [UnitaryDemand(columns["day"][i], columns["qty"][i], SUMMER,
                             {k: columns[k][i] for k in ("sku", "promo") if columns[k][i] is not None})
               for i in range(3)]
    for table, rows in ((columns, [2, 0, -2, 0]), (pa.table(columns), (i for i in (2, 0, -2, 0)))):
        got = p.explain_table(table, rows, date="day", quantity="qty", start_date=SUMMER)
        want = [p.explain(demands[i]) for i in (2, 0, 1, 0)]
        assert [str(e) for e in got] == [str(e) for e in want]
        assert [e.to_dict() for e in got] == [e.to_dict() for e in want]
        assert [e.price for e in got] == list(p.execute_table(table, date="day", quantity="qty",
                                                              start_date=SUMMER).tolist()[i] for i in (2, 0, 1, 0))
    assert p.explain_table(columns, [], date="day", quantity="qty", start_date=SUMMER) == []
    for rows in ([3], [0, -4]):
        with pytest.raises(IndexError, match="outside the table of 3 rows"):
            p.explain_table(columns, rows, date="day", quantity="qty", start_date=SUMMER)
    bad = {**columns, "qty": ["a", "b", "c"]}
    with pytest.raises(TypeError) as want:
        p.execute_table(bad, date="day", quantity="qty", start_date=SUMMER)
    with pytest.raises(TypeError) as got:  # refused as execute_table refuses it
        p.explain_table(bad, [0], date="day", quantity="qty", start_date=SUMMER)
    assert str(got.value) == str(want.value)
    for rows in (0, [0, "1"]):
        with pytest.raises(TypeError):
            p.explain_table(columns, rows, date="day", quantity="qty", start_date=SUMMER)
    with pytest.raises(TypeError):
        p.explain_table(columns, [0], "day")


# -- HTML --------------------------------------------------------------------------------------


def test_html_shows_what_str_shows_escaped_and_without_script():
    p = catalog_program(20)
    p.name_procedure(2, "<script>alert('x')</script> & co")
    e = p.explain(order("<script>&"))
    html = e._repr_html_()
    assert "<script" not in html and "javascript" not in html.lower() and " on" not in html
    assert "&lt;script&gt;alert(&#x27;x&#x27;)&lt;/script&gt; &amp; co" in html
    assert "sku = &#x27;&lt;script&gt;&amp;&#x27;" in html
    assert html.count("<details") == html.count("</details>") == 1
    text = re.sub(r"<[^>]+>", "", html)
    for line in str(e).splitlines():
        escaped = line.strip()
        for char, entity in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ("'", "&#x27;"), ('"', "&quot;")):
            escaped = escaped.replace(char, entity)
        assert escaped in text
