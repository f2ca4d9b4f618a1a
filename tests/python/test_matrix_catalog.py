"""Catalog-sized matrices: the index, add_rows and check().

Matrices of 16 rows and more are indexed when added to a program. Random
matrices drawn from tiny pools of values (so that keys collide: 3 and 3.0,
-0.0 and 0.0, NaN, infinities, values of every kind) are priced here and
compared with a plain Python model of the row-by-row scan, alone and below
a backtracking branching procedure.
"""

from __future__ import annotations

import datetime
import math

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _lowlevel import ExternalObject, MatrixProcedure, MatrixRow, Program, UnitaryDemand

D = datetime.datetime
T0 = D(2026, 1, 1)
DATES = [T0 + datetime.timedelta(days=k) for k in range(4)]
NAN = math.nan
INF = math.inf
NUMBERS = [3, 3.0, -0.0, 0.0, NAN, INF, -INF, 1.0]
VALUES = NUMBERS + ["", "a", "b", datetime.timedelta(hours=1), T0, ("ref", 1), ("ref", 2)]
QUANTITIES = [0.0, -0.0, 1.0, 1.0 + 5e-10, 1.0 - 5e-10, 1.0 + 2e-9, 2.0, NAN, INF, 1.0 / 1024 + 5e-10, 1e17]
ATTRS = ["a", "b"]
UNDEF = object()
BACKTRACKED = -1.0

# --- A model of the scan ---------------------------------------------------------


def kind_of(v):
    if isinstance(v, (tuple, ExternalObject)):
        return 4
    if isinstance(v, (bool, int, float)):
        return 0
    if isinstance(v, datetime.timedelta):
        return 2
    if isinstance(v, datetime.datetime):
        return 3
    return 1


def payload(v):
    if kind_of(v) == 4:
        return (v[0], v[1]) if isinstance(v, tuple) else (v.name, v.id)
    if kind_of(v) == 1:
        return v.encode("utf-8")
    return v


def cmp(a, b):
    """The engine's order of typed values: -1, 0 or 1; a NaN number equals every number."""
    ka, kb = kind_of(a), kind_of(b)
    if ka != kb:
        return -1 if ka < kb else 1
    x, y = payload(a), payload(b)
    if ka == 0:
        x, y = float(x), float(y)
    return -1 if x < y else 1 if x > y else 0


def holds(cond, d):
    kind, *args = cond
    date, quantity, start, attrs = d
    if kind == "demand_date_in_range":
        return args[0] <= date < args[1]
    if kind == "demand_date_is":
        return date == args[0]
    if kind == "start_date_in_range":
        return args[0] <= start < args[1]
    if kind == "start_date_is":
        return start == args[0]
    if kind == "quantity_in_range":
        return args[0] <= quantity < args[1]
    if kind == "quantity_is":
        return abs(args[0] - quantity) < 1e-9
    name = args[0]
    if name not in attrs:
        return False
    v = attrs[name]
    if kind == "attr_in_range":
        return cmp(args[1], v) <= 0 and cmp(v, args[2]) < 0
    return cmp(v, args[1]) == 0


def model(rows, d):
    """The result of the first row whose conditions hold, or None."""
    for conds, result in rows:
        if all(holds(c, d) for c in conds):
            return result
    return None


# --- Drawing matrices ----------------------------------------------------------------

conditions = st.one_of(
    st.tuples(st.just("demand_date_in_range"), st.sampled_from(DATES), st.sampled_from(DATES)),
    st.tuples(st.just("demand_date_is"), st.sampled_from(DATES)),
    st.tuples(st.just("start_date_in_range"), st.sampled_from(DATES), st.sampled_from(DATES)),
    st.tuples(st.just("start_date_is"), st.sampled_from(DATES)),
    st.tuples(st.just("quantity_in_range"), st.sampled_from(QUANTITIES), st.sampled_from(QUANTITIES)),
    st.tuples(st.just("quantity_is"), st.sampled_from(QUANTITIES)),
    st.tuples(st.just("attr_in_range"), st.sampled_from(ATTRS), st.sampled_from(VALUES), st.sampled_from(VALUES)),
    st.tuples(st.just("attr_is"), st.sampled_from(ATTRS), st.sampled_from(VALUES)),
    st.tuples(st.just("attr_is"), st.sampled_from(ATTRS), st.sampled_from(VALUES)),
)
rows_lists = st.lists(st.lists(conditions, max_size=3), min_size=30, max_size=70)
demands = st.tuples(
    st.sampled_from(DATES),
    st.sampled_from(QUANTITIES),
    st.sampled_from(DATES),
    st.dictionaries(st.sampled_from(ATTRS), st.sampled_from(VALUES)),
)


def matrix_from(rows):
    m = MatrixProcedure()
    for conds, result in rows:
        r = MatrixRow()
        for kind, *args in conds:
            getattr(r, "add_condition_" + kind)(*args)
        m.add_row(r, result)
    return m


def program_of(m):
    """1: the matrix; 3: it below a backtracking branch, then the constant -1."""
    p = Program()
    p.add_matrix_procedure(1, m)
    p.add_constant_procedure(2, BACKTRACKED)
    p.add_branching_procedure_with_quantity_pred(3, [(None, None, 1)], 2, True)
    return p


def unitary(d):
    date, quantity, start, attrs = d
    return UnitaryDemand(date, quantity, start, attrs)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(rows_lists, st.lists(demands, min_size=20, max_size=40))
def test_index_answers_as_the_scan(draw_rows, ds):
    rows = [(conds, float(i)) for i, conds in enumerate(draw_rows)]
    p = program_of(matrix_from(rows))
    batch = [unitary(d) for d in ds]
    want = [model(rows, d) for d in ds]
    assert [p.execute(x, None) for x in batch] == want
    assert p.execute_many(batch, None) == want
    p.procedure_index  # noqa: B018 (the entry point is the branching procedure)
    below = [p.execute(x, UNDEF) for x in batch]
    assert below == [BACKTRACKED if w is None else w for w in want]


def test_catalog_rows_are_found_everywhere():
    skus, seasons, tiers = 300, 3, 4
    m = MatrixProcedure()
    for k in range(skus):
        for s in range(seasons):
            for t in range(tiers):
                r = MatrixRow()
                r.add_condition_attr_is("sku", f"S{k}")
                r.add_condition_demand_date_in_range(DATES[s], DATES[s + 1])
                r.add_condition_quantity_in_range(10 * t, 10 * t + 10)
                m.add_row(r, float((k * seasons + s) * tiers + t))
    catch_all = MatrixRow()
    catch_all.add_condition_quantity_in_range(0, 1000)
    m.add_row(catch_all, "q + 0.5")  # a formula naming a variable bound nowhere
    p = Program()
    p.add_matrix_procedure(1, m)
    batch, want = [], []
    for k in (0, 1, 150, 299, 300):
        for s in range(seasons):
            for t in range(tiers):
                batch.append(UnitaryDemand(DATES[s], 10 * t + 5, T0, {"sku": f"S{k}"}))
                want.append(float((k * seasons + s) * tiers + t) if k < skus else None)
    batch.append(UnitaryDemand(DATES[0], 5000, T0, {"sku": "S1"}))
    want.append(None)
    assert p.execute_many(batch, None) == want
    assert [p.execute(x, None) for x in batch] == want


# --- add_rows --------------------------------------------------------------------------

cells = st.one_of(st.none(), st.sampled_from(VALUES))
date_cells = st.one_of(st.none(), st.sampled_from(DATES))
quantity_cells = st.one_of(st.none(), st.sampled_from(QUANTITIES))
results = st.one_of(st.sampled_from([1.5, -0.0, 7, "x * 2", "y + 1", "2.5"]))


@st.composite
def tables(draw):
    n = draw(st.integers(0, 40))

    def col(strategy):
        return draw(st.lists(strategy, min_size=n, max_size=n))

    return {
        "sku": col(cells),
        "lo": col(cells),
        "hi": col(cells),
        "from": col(date_cells),
        "to": col(date_cells),
        "start": col(date_cells),
        "qmin": col(quantity_cells),
        "qmax": col(quantity_cells),
        "q": col(quantity_cells),
        "price": col(results),
        "x": col(st.one_of(st.none(), st.sampled_from([2.0, -1.0]))),
        "y": col(st.one_of(st.none(), st.sampled_from([3.0, NAN]))),
    }


TABLE_CONDITIONS = [
    ("attr_is", "a", "sku"),
    ("attr_in_range", "b", "lo", "hi"),
    ("demand_date_in_range", "from", "to"),
    ("start_date_is", "start"),
    ("quantity_in_range", "qmin", "qmax"),
    ("quantity_is", "q"),
]


def by_add_row(table, conditions=TABLE_CONDITIONS):
    """What add_rows must build: one add_row per table row, null cells left
    out; the variable x and the default y from the columns of those names."""
    m = MatrixProcedure()
    for i in range(len(table["price"])):
        r = MatrixRow()
        for kind, *names in conditions:
            attr = [names.pop(0)] if kind.startswith("attr") else []
            args = [table[n][i] for n in names]
            if any(a is None for a in args):
                continue
            getattr(r, "add_condition_" + kind)(*attr, *args)
        if table["x"][i] is not None:
            r.add_variable("x", table["x"][i])
        if table["y"][i] is not None:
            r.add_default("y", table["y"][i])
        m.add_row(r, table["price"][i])
    return m


@settings(max_examples=60, deadline=None)
@given(tables(), st.lists(demands, min_size=10, max_size=20))
def test_add_rows_is_a_loop_of_add_row(table, ds):
    m = MatrixProcedure()
    m.add_rows(table, TABLE_CONDITIONS, "price", variables={"x": "x"}, defaults={"y": "y"})
    batch = [unitary(d) for d in ds]
    got, want = program_of(m), program_of(by_add_row(table))
    assert [str(v) for v in got.execute_many(batch, None)] == [str(v) for v in want.execute_many(batch, None)]
    assert [(f.kind, f.row, f.by) for f in m.check()] == [(f.kind, f.row, f.by) for f in by_add_row(table).check()]


def test_add_rows_appends_after_existing_rows_and_takes_tuples():
    m = MatrixProcedure()
    m.add_row(MatrixRow(), 1)  # a catch-all first: later rows are never reached
    m.add_rows({"sku": ("a",), "price": (2,)}, (("attr_is", "sku", "sku"),), "price")
    n = MatrixProcedure()
    n.add_rows({"sku": ("a", "b"), "price": [2, 3.5]}, [("attr_is", "sku", "sku")], result="price")
    n.add_rows(table={"p": [9]}, conditions=[], result="p")
    d = UnitaryDemand(T0, 1, T0, {"sku": "b"})
    assert program_of(m).execute(d, None) == 1.0
    assert program_of(n).execute(d, None) == 3.5
    assert program_of(n).execute(UnitaryDemand(T0, 1, T0, {}), None) == 9.0


BAD_TABLES = [
    # (table, conditions, result, variables, exception, message)
    ({"s": ["a"], "p": [None]}, [("attr_is", "s", "s")], "p", None, ValueError,
     "add_rows: column 'p', row 0: a row's result cannot be null"),
    ({"s": ["a", "b"], "p": [1, "#1 + 2"]}, [("attr_is", "s", "s")], "p", None, ValueError,
     "add_rows: column 'p', row 1: Unexpected sub-procedures in Matrix result specification, found 1"),
    ({"s": ["a", "b"], "p": [1, "2 +"]}, [], "p", None, ValueError, "add_rows: column 'p', row 1: "),
    ({"s": ["a", []], "p": [1, 2]}, [("attr_is", "s", "s")], "p", None, TypeError,
     "add_rows: column 's', row 1: Invalid type as typed value in programs 'list'"),
    ({"q": [1, "2"], "p": [1, 2]}, [("quantity_is", "q")], "p", None, TypeError, "add_rows: column 'q', row 1: "),
    ({"q": [10**400], "p": [1]}, [("quantity_is", "q")], "p", None, ValueError, "add_rows: column 'q', row 0: "),
    ({"t": [D(2026, 1, 1, tzinfo=datetime.timezone.utc)], "p": [1]}, [("start_date_is", "t")], "p", None,
     ValueError, "add_rows: column 't', row 0: Cannot pass a tz-aware datetime"),
    ({"t": [datetime.date(2026, 1, 1)], "p": [1]}, [("start_date_is", "t")], "p", None, TypeError,
     "add_rows: column 't', row 0: "),
    ({"x": [1, "a"], "p": [1, 2]}, [], "p", {"x": "x"}, TypeError, "add_rows: column 'x', row 1: "),
    ({"q": [1, 2], "p": [1, 2, 3]}, [("quantity_is", "q")], "p", None, ValueError,
     "add_rows: column 'q' has 2 rows, the columns before it 3"),
    ({"q": [1], "p": [1]}, [("quantity_is", "nope")], "p", None, ValueError, "add_rows: the table has no column 'nope'"),
    ({"q": [1], "p": [1]}, [("quantity_was", "q")], "p", None, ValueError, "add_rows: unknown condition kind 'quantity_was'"),
    ({"q": [1], "p": [1]}, [("quantity_is", "q", "q")], "p", None, ValueError,
     "add_rows: a 'quantity_is' condition is a tuple of 2 items, got 3"),
    ({"q": [1], "p": [1]}, [["quantity_is", "q"]], "p", None, TypeError, "add_rows: condition 0 must be a tuple"),
    ({"q": [1], "p": [1]}, [("attr_is", 3, "q")], "p", None, TypeError, "add_rows: an attribute name must be a str"),
    ({"q": {1: 2}, "p": [1]}, [("quantity_is", "q")], "p", None, TypeError,
     "add_rows: column 'q': expected a column (an Arrow array, a numpy array or a sequence), got dict"),
    ({"p": [1]}, "quantity_is", "p", None, TypeError, "add_rows: conditions must be a list or a tuple, not str"),
    ({"p": [1]}, [], 1, None, TypeError, "add_rows: result must be a str, not int"),
    ({"p": [1]}, [], "p", [("x", "p")], TypeError, "add_rows: variables must be a dict or None, not list"),
    ([("p", [1])], [], "p", None, TypeError, "add_rows: table must be a mapping"),
]


@pytest.mark.parametrize("table, conds, result, variables, exc, message", BAD_TABLES)
def test_add_rows_errors_name_the_column_and_row_and_change_nothing(table, conds, result, variables, exc, message):
    m = MatrixProcedure()
    r = MatrixRow()
    r.add_condition_attr_is("s", "a")
    m.add_row(r, 42)
    with pytest.raises(exc) as info:
        m.add_rows(table, conds, result, variables)
    assert str(info.value).startswith(message)
    p = Program()
    p.add_matrix_procedure(1, m)
    # Only the first row is there: "b" finds nothing, "a" the old row.
    assert p.execute(UnitaryDemand(T0, 1, T0, {"s": "b"}), None) is None
    assert p.execute(UnitaryDemand(T0, 1, T0, {"s": "a"}), None) == 42.0


def test_add_rows_while_the_matrix_is_borrowed():
    m = MatrixProcedure()

    class Sneaky:
        def __float__(self):
            m.add_row(MatrixRow(), 1)  # the matrix is held by add_rows
            return 2.0

    with pytest.raises(RuntimeError, match="Already borrowed"):
        m.add_rows({"q": [Sneaky()], "p": [1]}, [("quantity_is", "q")], "p")


def test_add_rows_reads_a_snapshot_of_each_column():
    col = [1.0, 2.0, 3.0]

    class Shrinker:
        def __float__(self):
            col.clear()
            return 5.0

    col[0] = Shrinker()
    m = MatrixProcedure()
    m.add_rows({"q": col, "p": [1, 2, 3]}, [("quantity_is", "q")], "p")
    p = Program()
    p.add_matrix_procedure(1, m)
    assert p.execute(UnitaryDemand(T0, 3.0, T0, {}), None) == 3.0


# --- check ------------------------------------------------------------------------------


def rows(*specs):
    """A matrix of rows given as lists of (kind, args...) conditions."""
    return matrix_from([(list(conds), float(i)) for i, conds in enumerate(specs)])


CHECKS = [
    # (rows, expected (kind, row, by) list, a word of the first reason)
    ([[("quantity_in_range", 5, 1)]], [("never-matches", 0, None)], "empty"),
    ([[("quantity_in_range", NAN, 1)]], [("never-matches", 0, None)], "NaN"),
    ([[("quantity_is", INF)]], [("never-matches", 0, None)], "infinite"),
    ([[("demand_date_in_range", DATES[1], DATES[1])]], [("never-matches", 0, None)], "empty"),
    ([[("attr_is", "a", 1), ("attr_is", "a", 2)]], [], None),  # a NaN value equals both
    ([[("attr_is", "a", 1), ("attr_is", "a", "1")]], [("never-matches", 0, None)], "exclude"),
    ([[("attr_in_range", "a", 5, "a")]], [], None),  # a number below a text: live
    ([[("attr_in_range", "a", "a", 5)]], [("never-matches", 0, None)], "empty"),
    ([[("attr_in_range", "a", 1, NAN)]], [("never-matches", 0, None)], "NaN"),
    ([[("start_date_is", DATES[0]), ("start_date_is", DATES[1])]], [("never-matches", 0, None)], "exclude"),
    ([[], [("attr_is", "a", "x")]], [("shadowed", 1, 0)], "no conditions"),
    ([[("attr_is", "a", "x")], [("attr_is", "a", "y")], [("attr_is", "a", "x"), ("quantity_is", 2)]],
     [("shadowed", 2, 0)], "attribute is on 'a'"),
    ([[("quantity_in_range", 0, 10)], [("quantity_in_range", 2, 5)], [("quantity_in_range", -1, 5)]],
     [("shadowed", 1, 0)], "quantity in range"),
    ([[("attr_is", "a", NAN)], [("attr_is", "a", 7)], [("attr_is", "a", "7")]], [("shadowed", 1, 0)], None),
    ([[("quantity_in_range", 5, 1)], [("quantity_in_range", 1, 5)], [("quantity_is", 2)]],
     [("never-matches", 0, None), ("shadowed", 2, 1)], "empty"),
]


@pytest.mark.parametrize("specs, expected, word", CHECKS)
def test_check_findings(specs, expected, word):
    findings = rows(*specs).check()
    assert [(f.kind, f.row, f.by) for f in findings] == expected
    if word is not None:
        assert word in findings[0].reason
    for f in findings:
        assert f == (f.kind, f.row, f.by, f.reason)
        assert repr(f).startswith("vaskel.MatrixFinding(kind=")


def test_check_on_an_empty_matrix_and_during_add_rows():
    m = MatrixProcedure()
    assert m.check() == []

    class Checker:
        def __float__(self):
            m.check()
            return 1.0

    with pytest.raises(RuntimeError, match="Already"):
        m.add_rows({"q": [Checker()], "p": [1]}, [("quantity_is", "q")], "p")
    assert m.check() == []


@settings(max_examples=100, deadline=None)
@given(st.lists(st.lists(conditions, max_size=3), min_size=1, max_size=12), st.lists(demands, min_size=30, max_size=30))
def test_check_claims_nothing_false(draw_rows, ds):
    rows_ = [(conds, float(i)) for i, conds in enumerate(draw_rows)]
    for f in matrix_from(rows_).check():
        for d in ds:
            if f.kind == "never-matches":
                assert not all(holds(c, d) for c in rows_[f.row][0])
            elif all(holds(c, d) for c in rows_[f.row][0]):
                assert all(holds(c, d) for c in rows_[f.by][0])
