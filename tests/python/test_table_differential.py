"""execute_table against execute_many: random programs over random tables.

Hypothesis builds a program with the generators of test_random_programs and
a table with a column of each kind the table path reads (integers of every
width, floats, booleans, decimals, strings plain, large, viewed and
dictionary-encoded, timestamps naive and UTC in every unit, dates, durations,
references, the null type), nulls here and there, cut into batches and
sliced so that arrays carry offsets. Each row, read back through pyarrow, is
built as a UnitaryDemand (a null cell is a missing attribute); the column
must equal execute_many over those demands, bit for bit, with None for
undefined. The same table goes in through pyarrow, polars, pandas, a dict of
numpy arrays and a dict of plain lists.
"""

import datetime
import decimal
import math

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _lowlevel import Program, UnitaryDemand
from test_random_programs import DATES, NAMES, QUANTITIES, Model, step

D = datetime.datetime
T = datetime.timedelta
UTC = datetime.timezone.utc
UNDEF = object()

SETTINGS = settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# Attribute column kinds: (Arrow type, values drawn for a cell). The values
# are those the random programs compare with, where the type can hold them.
REFERENCE = pa.struct([("name", pa.string()), ("id", pa.uint64())])
KINDS = {
    "int8": (pa.int8(), [0, 1, -3, 2]),
    "int64": (pa.int64(), [0, 1, -3, 10, 2**53 + 1]),
    "uint64": (pa.uint64(), [0, 1, 2**64 - 1]),
    "float32": (pa.float32(), [0.0, 1.0, 2.5, -3.0, math.nan, math.inf]),
    "float64": (pa.float64(), [0.0, 1.0, 2.5, -3.0, 0.1, math.nan, math.inf, 1e300]),
    "bool": (pa.bool_(), [True, False]),
    "decimal": (pa.decimal128(12, 3), [decimal.Decimal("2.5"), decimal.Decimal("0.1"), decimal.Decimal("-3.000")]),
    "utf8": (pa.string(), ["", "1", "a", "b", "single", "a long string beyond the inline size", "é"]),
    "large_utf8": (pa.large_string(), ["a", "b", ""]),
    "string_view": (pa.string_view(), ["a", "b", "a long string beyond the inline size of a view"]),
    "dictionary": ("dict", ["a", "b", "1", "a long string beyond the inline size"]),
    "ts_us": (pa.timestamp("us"), [D(2024, 1, 1), D(2024, 2, 1), D(2023, 12, 31, 23, 59, 59, 999999)]),
    "ts_ns_utc": (pa.timestamp("ns", tz="UTC"), [D(2024, 1, 1, tzinfo=UTC), D(2024, 2, 1, tzinfo=UTC)]),
    "ts_s": (pa.timestamp("s", tz="+00:00"), [D(2024, 1, 1, tzinfo=UTC), D(1, 1, 1, tzinfo=UTC)]),
    "ts_ms": (pa.timestamp("ms", tz="Etc/UTC"), [D(2024, 2, 1, tzinfo=UTC), D(9999, 12, 31, tzinfo=UTC)]),
    "date32": (pa.date32(), [datetime.date(2024, 1, 1), datetime.date(2024, 2, 1)]),
    "date64": (pa.date64(), [datetime.date(2024, 1, 1)]),
    "duration": (pa.duration("us"), [T(0), T(days=1), T(microseconds=-1)]),
    "duration_s": (pa.duration("s"), [T(0), T(days=-3)]),
    "reference": (REFERENCE, [{"name": "m", "id": 1}, {"name": "m", "id": 2}, {"name": "n", "id": 0}]),
    "null": (pa.null(), [None]),
}


def arrow_array(kind, cells):
    typ, _ = KINDS[kind]
    if typ == "dict":
        return pa.array(cells, pa.string()).dictionary_encode()
    return pa.array(cells, typ)


def to_object_value(v):
    """A cell as pyarrow reads it back, as UnitaryDemand takes it."""
    if isinstance(v, decimal.Decimal):
        return float(v)
    if isinstance(v, D):
        return v.replace(tzinfo=None)
    if isinstance(v, datetime.date):
        return D(v.year, v.month, v.day)
    if isinstance(v, dict):
        return (v["name"], v["id"])
    return v


def demands_of(table, date, quantity, start_date, attrs):
    """The UnitaryDemand of each row of a pyarrow table."""
    out = []
    for row in table.to_pylist():
        values = {name: to_object_value(row[column]) for name, column in attrs.items() if row[column] is not None}
        d = date if isinstance(date, D) else to_object_value(row[date])
        s = start_date if isinstance(start_date, D) else to_object_value(row[start_date])
        q = quantity if not isinstance(quantity, str) else float(to_object_value(row[quantity]))
        out.append(UnitaryDemand(d, q, s, values))
    return out


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a is b


def assert_same(got, want):
    assert len(got) == len(want)
    bad = [(i, g, w) for i, (g, w) in enumerate(zip(got, want)) if not same(g, w)]
    assert not bad, bad[:5]


@st.composite
def programs(draw):
    p, model, used = Program(), Model(), set()
    n = draw(st.integers(1, 12))
    for i in range(n):
        step(draw, p, model, used, last=i == n - 1)
    return p


@st.composite
def tables(draw):
    """A pyarrow table (chunked and sliced) and the attribute columns it has."""
    n = draw(st.integers(0, 40))
    pad = draw(st.integers(0, 3))  # rows cut off at the front: arrays with offsets
    total = n + pad
    date_kind = draw(st.sampled_from(["ts_us", "ts_ns_utc", "date32"]))
    dates = [draw(st.sampled_from(DATES)) for _ in range(total)]
    columns = {}
    if date_kind == "date32":
        columns["date"] = pa.array([d.date() for d in dates], pa.date32())
    elif date_kind == "ts_ns_utc":
        columns["date"] = pa.array([d.replace(tzinfo=UTC) for d in dates], pa.timestamp("ns", tz="UTC"))
    else:
        columns["date"] = pa.array(dates, pa.timestamp("us"))
    columns["start_date"] = pa.array([draw(st.sampled_from(DATES)) for _ in range(total)], pa.timestamp("us"))
    q_kind = draw(st.sampled_from(["float64", "int32", "decimal"]))
    if q_kind == "int32":
        columns["quantity"] = pa.array([draw(st.integers(-2, 12)) for _ in range(total)], pa.int32())
    elif q_kind == "decimal":
        columns["quantity"] = pa.array([decimal.Decimal(draw(st.sampled_from(["1", "2.5", "0.1", "10"])))
                                        for _ in range(total)], pa.decimal128(8, 2))
    else:
        columns["quantity"] = pa.array([draw(st.sampled_from(QUANTITIES)) for _ in range(total)], pa.float64())
    attr_names = draw(st.lists(st.sampled_from(NAMES), unique=True, max_size=4))
    for name in attr_names:
        kind = draw(st.sampled_from(sorted(KINDS)))
        pool = KINDS[kind][1]
        cells = [None if draw(st.integers(0, 4)) == 0 else draw(st.sampled_from(pool)) for _ in range(total)]
        columns[name] = arrow_array(kind, cells)
    table = pa.table(columns).slice(pad)
    if n > 0 and draw(st.booleans()):
        size = draw(st.integers(1, max(1, n)))
        table = pa.Table.from_batches(table.to_batches(max_chunksize=size), schema=table.schema)
    return table, attr_names


def check(p, table, attr_names, obj, **kwargs):
    attrs = {name: name for name in attr_names}
    demands = demands_of(table, "date", "quantity", "start_date", attrs)
    want = p.execute_many(demands, UNDEF)
    # Batches price many demands at once, execute one by one: the same answers.
    assert_same(want, [p.execute(d, UNDEF) for d in demands])
    col = p.execute_table(obj, **kwargs)
    assert_same(col.tolist(UNDEF), want)
    assert col.null_count == sum(1 for w in want if w is UNDEF)


@SETTINGS
@given(programs(), tables())
def test_pyarrow_table_batches_and_reader(p, table_and_names):
    table, names = table_and_names
    check(p, table, names, table)
    check(p, table, names, pa.RecordBatchReader.from_batches(table.schema, table.to_batches()))
    if table.num_rows:
        batch = table.combine_chunks().to_batches()[0]
        check(p, table, names, batch)


def polars_safe(table):
    # polars keeps every kind but the null type's columns and the decimal
    # precision; it reads what it can and the rows are taken back through
    # pyarrow, so the comparison stays row for row.
    return pl.from_arrow(table)


@SETTINGS
@given(programs(), tables())
def test_polars_dataframe(p, table_and_names):
    table, names = table_and_names
    df = polars_safe(table)
    check(p, pa.table(df), names, df)


@SETTINGS
@given(programs(), tables())
def test_pandas_dataframe(p, table_and_names):
    table, names = table_and_names
    # pandas' numpy floats take NaN for a missing value, and a missing
    # quantity is refused: the quantities here are numbers. The rows compared
    # are those pandas hands back through Arrow.
    q = table.column("quantity").to_pylist()
    table = table.set_column(table.column_names.index("quantity"), "quantity",
                             pa.array([1.0 if x is None or x != x else float(x) for x in q], pa.float64()))
    df = table.to_pandas()
    check(p, pa.table(df), names, df)


def object_array(values):
    """A numpy array of dtype object holding exactly these values (tuples
    stay whole, which np.array would spread into a second dimension)."""
    out = np.empty(len(values), dtype=object)
    for i, v in enumerate(values):
        out[i] = v
    return out


@SETTINGS
@given(programs(), tables(), st.data())
def test_dict_of_plain_lists_and_object_arrays(p, table_and_names, data):
    """Lists, and numpy arrays of Python objects (what pandas' to_numpy()
    gives for strings and mixed columns), read value by value."""
    table, names = table_and_names
    rows = table.to_pylist()
    mapping = {}
    for c in table.column_names:
        values = [None if r[c] is None else to_object_value(r[c]) for r in rows]
        mapping[c] = object_array(values) if data.draw(st.booleans()) else values
    check(p, table, names, mapping)


@SETTINGS
@given(programs(), st.integers(0, 30), st.data())
def test_dict_of_numpy_arrays(p, n, data):
    """numpy numbers, booleans, datetime64 and str columns (a dict of arrays)."""
    dates = np.array([data.draw(st.sampled_from(DATES)) for _ in range(n)], dtype="datetime64[us]")
    q = np.array([data.draw(st.integers(0, 5)) for _ in range(n)], dtype=np.int16)
    attrs = {}
    kinds = {
        "a": lambda: np.array([data.draw(st.sampled_from([0.0, 1.0, 2.5, math.nan])) for _ in range(n)]),
        "b": lambda: np.array([data.draw(st.sampled_from(["a", "b", "1", ""])) for _ in range(n)]),
        "nights": lambda: np.array([data.draw(st.integers(0, 30)) for _ in range(n)], dtype=np.uint8),
        "unit price": lambda: np.array([data.draw(st.booleans()) for _ in range(n)]),
    }
    for name in data.draw(st.lists(st.sampled_from(sorted(kinds)), unique=True, max_size=4)):
        attrs[name] = kinds[name]()
    strided = data.draw(st.booleans())
    mapping = {"date": dates, "quantity": q, "start_date": dates, **attrs}
    if strided:  # every other element of arrays twice as long
        mapping = {k: np.repeat(v, 2)[::2] for k, v in mapping.items()}
    table = pa.table({k: pa.array(v) for k, v in mapping.items()})
    check(p, table, list(attrs), mapping)


@SETTINGS
@given(programs(), tables(), st.data())
def test_constants_and_renamed_attributes(p, table_and_names, data):
    table, names = table_and_names
    day = data.draw(st.sampled_from(DATES))
    qty = data.draw(st.sampled_from([1, 2.5, math.nan]))
    # Each attribute read from a column of another name.
    columns = list(table.column_names)
    attrs = {name: data.draw(st.sampled_from(columns)) for name in names}
    want = p.execute_many(demands_of(table, day, qty, "start_date", attrs), UNDEF)
    col = p.execute_table(table, date=day, quantity=qty, attrs=attrs)
    assert_same(col.tolist(UNDEF), want)


def test_duckdb_relation():
    duckdb = pytest.importorskip("duckdb")
    p = Program()
    p.add_getattr_procedure(1, "n")
    p.add_getattr_procedure(2, "k")
    p.add_formula_procedure(3, "#1 * #2", [1, 2])
    rel = duckdb.sql(
        "select timestamptz '2024-01-01 00:00:00+00' as date, 2 as quantity, "
        "timestamp '2024-01-01' as start_date, i::integer as n, (i % 3)::double as k, "
        "case when i % 4 = 0 then null else 'x' end as s "
        "from range(5000) t(i)"
    )
    col = p.execute_table(rel)
    rows = pa.table(rel).to_pylist()
    want = [float(r["n"] * r["k"]) for r in rows]
    assert col.tolist() == want
