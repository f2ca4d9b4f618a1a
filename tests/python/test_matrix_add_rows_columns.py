"""MatrixProcedure.add_rows from columnar tables: pyarrow, polars, pandas, numpy.

Every source must build the very matrix that a loop of add_row builds from
the same cells (compared by the bytes of a program holding it, and by the
prices of a set of demands); refusals name the column and the row, and
leave the builder as it was.
"""

from __future__ import annotations

import datetime

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand
from test_matrix_catalog import by_add_row as catalog_by_add_row

D = datetime.datetime
T0 = D(2026, 1, 1)
DAY = datetime.timedelta(days=1)

CONDITIONS = [
    ("attr_is", "sku", "sku"),
    ("attr_in_range", "weight", "w_lo", "w_hi"),
    ("demand_date_in_range", "from", "to"),
    ("start_date_is", "start"),
    ("quantity_in_range", "qmin", "qmax"),
]
TYPES = {
    "sku": pa.string(), "w_lo": pa.float64(), "w_hi": pa.float64(), "from": pa.timestamp("us"),
    "to": pa.timestamp("us"), "start": pa.timestamp("us"), "qmin": pa.float64(), "qmax": pa.float64(),
    "x": pa.float64(), "y": pa.float64(),
}


def rows_table(n, nulls, formulas):
    """A table as Python lists: every kind of condition, nulls on every column but the result."""
    def null(i, k):
        return nulls and (i * 7 + k) % 5 == 0

    t = {
        "sku": [None if null(i, 1) else f"S{i % 6}" for i in range(n)],
        "w_lo": [None if null(i, 2) else float(i % 3) for i in range(n)],
        "w_hi": [None if null(i, 3) else float(i % 3 + 2) for i in range(n)],
        "from": [None if null(i, 4) else T0 + (i % 3) * DAY for i in range(n)],
        "to": [None if null(i, 5) else T0 + (i % 3 + 2) * DAY for i in range(n)],
        "start": [None if null(i, 6) else T0 + (i % 2) * DAY for i in range(n)],
        "qmin": [None if null(i, 7) else float(i % 4) for i in range(n)],
        "qmax": [None if null(i, 8) else float(i % 4 + 3) for i in range(n)],
        "x": [None if null(i, 9) else float(i) for i in range(n)],
        "y": [None if null(i, 10) else 0.5 * i for i in range(n)],
    }
    t["price"] = [["x * 2", "y + 1", "2.5"][i % 3] if formulas else float(i) + 0.25 for i in range(n)]
    return t


def by_add_row(table):
    """What add_rows must build: one add_row per row, null cells left out."""
    return catalog_by_add_row(table, CONDITIONS)


def add_rows(table, m=None):
    m = MatrixProcedure() if m is None else m
    m.add_rows(table, CONDITIONS, "price", variables={"x": "x"}, defaults={"y": "y"})
    return m


def program_of(m):
    p = Program()
    p.add_matrix_procedure(1, m)
    return p


DEMANDS = [
    UnitaryDemand(T0 + d * DAY, q, T0 + s * DAY, {"sku": f"S{k}", "weight": w})
    for d in range(4) for q in (0.0, 2.0, 5.0) for s in range(2) for k in range(0, 7, 2) for w in (0.5, 2.0)
] + [UnitaryDemand(T0, 1.0, T0, {})]


def prices(m):
    return [str(v) for v in program_of(m).execute_many(DEMANDS, None)]


def arrow(t):
    types = dict(TYPES, price=pa.string() if isinstance(t["price"][0], str) else pa.float64())
    return pa.table({k: pa.array(v, type=types[k]) for k, v in t.items()})


SOURCES = {
    "pyarrow": arrow,
    "pyarrow batches": lambda t: pa.Table.from_batches(arrow(t).to_batches(max_chunksize=7)),
    "polars": lambda t: pl.from_arrow(arrow(t)),
    "pandas": lambda t: arrow(t).to_pandas(),
    "dict of arrow arrays": lambda t: {k: c.combine_chunks() for k, c in zip(arrow(t).column_names, arrow(t).columns)},
    "dict of mixed columns": lambda t: {
        k: (arrow(t)[k].combine_chunks() if i % 3 == 0 else v if i % 3 == 1 else tuple(v))
        for i, (k, v) in enumerate(t.items())
    },
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("nulls, formulas", [(False, False), (True, False), (True, True)])
def test_add_rows_from_columns_is_a_loop_of_add_row(source, nulls, formulas):
    t = rows_table(40, nulls, formulas)
    want = by_add_row(t)
    got = add_rows(SOURCES[source](t))
    assert program_of(got).to_bytes() == program_of(want).to_bytes()
    assert prices(got) == prices(want)
    # The same rows from the lists, through the path that reads them as before.
    assert program_of(add_rows(t)).to_bytes() == program_of(want).to_bytes()


def runs_table(n):
    """A catalog's layout, without nulls: each code over a run of rows (its
    tiers), some runs cut short by a code of their own, non-ASCII codes,
    integer quantity bounds and integer prices."""
    t = rows_table(n, False, False)
    t["sku"] = [f"S{i // 4}" + ("\u00e9" if i % 9 == 0 else "") for i in range(n)]
    t["qmin"] = [i % 4 for i in range(n)]
    t["qmax"] = [i % 4 + 3 for i in range(n)]
    t["price"] = [3 * i for i in range(n)]
    return t


@pytest.mark.parametrize("chunk", [None, 5])
@pytest.mark.parametrize("price", [pa.int64(), pa.int16(), pa.float64(), pa.decimal128(10, 2)])
def test_runs_of_codes_and_integer_columns_are_a_loop_of_add_row(chunk, price):
    t = runs_table(60)
    types = dict(TYPES, qmin=pa.int64(), qmax=pa.int64(), price=price)
    table = pa.table({k: pa.array(v, type=types[k]) for k, v in t.items()})
    if chunk is not None:
        table = pa.Table.from_batches(table.to_batches(max_chunksize=chunk))
    want = by_add_row(t)
    got = add_rows(table)
    assert program_of(got).to_bytes() == program_of(want).to_bytes()
    assert prices(got) == prices(want)


def test_add_rows_from_a_dict_of_numpy_arrays():
    t = rows_table(30, False, False)
    columns = {k: np.array(v) for k, v in t.items()}
    columns["sku"] = np.array(t["sku"], dtype="U")  # str cells
    for k in ("from", "to", "start"):
        columns[k] = np.array(t[k], dtype="datetime64[us]")
    columns["qmin"] = columns["qmin"].astype(np.int32)  # integers as numbers
    assert program_of(add_rows(columns)).to_bytes() == program_of(by_add_row(t)).to_bytes()


def test_numpy_nat_and_nan():
    # NaT is a null (the condition left out); NaN is a number like any other.
    m = MatrixProcedure()
    m.add_rows({"start": np.array(["NaT", "2026-01-02"], dtype="datetime64[us]"), "q": np.array([np.nan, 1.0]),
                "p": np.array([1.0, 2.0])}, [("start_date_is", "start"), ("quantity_is", "q")], "p")
    want = MatrixProcedure()
    r = MatrixRow()
    r.add_condition_quantity_is(float("nan"))
    want.add_row(r, 1.0)
    r = MatrixRow()
    r.add_condition_start_date_is(T0 + DAY)
    r.add_condition_quantity_is(1.0)
    want.add_row(r, 2.0)
    assert program_of(m).to_bytes() == program_of(want).to_bytes()


def test_dictionary_encoded_strings_and_results():
    skus = pa.DictionaryArray.from_arrays(pa.array([0, 1, None, 2, 0, 1], pa.int8()), pa.array(["a", None, "b"]))
    formulas = pa.array(["x + 1", "2", "x + 1", "x + 1", "3 * x", "2"]).dictionary_encode()
    t = pa.table({"sku": skus, "p": formulas, "x": pa.array([1.0, 2, 3, 4, 5, 6])})
    m = MatrixProcedure()
    m.add_rows(t, [("attr_is", "sku", "sku")], "p", variables={"x": "x"})
    want = MatrixProcedure()
    for sku, p, x in zip(["a", None, None, "b", "a", None], ["x + 1", "2", "x + 1", "x + 1", "3 * x", "2"], range(1, 7)):
        r = MatrixRow()
        if sku is not None:
            r.add_condition_attr_is("sku", sku)
        r.add_variable("x", float(x))
        want.add_row(r, p)
    assert program_of(m).to_bytes() == program_of(want).to_bytes()
    assert program_of(m).execute(UnitaryDemand(T0, 1, T0, {"sku": "b"}), None) == 2.0


def test_typed_attribute_values_from_arrow():
    # Attribute cells of every kind Arrow carries, as add_condition_attr_is takes them.
    values = [3, "a", datetime.timedelta(hours=1), T0]
    columns = [pa.array([3], pa.int64()), pa.array(["a"]), pa.array([values[2]], pa.duration("us")),
               pa.array([T0], pa.timestamp("us"))]
    for value, column in zip(values, columns):
        m = MatrixProcedure()
        m.add_rows(pa.table({"v": column, "p": [1.0]}), [("attr_is", "v", "v")], "p")
        r = MatrixRow()
        r.add_condition_attr_is("v", value)
        want = MatrixProcedure()
        want.add_row(r, 1.0)
        assert program_of(m).to_bytes() == program_of(want).to_bytes()


def test_a_dict_of_lists_may_have_keys_that_are_not_column_names():
    # Only a column of another kind hands the dict to the reader, whose keys must be str.
    m = MatrixProcedure()
    m.add_rows({1: "unused", "p": [1.0, 2.0]}, [], "p")
    assert program_of(m).to_bytes() == program_of(add_rows_loop([1.0, 2.0])).to_bytes()
    with pytest.raises(TypeError, match="^add_rows: "):
        m.add_rows({1: "unused", "p": np.array([1.0])}, [], "p")


def add_rows_loop(results):
    m = MatrixProcedure()
    for r in results:
        m.add_row(MatrixRow(), r)
    return m


def test_an_empty_table_adds_nothing():
    m = MatrixProcedure()
    m.add_row(MatrixRow(), 5)
    before = program_of(m).to_bytes()
    m.add_rows(pa.table({"q": pa.array([], pa.float64()), "p": pa.array([], pa.float64())}),
               [("quantity_is", "q")], "p")
    assert program_of(m).to_bytes() == before


TS = pa.timestamp("us")
# "S1", "S1", then a byte that is not UTF-8.
BAD_UTF8 = pa.Array.from_buffers(
    pa.string(), 3, [None, pa.py_buffer(np.array([0, 2, 4, 5], np.int32).tobytes()), pa.py_buffer(b"S1S1\xff")])
BAD = [
    # (table, conditions, result, variables, exception, message)
    (pa.table({"p": pa.array([1.0, None])}), [], "p", None, ValueError,
     "add_rows: column 'p', row 1: a row's result cannot be null"),
    (pa.table({"p": pa.array(["1", "2 +"])}), [], "p", None, ValueError, "add_rows: column 'p', row 1: "),
    (pa.table({"p": pa.array(["1", "#1 + 2"])}), [], "p", None, ValueError,
     "add_rows: column 'p', row 1: Unexpected sub-procedures in Matrix result specification, found 1"),
    (pa.table({"p": pa.array([T0], TS)}), [], "p", None, TypeError,
     "add_rows: column 'p': unsupported Arrow type tsu: for a result column"),
    (pa.table({"q": ["a"], "p": [1.0]}), [("quantity_is", "q")], "p", None, TypeError,
     "add_rows: column 'q': unsupported Arrow type u for a number column"),
    (pa.table({"t": [1], "p": [1.0]}), [("start_date_is", "t")], "p", None, TypeError,
     "add_rows: column 't': unsupported Arrow type l for a date column"),
    (pa.table({"x": ["a"], "p": [1.0]}), [], "p", {"x": "x"}, TypeError,
     "add_rows: column 'x': unsupported Arrow type u for a number column"),
    (pa.table({"t": pa.array([0, 1], pa.timestamp("ns")), "p": [1.0, 2.0]}), [("start_date_is", "t")], "p", None,
     ValueError, "add_rows: column 't', row 1: time has a fraction of a microsecond"),
    (pa.table({"t": pa.array([0, 300_000_000_000], pa.timestamp("s")), "p": [1.0, 2.0]}),
     [("start_date_is", "t")], "p", None, ValueError, "add_rows: column 't', row 1: date-time outside years 1 to 9999"),
    (pa.table({"t": pa.array([0, 300_000_000_000_000_000], TS), "p": [1.0, 2.0]}), [("start_date_is", "t")], "p",
     None, ValueError, "add_rows: column 't', row 1: date-time outside years 1 to 9999"),
    (pa.table({"s": BAD_UTF8, "p": [1.0, 2.0, 3.0]}), [("attr_is", "s", "s")], "p", None, ValueError,
     "add_rows: column 's', row 2: string is not valid UTF-8"),
    (pa.table({"q": [1.0], "p": [1.0]}), [("quantity_is", "nope")], "p", None, ValueError,
     "add_rows: column 'nope' not found in the table; its columns are: 'q', 'p'"),
    ({"q": np.array([1.0, 2.0]), "p": [1.0, 2.0, 3.0]}, [("quantity_is", "q")], "p", None, ValueError,
     "add_rows: column 'q' has 2 rows, the columns before it 3"),
    ({"q": np.array([1.0, 2.0]), "p": pa.array([1.0])}, [("quantity_is", "q")], "p", None, ValueError,
     "add_rows: columns of unequal length: 'p' has 1 rows, 'q' has 2"),
    ({"q": np.array([[1.0]]), "p": [1.0]}, [("quantity_is", "q")], "p", None, ValueError,
     "add_rows: column 'q': expected a one-dimensional array"),
    ({"p": np.array(["1", "x +"])}, [], "p", None, ValueError, "add_rows: column 'p', row 1: "),
    (pl.DataFrame({"q": ["a"], "p": [1.0]}), [("quantity_is", "q")], "p", None, TypeError,
     "add_rows: column 'q': unsupported Arrow type"),
    # pandas cannot export the column: its own error, a ValueError, passes through.
    (pd.DataFrame({"p": [1.0], "s": [object()]}), [("attr_is", "s", "s")], "p", None, ValueError, "add_rows: "),
    (pa.array([1.0]), [], "p", None, TypeError, "add_rows: expected a table (an Arrow struct of columns)"),
]


@pytest.mark.parametrize("table, conds, result, variables, exc, message", BAD)
def test_refusals_name_the_column_and_row_and_change_nothing(table, conds, result, variables, exc, message):
    m = MatrixProcedure()
    r = MatrixRow()
    r.add_condition_attr_is("s", "a")
    m.add_row(r, 42)
    before = program_of(m).to_bytes()
    with pytest.raises(exc) as info:
        m.add_rows(table, conds, result, variables)
    assert str(info.value).startswith(message)
    assert program_of(m).to_bytes() == before
    # The builder still works after the refusal.
    m.add_rows(pa.table({"p": [1.0]}), [], "p")
    assert program_of(m).execute(UnitaryDemand(T0, 1, T0, {}), None) == 1.0


class Boom:
    def __float__(self):
        raise ZeroDivisionError("boom")


def ns(*values):
    return pa.array(values, pa.timestamp("ns"))


# Tables with more than one bad cell: the one reported is the first a loop
# over the rows meets (row by row; in a row, the conditions' columns in
# order, then variables, defaults and the result), whatever column it is in.
FIRST_FAILURES = [
    # (table, conditions, variables, exception, the start of its message)
    ({"q": [1.0, "a"], "x": ["b", 1.0], "p": [1.0, 2.0]}, [("quantity_is", "q")], {"x": "x"}, TypeError,
     "add_rows: column 'x', row 0: "),
    ({"q": ["a", 1.0], "x": ["b", 1.0], "p": [1.0, 2.0]}, [("quantity_is", "q")], {"x": "x"}, TypeError,
     "add_rows: column 'q', row 0: "),
    ({"lo": [1.0, "a"], "hi": ["b", 1.0], "p": [1.0, 2.0]}, [("quantity_in_range", "lo", "hi")], None, TypeError,
     "add_rows: column 'hi', row 0: "),
    ({"lo": ["a", 1.0], "hi": ["b", 1.0], "p": [1.0, 2.0]}, [("quantity_in_range", "lo", "hi")], None, TypeError,
     "add_rows: column 'lo', row 0: "),
    # A null leaves the condition out of its row: the bad cell beside it is not read.
    ({"lo": [None, "a"], "hi": ["b", 1.0], "p": [1.0, 2.0]}, [("quantity_in_range", "lo", "hi")], None, TypeError,
     "add_rows: column 'lo', row 1: "),
    ({"q": [1.0, "a"], "p": [None, 1.0]}, [("quantity_is", "q")], None, ValueError,
     "add_rows: column 'p', row 0: a row's result cannot be null"),
    ({"q": [1.0, "a"], "p": ["2 +", 1.0]}, [("quantity_is", "q")], None, ValueError, "add_rows: column 'p', row 0: "),
    ({"t": [T0, "x"], "s": [[], T0], "p": [1.0, 2.0]}, [("start_date_is", "t"), ("attr_is", "s", "s")], None,
     TypeError, "add_rows: column 's', row 0: Invalid type as typed value in programs 'list'"),
    ({"q": [1.0, Boom()], "x": [1.0, "b"], "p": [1.0, 2.0]}, [("quantity_is", "q")], {"x": "x"}, ZeroDivisionError,
     "boom"),
    ({"q": [1.0, 2.0], "x": [Boom(), 1.0], "p": [1.0, None]}, [("quantity_is", "q")], {"x": "x"}, ZeroDivisionError,
     "boom"),
    (pa.table({"t": ns(0, 1), "p": ["1", "2 +"]}), [("start_date_is", "t")], None, ValueError,
     "add_rows: column 't', row 1: time has a fraction of a microsecond"),
    (pa.table({"t": ns(0, 1), "p": ["2 +", "1"]}), [("start_date_is", "t")], None, ValueError,
     "add_rows: column 'p', row 0: "),
    (pa.table({"t": ns(1, 0), "u": ns(0, 1), "p": [1.0, 2.0]}), [("start_date_is", "u"), ("demand_date_is", "t")],
     None, ValueError, "add_rows: column 't', row 0: time has a fraction of a microsecond"),
]


@pytest.mark.parametrize("table, conds, variables, exc, message", FIRST_FAILURES)
def test_the_first_bad_cell_in_row_order_is_reported(table, conds, variables, exc, message):
    m = MatrixProcedure()
    m.add_row(MatrixRow(), 42)
    before = program_of(m).to_bytes()
    with pytest.raises(exc) as info:
        m.add_rows(table, conds, "p", variables)
    assert str(info.value).startswith(message)
    assert program_of(m).to_bytes() == before
