"""vaskel.compare and Program.coverage: a table priced by two programs, or
one, with the matrix row behind each answer.

The programs are small catalogs built to exercise the path rule: a formula
over two matrices (the later one counts), a backtracking branching whose
first branch chooses a row and then backtracks (that row does not count), a
row whose own formula reads another matrix (listed after it by explain), and
rows that price nothing. Every answer is checked against two execute_table
calls and every matrix and row against what explain shows.
"""

import datetime
import math
import random
import struct

import pyarrow as pa
import pytest

import vaskel
from _lowlevel import MatrixProcedure, MatrixRow, Program

D = datetime.datetime
JAN = D(2024, 1, 1)
SIGNAL = "Backtracking signal"


def matrix(p, index, rows, fallback=None):
    """rows: (sku or None, quantity bounds or None, result)."""
    m = MatrixProcedure()
    for sku, bounds, result in rows:
        row = MatrixRow()
        if sku is not None:
            row.add_condition_attr_is("sku", sku)
        if bounds is not None:
            row.add_condition_quantity_in_range(*bounds)
        m.add_row(row, result)
    p.add_matrix_procedure(index, m)


def catalog(dearer=1.0, season=D(2024, 6, 1), flat=False):
    """#3 = base(sku) * discount(quantity), under a backtracking choice by
    date: before the season, a promotion matrix (#4) that backtracks for
    skus it lacks (the row it chose inside does not count) then #3, or a
    flat rate (`flat`: no matrix at all on the answer's path)."""
    p = Program()
    matrix(p, 1, [("a", None, 10.0 * dearer), ("b", None, 20.0), ("c", None, math.nan), ("d", None, -0.0)])
    matrix(p, 2, [(None, (0.0, 10.0), 1.0), (None, (10.0, 1e9), 0.9)])
    p.add_formula_procedure(3, "#1 * #2", [1, 2])
    matrix(p, 4, [("a", None, 7.0), ("z", None, 1.0)])
    # The promotion: the discount matrix chosen first, then the promotion
    # matrix that may have no row (backtrack: #2's row is off the path).
    p.add_formula_procedure(5, "#1 * #2", [2, 4])
    p.add_constant_procedure(7, 15.0)
    p.add_branching_procedure_with_validity_pred(6, [(None, season, 5), (None, None, 7 if flat else 3)], None, True)
    return p


TABLE = {
    "date": [JAN, JAN, D(2024, 7, 1), D(2024, 7, 1), JAN, D(2024, 7, 1), JAN, D(2024, 7, 1), D(2024, 7, 1)],
    "quantity": [1.0, 20.0, 1.0, 20.0, 5.0, 5.0, 1.0, 1.0, 1.0],
    "start_date": [JAN] * 9,
    "sku": ["a", "b", "a", "b", "x", "x", "c", "c", "d"],
}


def chosen(explanation):
    """The last matrix row chosen on the answer's path, as explain lists
    steps: parents before children, skipping what was backtracked from."""
    if explanation.price is None:
        return None
    found, todo = None, [explanation.steps]
    while todo:
        s = todo.pop()
        if s.annotation == SIGNAL:
            continue
        if s.kind == "matrix" and s.detail["row"] is not None:
            found = (s.procedure, s.detail["row"])
        todo.extend(reversed(s.steps))
    return found


def bits(x):
    return None if x is None else struct.pack("<d", x)


PAIRS = {
    "dearer a": (catalog(), catalog(dearer=1.1)),
    "season moved": (catalog(), catalog(season=D(2024, 8, 1))),
    "both": (catalog(), catalog(dearer=1.1, season=D(2024, 8, 1))),
    "flat rate": (catalog(), catalog(flat=True)),
    "identical": (catalog(), catalog()),
    "same object": (lambda p: (p, p))(catalog()),
    "to nothing": (catalog(), Program()),
    "from nothing": (Program(), catalog()),
}


@pytest.mark.parametrize("name", PAIRS)
def test_compare_is_two_execute_tables_with_the_rows_explain_shows(name):
    old_p, new_p = PAIRS[name]
    cmp = vaskel.compare(old_p, new_p, TABLE)
    old = old_p.execute_table(TABLE).tolist()
    new = new_p.execute_table(TABLE).tolist()
    same = [bits(a) == bits(b) or (a is not None and b is not None and math.isnan(a) and math.isnan(b))
            for a, b in zip(old, new)]
    t = pa.table(cmp)
    assert t.schema.names == ["row", "old", "new", "delta", "status", "old_matrix", "old_row", "new_matrix",
                              "new_row"]
    assert [t.schema.field(c).type for c in t.schema.names] == [
        pa.int64(), pa.float64(), pa.float64(), pa.float64(), pa.string()] + [pa.int64()] * 4
    rows = t.to_pylist()
    assert len(cmp) == len(rows) == same.count(False)
    assert [r["row"] for r in rows] == [i for i, s in enumerate(same) if not s]
    deltas = []
    for r in rows:
        i = r["row"]
        assert (bits(r["old"]), bits(r["new"])) == (bits(old[i]), bits(new[i]))
        if old[i] is not None and new[i] is not None:
            assert r["status"] == "changed"
            assert bits(r["delta"]) == bits(new[i] - old[i])
            deltas.append(r["delta"])
        else:
            assert r["status"] == ("newly-priced" if old[i] is None else "newly-unpriced")
            assert r["delta"] is None
        e_old, e_new = cmp.explain(i)
        assert (bits(e_old.price), bits(e_new.price)) == (bits(old[i]), bits(new[i]))
        assert chosen(e_old) == (None if r["old_matrix"] is None else (r["old_matrix"], r["old_row"]))
        assert chosen(e_new) == (None if r["new_matrix"] is None else (r["new_matrix"], r["new_row"]))
    s = cmp.summary()
    both = [(a, b) for a, b, k in zip(old, new, same) if k]
    assert s == {
        "rows": len(old),
        "unchanged": sum(a is not None for a, _ in both),
        "changed": len(deltas),
        "newly_priced": sum(a is None and b is not None for a, b in zip(old, new)),
        "newly_unpriced": sum(a is not None and b is None for a, b in zip(old, new)),
        "still_unpriced": sum(a is None for a, _ in both),
        "delta_total": s["delta_total"],
        "delta_min": s["delta_min"],
        "delta_median": s["delta_median"],
        "delta_max": s["delta_max"],
    }
    assert s["delta_total"] == pytest.approx(sum(deltas), nan_ok=True)
    ordered = sorted(deltas, key=lambda d: (math.isnan(d), d))  # a NaN delta (a NaN price) last
    if ordered:
        mid = len(ordered) // 2
        median = ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2
        assert [bits(s[k]) for k in ("delta_min", "delta_median", "delta_max")] == [
            bits(ordered[0]), bits(median), bits(ordered[-1])]
    else:
        assert (s["delta_min"], s["delta_median"], s["delta_max"]) == (None, None, None)
    if name in ("identical", "same object"):
        assert len(cmp) == 0 and t.num_rows == 0


def test_the_path_rule_on_known_rows():
    """Row 0 (sku a, January): #5 = #2 row 0 * #4 row 0: #4 counts (later).
    Row 1 (sku b, January): #4 has no row for b: backtrack; #3 = #1 row 1 *
    #2 row 1: #2 counts. Row 4: sku x has no base: undefined, no row."""
    p = catalog()
    cov = p.coverage(TABLE)
    e = p.explain_table(TABLE, range(9))
    assert [chosen(x) for x in e][:2] == [(4, 0), (2, 1)]
    assert chosen(e[4]) is None and e[4].price is None
    counts = {}
    for x in e:
        if (c := chosen(x)) is not None:
            counts[c] = counts.get(c, 0) + 1
    for index, n_rows in [(1, 4), (2, 2), (4, 2)]:
        hits = cov.hits(index)
        assert hits.format == "q" and hits.itemsize == 8 and len(hits) == n_rows
        assert list(hits) == [counts.get((index, r), 0) for r in range(n_rows)]
        assert pa.array(hits, pa.int64()).to_pylist() == list(hits)
    assert (cov.priced, cov.unpriced) == (sum(x.price is not None for x in e), sum(x.price is None for x in e))
    for not_a_matrix in (3, 5, 6, 99):
        with pytest.raises(KeyError):
            cov.hits(not_a_matrix)


def test_readers_of_the_arrow_form():
    cmp = vaskel.compare(catalog(), catalog(dearer=1.1), TABLE)
    want = pa.table(cmp).to_pylist()
    polars = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    assert polars.DataFrame(cmp).to_dicts() == want
    assert pa.table(duckdb.sql("select * from cmp").arrow()).to_pylist() == want


@pytest.mark.parametrize("call", [
    lambda t, **k: vaskel.compare(catalog(), catalog(), t, **k),
    lambda t, **k: catalog().coverage(t, **k),
])
@pytest.mark.parametrize("table, kwargs", [
    ({**TABLE, "quantity": ["x"] * 9}, {}),
    ({k: v for k, v in TABLE.items() if k != "date"}, {}),
    (TABLE, {"attrs": ["nope"]}),
    (42, {}),
    (TABLE, {"date": 3.5}),
])
def test_bad_input_is_refused_like_execute_table(call, table, kwargs):
    with pytest.raises((TypeError, ValueError)) as expected:
        catalog().execute_table(table, **kwargs)
    with pytest.raises(type(expected.value)) as got:
        call(table, **kwargs)
    assert str(got.value) == str(expected.value)


def test_compare_refuses_what_is_no_program():
    with pytest.raises(TypeError):
        vaskel.compare(catalog(), "not a program", TABLE)
    with pytest.raises(TypeError):
        vaskel.compare(catalog(), catalog(), TABLE, catalog())
    with pytest.raises(TypeError):
        catalog().coverage(TABLE, "date")


def shop(bump=0.0):
    """A larger catalog, so that its matrix gets an index: 60 skus x 2
    seasons, some rows with a formula of their variables; early in the
    year a line first tries a promotion (the discount matrix, then a
    promotion matrix that backtracks for most skus), then the catalog."""
    p = Program()
    m = MatrixProcedure()
    for k in range(60):
        for start, end in ((D(2024, 1, 1), D(2024, 7, 1)), (D(2024, 7, 1), D(2025, 1, 1))):
            row = MatrixRow()
            row.add_condition_attr_is("sku", f"s{k}")
            row.add_condition_demand_date_in_range(start, end)
            price = 5.0 + k + (bump if k % 5 == 0 else 0.0) + (start.month == 7)
            if k % 7 == 3:
                row.add_variable("base", price)
                m.add_row(row, "base * 1.5")
            else:
                m.add_row(row, price)
    p.add_matrix_procedure(10, m)
    matrix(p, 2, [(None, (0.0, 10.0), 1.0), (None, (10.0, 1e9), 0.9)])
    matrix(p, 4, [(f"s{k}", None, 3.0 + k) for k in range(0, 60, 9)])
    p.add_formula_procedure(5, "#1 * #2", [2, 4])
    p.add_branching_procedure_with_validity_pred(6, [(None, D(2024, 3, 1), 5), (None, None, 10)], None, True)
    return p


def shop_lines(n=400):
    rng = random.Random(5)
    return pa.table({
        "date": pa.array([D(2024, 1, 1) + datetime.timedelta(days=rng.randrange(366)) for _ in range(n)],
                         pa.timestamp("us")),
        "quantity": [float(rng.choice([1, 5, 12, 40])) for _ in range(n)],
        "start_date": pa.array([D(2024, 1, 1)] * n, pa.timestamp("us")),
        "sku": [f"s{rng.randrange(64)}" for _ in range(n)],  # a few unknown
    })


def test_spans_of_an_indexed_catalog_count_what_explain_shows():
    lines = shop_lines()
    p = shop()
    explained = p.explain_table(lines, range(lines.num_rows))
    counts = {}
    for x in explained:
        if (c := chosen(x)) is not None:
            counts[c] = counts.get(c, 0) + 1
    assert {m for m, _ in counts} == {4, 10}  # the promotion is read after the discount: it counts
    cov = p.coverage(lines)
    for index, n_rows in [(10, 120), (2, 2), (4, 7)]:
        assert list(cov.hits(index)) == [counts.get((index, r), 0) for r in range(n_rows)]
    assert cov.priced + cov.unpriced == lines.num_rows
    assert cov.unpriced == sum(x.price is None for x in explained) > 0
    cmp = pa.table(vaskel.compare(p, shop(bump=2.0), lines)).to_pylist()
    assert cmp and all(r["status"] == "changed" and r["delta"] in (2.0, 3.0) for r in cmp)  # 3.0: base * 1.5
    bumped = shop(bump=2.0).explain_table(lines, [r["row"] for r in cmp])
    for r, new in zip(cmp, bumped):
        assert chosen(explained[r["row"]]) == (r["old_matrix"], r["old_row"])
        assert chosen(new) == (r["new_matrix"], r["new_row"])
