"""execute_table's refusals and options, and the PriceColumn it returns:
indexing, conversions, the Arrow and buffer exports and their lifetime."""

import copy
import datetime
import gc
import math
import pickle
import subprocess
import sys
import textwrap
import threading

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand

D = datetime.datetime
DAY = D(2024, 1, 1)
UNDEF = object()


def nights_program():
    """Price = nights * 10; undefined without nights."""
    p = Program()
    p.add_getattr_procedure(1, "nights")
    p.add_constant_procedure(2, 10.0)
    p.add_formula_procedure(3, "#1 * #2", [1, 2])
    return p


def base_table(n=3, **extra):
    cols = {"date": pa.array([DAY] * n, pa.timestamp("us")), "quantity": [1.0] * n,
            "start_date": pa.array([DAY] * n, pa.timestamp("us"))}
    cols.update(extra)
    return pa.table(cols)


def bad_utf8():
    return pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(np.array([0, 1, 2], np.int32)),
                                                  pa.py_buffer(b"a\xff")])


def lying_offsets():
    # A valid array whose offsets are changed behind pyarrow's back so that
    # they decrease (the C data interface carries no buffer sizes: only
    # such inconsistencies can be caught).
    offsets = np.array([0, 2, 2], np.int32)
    arr = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(offsets), pa.py_buffer(b"ab")])
    offsets[1] = 3
    return arr


def negative_first_offset():
    offsets = np.array([0, 1, 2], np.int32)
    arr = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(offsets), pa.py_buffer(b"ab")])
    offsets[0] = -1
    return arr


def bad_dictionary():
    return pa.DictionaryArray.from_arrays(pa.array([0, 7], pa.int32()), pa.array(["a"]), safe=False)


def room_program():
    """Price 1 for room "a", 2 for room "b", undefined otherwise."""
    m = MatrixProcedure()
    for room, price in (("a", 1.0), ("b", 2.0)):
        row = MatrixRow()
        row.add_condition_attr_is("room", room)
        m.add_row(row, price)
    p = Program()
    p.add_matrix_procedure(1, m)
    return p


@pytest.mark.parametrize("index_type", [pa.int8(), pa.int16(), pa.int32(), pa.int64(), pa.uint8(), pa.uint32()])
@pytest.mark.parametrize("nulls", [False, True])
def test_dictionary_indices_of_every_width(index_type, nulls):
    words = pa.array(["a", "b", "c", None])
    indices = [i % 4 for i in range(300)]
    if nulls:
        indices[5] = None
    room = pa.DictionaryArray.from_arrays(pa.array(indices, index_type), words).slice(3)
    table = base_table(len(room), room=room)
    assert room_program().execute_table(table).tolist() == [{0: 1.0, 1: 2.0}.get(i) for i in indices[3:]]
    assert nights_program().execute_table(table).tolist() == [None] * len(room)  # the column only checked
    # An index outside the dictionary is refused at its row, read or not
    # (a column the program never reads is checked when attrs names it).
    indices[7] = 9
    bad = pa.DictionaryArray.from_arrays(pa.array(indices, index_type), words, safe=False).slice(3)
    for p in (room_program(), nights_program()):
        with pytest.raises(ValueError, match="column 'room', row 4: dictionary index outside the dictionary"):
            p.execute_table(base_table(len(bad), room=bad), attrs=["room"], check="ignore")

def bad_reference():
    names = pa.chunked_array([pa.array(["a"]), bad_utf8()]).combine_chunks()
    return pa.StructArray.from_arrays([names, pa.array([1, 2, 3], pa.uint64())], ["name", "id"])


# (table, keyword arguments, exception, text in the message). The program
# reads only nights: the cells of every other column that attrs names are
# checked all the same.
REFUSALS = [
    (base_table(date=pa.array([DAY] * 3, pa.timestamp("us", tz="Europe/Paris"))), {}, ValueError,
     "column 'date': timestamps with time zone 'Europe/Paris' are not accepted: convert them to UTC"),
    (base_table(date=pa.array([DAY, None, DAY], pa.timestamp("us"))), {}, ValueError,
     "column 'date', row 1: null where every row needs a date"),
    (base_table(start_date=pa.array([None] * 3, pa.null())), {}, ValueError,
     "column 'start_date', row 0: null where every row needs a start date"),
    (base_table(nights=pa.array([[1], [2], [3]])), {}, TypeError,
     "column 'nights': unsupported Arrow type +l for an attribute column"),
    (base_table(nights=pa.array([b"x"] * 3)), {}, TypeError,
     "column 'nights': unsupported Arrow type z for an attribute column"),
    (base_table(quantity=pa.array(["1"] * 3)), {}, TypeError,
     "column 'quantity': unsupported Arrow type u for a quantity column"),
    (base_table(date=pa.array([1, 2, 3])), {}, TypeError,
     "column 'date': unsupported Arrow type l for a date column"),
    (base_table(), {"attrs": ["nights"]}, ValueError,
     "column 'nights' not found in the table; its columns are: 'date', 'quantity', 'start_date'"),
    # A field named explicitly must have its column, tested by the program or not.
    (base_table().drop(["start_date"]), {"start_date": "start_date"}, ValueError,
     "column 'start_date' not found in the table"),
    (base_table(t=pa.array([0, 1, 1500], pa.timestamp("ns"))), {"attrs": ["t"]}, ValueError,
     "column 't', row 1: time has a fraction of a microsecond"),
    (base_table(t=pa.array([0, -10**11, 0], pa.timestamp("s"))), {"attrs": ["t"]}, ValueError,
     "column 't', row 1: date-time outside years 1 to 9999"),
    (base_table(t=pa.array([0, 0, 2**31], pa.duration("s"))), {"attrs": ["t"]}, ValueError,
     "column 't', row 2: duration out of range"),
    (base_table(s=pa.chunked_array([pa.array(["ok"]), bad_utf8()])), {"attrs": ["s"]}, ValueError,
     "column 's', row 2: string is not valid UTF-8"),
    (base_table(s=bad_dictionary().take([0, 0, 1])), {"attrs": ["s"]}, ValueError,
     "column 's', row 2: dictionary index outside the dictionary"),
    (base_table(r=bad_reference()), {"attrs": ["r"]}, ValueError, "column 'r', row 2: string is not valid UTF-8"),
    (base_table(r=pa.StructArray.from_arrays([pa.array(["a", "b", "c"]), pa.array([1, -2, 3])], ["name", "id"])),
     {"attrs": ["r"]}, ValueError, "column 'r', row 1: reference id is negative"),
    (base_table(t=pa.DictionaryArray.from_arrays(pa.array([0, 0, 1], pa.int8()),
                                                 pa.array([0, 1500], pa.timestamp("ns")))), {"attrs": ["t"]}, ValueError,
     "column 't', row 2: time has a fraction of a microsecond"),
    # The same in the column the program reads.
    (base_table(nights=pa.DictionaryArray.from_arrays(pa.array([0, 0, 1], pa.int8()),
                                                      pa.array([0, 1500], pa.timestamp("ns")))), {}, ValueError,
     "column 'nights', row 2: time has a fraction of a microsecond"),
    # The first bad row is the one named, whether its column is read or not.
    (base_table(s=bad_utf8().take([0, 0, 1]), nights=bad_utf8().take([0, 1, 1])), {"attrs": ["s", "nights"]}, ValueError,
     "column 'nights', row 1: string is not valid UTF-8"),
    (base_table(s=bad_utf8().take([0, 1, 0]), nights=bad_utf8().take([0, 0, 1])), {"attrs": ["s", "nights"]}, ValueError,
     "column 's', row 1: string is not valid UTF-8"),
    ({"s": lying_offsets()}, {"date": DAY, "quantity": 1, "start_date": DAY, "attrs": ["s"]}, ValueError,
     "column 's', row 0: string offsets point outside their buffer"),
    ({"s": negative_first_offset()}, {"date": DAY, "quantity": 1, "start_date": DAY, "attrs": ["s"]}, ValueError,
     "column 's': invalid Arrow data: Expected first offset >= 0"),
    ({"date": [DAY, DAY], "quantity": [1, 2, 3], "start_date": [DAY, DAY]}, {}, ValueError,
     "columns of unequal length: 'date' has 2 rows, 'quantity' has 3"),
    ({"nights": [1, None, "x", []]}, {"date": DAY, "quantity": 1, "start_date": DAY}, TypeError,
     "column 'nights', row 3: Invalid type as typed value in programs 'list'"),
    ({"date": [DAY, "2024"], "quantity": [1, 2], "start_date": [DAY, DAY]}, {}, TypeError,
     "column 'date', row 1: expected datetime.datetime, got str"),
    ({"date": [DAY, DAY.replace(tzinfo=datetime.timezone.utc)]}, {"quantity": 1, "start_date": DAY}, ValueError,
     "column 'date', row 1: Cannot pass a tz-aware datetime"),
    ({"date": np.array(["2024-01-01"], "datetime64[M]")}, {"quantity": 1, "start_date": DAY}, TypeError,
     "column 'date': unsupported array type '<M8[M]' for a date column"),
    ({"nights": np.zeros((2, 2))}, {"date": DAY, "quantity": 1, "start_date": DAY}, ValueError,
     "column 'nights': expected a one-dimensional array"),
    ({"nights": 5}, {"date": DAY, "quantity": 1, "start_date": DAY}, TypeError,
     "column 'nights': expected a column (an Arrow array, a numpy array or a sequence), got int"),
    ([1, 2], {}, TypeError, "argument 'table': expected an object exporting Arrow data"),
    (pa.chunked_array([[1, 2]]), {}, TypeError, "expected a table (an Arrow struct of columns), got Arrow data of type l"),
    (base_table(), {"date": "2024-01-01T00:00"}, ValueError, "column '2024-01-01T00:00' not found"),
    (base_table(), {"date": datetime.date(2024, 1, 1)}, TypeError, "argument 'date'"),
    (base_table(), {"quantity": None}, TypeError, "argument 'quantity'"),
    (base_table(), {"attrs": "nights"}, TypeError, "argument 'attrs'"),
    (base_table(), {"attrs": {"nights": 3}}, TypeError, "argument 'attrs'"),
]


@pytest.mark.parametrize("table,kwargs,exc,text", REFUSALS)
def test_refusals_name_the_column_and_row(table, kwargs, exc, text):
    with pytest.raises(exc) as info:
        nights_program().execute_table(table, **kwargs)
    assert text in str(info.value)


def test_refusals_through_polars_and_pandas():
    paris = pl.DataFrame({"date": [DAY], "quantity": [1.0], "start_date": [DAY]}).with_columns(
        pl.col("date").dt.replace_time_zone("Europe/Paris"))
    with pytest.raises(ValueError, match="time zone 'Europe/Paris'"):
        nights_program().execute_table(paris)
    missing = pl.DataFrame({"date": [DAY, None], "quantity": [1.0, 2.0], "start_date": [DAY, DAY]})
    with pytest.raises(ValueError, match="column 'date', row 1: null"):
        nights_program().execute_table(missing.to_pandas())


def test_binding_errors():
    p = nights_program()
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        p.execute_table(base_table(), "date")
    with pytest.raises(TypeError):
        p.execute_table()
    with pytest.raises(TypeError):
        p.execute_table(table=base_table())  # positional-only
    with pytest.raises(TypeError):
        p.execute_table(base_table(), colour="red")


def test_a_program_held_exclusively_is_refused_and_a_refusal_leaves_the_program_usable():
    p = nights_program()
    with pytest.raises(ValueError):
        p.execute_table(base_table(date=pa.array([None] * 3, pa.timestamp("us"))))
    p.add_constant_procedure(4, 1.0)  # not borrowed any more
    assert p.execute_table(base_table()).tolist() == [1.0, 1.0, 1.0]


def test_options_constants_lists_and_renames():
    p = nights_program()
    t = pa.table({"d": pa.array([DAY, DAY], pa.timestamp("us")), "n": [1, 2], "nights": [5, 6]})
    assert p.execute_table(t, date="d", quantity=1, start_date=DAY, attrs=["nights"]).tolist() == [50.0, 60.0]
    assert p.execute_table(t, date="d", quantity=1, start_date=DAY, attrs={"nights": "n"}).tolist() == [10.0, 20.0]
    assert p.execute_table(t, date="d", quantity=1, start_date=DAY, attrs=[]).tolist() == [None, None]
    # attrs=None: every column not used otherwise, the date column included
    # when the date is a constant.
    q = Program()
    q.add_getattr_procedure(1, "d")
    assert q.execute_table({"d": [1.5, 2.5]}, date=DAY, quantity=1, start_date=DAY).tolist() == [1.5, 2.5]
    # No column used: the rows are those of the mapping.
    assert q.execute_table({"x": [1, 2, 3]}, date=DAY, quantity=1, start_date=DAY, attrs=[]).tolist() == [None] * 3
    assert q.execute_table({}, date=DAY, quantity=1, start_date=DAY).tolist() == []


def test_wide_tables_with_long_strings_price_as_demands():
    """Rows of hundreds of attributes are laid out a few at a time; long
    strings built for them are priced like the object path's."""
    n, width = 1000, 600
    cols = {f"c{k:03d}": [f"{'x' * 40}{(i * 7 + k) % 5}" for i in range(n)] for k in range(width)}
    cols["nights"] = [float(i % 9) if i % 11 else None for i in range(n)]
    p = nights_program()
    p.add_constant_procedure(4, -1.0)
    p.add_branching_procedure_with_match_attr_pred(5, [("c599", "x" * 40 + "3", 4)], 3, False)
    p.add_identity_procedure(6, 5)
    demands = [UnitaryDemand(DAY, 1, DAY, {k: v[i] for k, v in cols.items() if v[i] is not None}) for i in range(n)]
    want = p.execute_many(demands, None)
    for table in (cols, pa.table(cols)):
        assert p.execute_table(table, date=DAY, quantity=1, start_date=DAY).tolist() == want
    assert want.count(-1.0) == n // 5 and None in want


def test_string_cells_of_every_length_across_spans_price_as_demands():
    """A worker decodes span after span of its rows into the same slots (a
    job has several spans at this size): texts that grow and shrink across
    the inline size and beyond must each read as their own."""
    texts = ["", "S1", "x" * 15, "y" * 16, "z" * 64, "w" * 65, "v" * 300, "S1" * 40]
    n = 20_000
    cells = [texts[(i * 5 + i // 7) % len(texts)] for i in range(n)]
    p = Program()
    branches = []
    for k, text in enumerate(texts):
        p.add_constant_procedure(10 + k, float(k))
        branches.append(("code", text, 10 + k))
    p.add_branching_procedure_with_match_attr_pred(1, branches, None, False)
    demands = [UnitaryDemand(DAY, 1, DAY, {"code": c}) for c in cells]
    want = p.execute_many(demands, None)
    assert want == [float(texts.index(c)) for c in cells]
    for typ in (pa.string(), pa.large_string()):
        table = pa.table({"code": pa.array(cells, typ)})
        assert p.execute_table(table, date=DAY, quantity=1, start_date=DAY).tolist() == want
        assert p.execute_table(table.slice(333), date=DAY, quantity=1, start_date=DAY).tolist() == want[333:]


@pytest.mark.parametrize("words", [
    ["a", "b", "a", "c"],  # two entries of one value
    [f"w{k}" for k in range(5000)] + ["b", "a"],  # more entries than are numbered one by one
])
def test_dictionary_entries_price_by_their_value(words):
    p = room_program()
    indices = (np.arange(10_000) * 7919) % len(words)
    room = pa.DictionaryArray.from_arrays(pa.array(indices, pa.int32()), pa.array(words))
    want = [{"a": 1.0, "b": 2.0}.get(words[i]) for i in indices]
    table = pa.table({"room": room})
    assert p.execute_table(table, date=DAY, quantity=1, start_date=DAY).tolist() == want


def test_rows_too_deep_for_the_span_evaluator_price_as_demands():
    """A program nested deeper than the span evaluator goes is priced row by
    row from the table's columns: each row still sees its own attributes,
    date, start date and quantity."""
    later = DAY + datetime.timedelta(days=3)
    fields = MatrixProcedure()
    for condition, args, price in (("add_condition_quantity_is", (2,), 10.0),
                                   ("add_condition_demand_date_is", (later,), 100.0),
                                   ("add_condition_start_date_in_range", (later, later + datetime.timedelta(days=1)),
                                    1000.0),
                                   (None, (), 0.0)):
        row = MatrixRow()
        if condition is not None:
            getattr(row, condition)(*args)
        fields.add_row(row, price)
    p = room_program()
    p.add_getattr_procedure(2, "n")
    p.add_matrix_procedure(300, fields)
    p.add_formula_procedure(3, "#1 + #2 + #3", [1, 2, 300])
    for k in range(4, 204):
        p.add_setenv_procedure(k, {"depth": float(k)}, k - 1)
    n = 5000
    cols = {"room": pa.array([("a", "b", "c")[i % 3] for i in range(n)]).dictionary_encode(),
            "n": pa.array([float(i) if i % 7 else None for i in range(n)]),
            "other": pa.array([i % 5 for i in range(n)]),
            "date": pa.array([(DAY, later)[i % 2] for i in range(n)], pa.timestamp("us")),
            "start_date": pa.array([later if i % 5 == 0 else DAY for i in range(n)], pa.timestamp("us")),
            "quantity": pa.array([1 + i % 3 for i in range(n)])}
    attrs = ("room", "n", "other")
    demands = [UnitaryDemand(cols["date"][i].as_py(), cols["quantity"][i].as_py(), cols["start_date"][i].as_py(),
                             {k: cols[k][i].as_py() for k in attrs if cols[k][i].is_valid})
               for i in range(n)]
    want = p.execute_many(demands, None)
    # Each of the quantity, date and start date decides some rows' prices.
    assert (want[1], want[3], want[30], want[12], want[2]) == (2 + 1 + 10, 1 + 3 + 100, 1 + 30 + 1000, 1 + 12, None)
    assert p.execute_table(pa.table(cols)).tolist() == want


def test_empty_program_and_empty_table():
    col = Program().execute_table(base_table())
    assert col.tolist() == [None] * 3 and col.null_count == 3
    assert np.isnan(np.asarray(col)).all()
    empty = nights_program().execute_table(base_table(0))
    assert len(empty) == 0 and empty.tolist() == [] and len(pa.array(empty)) == 0


def test_value_kinds_reach_the_engine_as_the_object_path_gives_them():
    """A matrix-free check of each extra Arrow kind: the attribute is matched
    against the value the object path would hold."""
    ref = pa.array([{"name": "m", "id": 7}], pa.struct([("name", pa.string()), ("id", pa.uint64())]))
    cases = [
        (pa.array([datetime.date(2024, 2, 1)], pa.date32()), D(2024, 2, 1)),
        (pa.array([datetime.date(2024, 2, 1)], pa.date64()), D(2024, 2, 1)),
        (pa.array([D(2024, 2, 1, 5)], pa.timestamp("ms", tz="UTC")), D(2024, 2, 1, 5)),
        (pa.array(["0.1"]).cast(pa.decimal128(5, 2)), 0.1),
        (pa.array(["1e-30"]).cast(pa.decimal256(60, 40)), 1e-30),
        (ref, ("m", 7)),
        (pa.array(["abc"], pa.string_view()), "abc"),
        (pa.array(["x" * 40], pa.large_string()).dictionary_encode(), "x" * 40),
        (pa.array([2**64 - 1], pa.uint64()), 2**64 - 1),
        (pa.array([np.float16(0.1)], pa.float16()), float(np.float16(0.1))),
        (pa.array([datetime.timedelta(microseconds=-1)], pa.duration("us")), datetime.timedelta(microseconds=-1)),
    ]
    for column, value in cases:
        p = Program()
        p.add_constant_procedure(1, 1.0)
        p.add_branching_procedure_with_match_attr_pred(2, [("v", value, 1)], None, False)
        got = p.execute_table(pa.table({"v": column}), date=DAY, quantity=1, start_date=DAY).tolist()
        assert got == [1.0], (column.type, value)


# -- PriceColumn ------------------------------------------------------------------------------

@pytest.fixture
def column():
    p = nights_program()
    return p.execute_table(base_table(4, nights=[1.5, None, 3.0, -0.0]))


def test_column_sequence_api(column):
    assert len(column) == 4
    assert column[0] == 15.0 and column[1] is None and column[-1] == -0.0
    assert math.copysign(1, column[3]) == -1
    assert list(column) == [15.0, None, 30.0, -0.0]
    assert column.tolist() == [15.0, None, 30.0, -0.0]
    u = object()
    assert column.tolist(undefined=u)[1] is u
    assert column.null_count == 1
    with pytest.raises(IndexError):
        column[4]
    with pytest.raises(TypeError):
        column["a"]
    with pytest.raises(TypeError):
        type(column)()
    assert "4 prices, 1 undefined" in repr(column)


def test_the_class():
    import _lowlevel

    import vaskel

    # Exported by the package; the extension module's public names stay seven.
    cls = vaskel.PriceColumn
    assert cls is _lowlevel._classes["PriceColumn"] and not hasattr(_lowlevel, "PriceColumn")
    assert "PriceColumn" in vaskel.__all__ and "PriceColumn" not in _lowlevel.__all__
    assert (cls.__module__, cls.__qualname__) == ("vaskel", "PriceColumn")
    assert cls.__doc__.startswith("The prices of a table, one per row")
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def bitmap(col):
    validity = pa.array(col).buffers()[0]
    return b"" if validity is None else validity.to_pybytes()[:(len(col) + 7) // 8]


def same_column(a, b):
    """Bit for bit: the values (NaN payloads, -0.0) and the bitmap."""
    return (type(a) is type(b) and np.asarray(a).tobytes() == np.asarray(b).tobytes() and bitmap(a) == bitmap(b)
            and a.null_count == b.null_count)


def test_column_pickles_and_copies():
    nights = [1.5, None, 3.0, -0.0, float("nan"), None, 7, 8, 9, None, 11]
    columns = [nights_program().execute_table(base_table(len(nights), nights=nights)),
               nights_program().execute_table(base_table(0))]
    for col in columns:
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            assert same_column(pickle.loads(pickle.dumps(col, protocol)), col)
        # Protocol 5 hands the values out of band, uncopied.
        buffers = []
        data = pickle.dumps(col, 5, buffer_callback=buffers.append)
        assert [bytes(b.raw()) for b in buffers] == [np.asarray(col).tobytes()]
        assert same_column(pickle.loads(data, buffers=buffers), col)
        # A column never changes: a copy is the column itself.
        assert copy.copy(col) is col and copy.deepcopy(col) is col


def test_column_from_altered_pickle_data():
    cls = type(nights_program().execute_table(base_table(0)))
    for values, validity, text in [(b"x" * 9, b"\x01\x01", "9 bytes of values are not whole float64 values"),
                                   (b"\0" * 16, b"", "2 values need a validity bitmap of 1 bytes, got 0"),
                                   (b"", b"\0", "0 values need a validity bitmap of 0 bytes, got 1")]:
        with pytest.raises(ValueError, match=text):
            cls._from_buffers(values, validity)
    with pytest.raises(TypeError):
        cls._from_buffers("text", b"")
    # Bits past the last row are cleared, the nulls counted again, and an
    # undefined slot holds NaN whatever the data said.
    col = cls._from_buffers(np.array([1.0, 2.0, 3.0]).tobytes(), b"\xfd")
    assert col.tolist() == [1.0, None, 3.0] and col.null_count == 1
    assert math.isnan(np.asarray(col)[1])
    assert bitmap(col) == b"\x05"


def test_tolist_equals_execute_many():
    p = nights_program()
    rows = [{"nights": n} if n is not None else {} for n in [1, None, 2.5, float("nan")]]
    demands = [UnitaryDemand(DAY, 1, DAY, r) for r in rows]
    col = p.execute_table({"nights": [r.get("nights") for r in rows]}, date=DAY, quantity=1, start_date=DAY)
    want = p.execute_many(demands, UNDEF)
    got = col.tolist(UNDEF)
    assert [g is UNDEF for g in got] == [w is UNDEF for w in want]
    assert [g for g in got if g is not UNDEF][:2] == [w for w in want if w is not UNDEF][:2]
    assert math.isnan(got[3])


def test_exports_are_zero_copy_aligned_and_carry_nulls(column):
    arr = np.asarray(column)
    assert arr.dtype == np.float64 and not arr.flags.writeable
    assert math.isnan(arr[1]) and arr[0] == 15.0
    with pytest.raises(ValueError):
        arr[0] = 1.0
    mv = memoryview(column)
    assert mv.readonly and mv.format == "d" and mv.shape == (4,)
    a = pa.array(column)
    assert a.type == pa.float64() and a.null_count == 1 and a.to_pylist() == [15.0, None, 30.0, -0.0]
    assert a.buffers()[1].address == arr.ctypes.data
    assert a.buffers()[1].address % 64 == 0 and a.buffers()[0].address % 64 == 0
    s = pl.Series(column)
    assert s.dtype == pl.Float64 and s.null_count() == 1 and s.to_list() == [15.0, None, 30.0, -0.0]
    assert pa.chunked_array(column).to_pylist() == a.to_pylist()
    assert pa.field(column).type == pa.float64()  # through __arrow_c_schema__
    with pytest.raises(ValueError):
        np.frombuffer(column, dtype=np.float64).setflags(write=True)


def test_duckdb_reads_the_column(column):
    duckdb = pytest.importorskip("duckdb")
    t = pa.table({"price": pa.array(column)})
    assert duckdb.sql("select count(price), sum(price) from t").fetchall() == [(3, 45.0)]
    # The column itself, found by its name through its Arrow stream.
    prices = column
    assert duckdb.sql("select * from prices").fetchall() == [(15.0,), (None,), (30.0,), (-0.0,)]


def test_pandas_reads_the_column(column):
    import pandas as pd

    if not hasattr(pd.Series, "from_arrow"):
        pytest.skip("this pandas has no Series.from_arrow")
    s = pd.Series.from_arrow(column)
    assert s.isna().tolist() == [False, True, False, False] and s[0] == 15.0


def test_exported_buffers_outlive_the_column():
    col = nights_program().execute_table(base_table(1000, nights=list(range(1000))))
    arr = pa.array(col)
    view = np.asarray(col)
    capsules = col.__arrow_c_array__()
    stream = col.__arrow_c_stream__()
    del col
    gc.collect()
    assert arr.to_pylist()[999] == 9990.0
    assert view[10] == 100.0
    assert pa.Array._import_from_c_capsule(*capsules).to_pylist()[1] == 10.0

    class Holder:
        def __arrow_c_stream__(self, requested_schema=None):
            return stream

    assert pa.chunked_array(Holder()).to_pylist()[2] == 20.0
    unconsumed = view.base, pa.array(arr).__arrow_c_array__()
    del unconsumed  # an unconsumed capsule releases its structure


def test_exported_array_released_on_another_thread():
    col = nights_program().execute_table(base_table(100, nights=list(range(100))))
    arrays = [pa.array(col) for _ in range(8)]
    del col

    def drop(a):
        assert a.to_pylist()[5] == 50.0

    threads = [threading.Thread(target=drop, args=(arrays.pop(),)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    gc.collect()


def test_exports_released_at_interpreter_exit():
    script = textwrap.dedent("""
        import datetime, numpy as np, pyarrow as pa, polars as pl
        from _lowlevel import Program
        p = Program()
        p.add_getattr_procedure(1, "n")
        D = datetime.datetime(2024, 1, 1)
        col = p.execute_table({"n": list(range(1000))}, date=D, quantity=1, start_date=D)
        KEEP = [pa.array(col), pl.Series(col), np.asarray(col), col.__arrow_c_array__(), col.__arrow_c_stream__()]
        del col
        print(KEEP[0][999])
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "999.0"


def test_hostile_producers():
    p = nights_program()

    class Raises:
        def __arrow_c_stream__(self, requested_schema=None):
            raise RuntimeError("boom")

    class NotCapsule:
        def __arrow_c_stream__(self, requested_schema=None):
            return 42

    class WrongCapsule:
        def __arrow_c_array__(self, requested_schema=None):
            return base_table().__arrow_c_stream__(), None

    class Reused:
        def __init__(self):
            self.capsule = base_table().__arrow_c_stream__()

        def __arrow_c_stream__(self, requested_schema=None):
            return self.capsule

    with pytest.raises(RuntimeError, match="boom"):
        p.execute_table(Raises())
    with pytest.raises((TypeError, ValueError)):
        p.execute_table(NotCapsule())
    with pytest.raises((TypeError, ValueError)):
        p.execute_table(WrongCapsule())
    reused = Reused()
    p.execute_table(reused)
    with pytest.raises(ValueError, match="already consumed"):
        p.execute_table(reused)

    class FakeArray(list):
        """Claims numpy's interface with an address it does not own."""
        __array_interface__ = {"typestr": "<M8[us]", "data": (8, True), "shape": (2,), "version": 3}

    # Read as the sequence it is, never through the address.
    with pytest.raises(TypeError, match="column 'nights', row 0: Invalid type as typed value"):
        p.execute_table({"nights": FakeArray([[1], [2]])}, date=DAY, quantity=1, start_date=DAY)

    class Column(list):
        """A sequence whose items mutate the mapping while it is read."""

    mapping = {}
    mapping["nights"] = Column([1, 2])
    mapping["other"] = [3, 4]
    assert p.execute_table(mapping, date=DAY, quantity=1, start_date=DAY, attrs=["nights"]).tolist() == [10.0, 20.0]



def test_wide_tables_find_their_columns_and_attributes():
    # 20,000 columns, set up through indexes (a search per column made wide
    # tables quadratic): every attribute reads its own column, the last of a
    # name given twice wins, and a column named twice in an Arrow table is
    # found as its first.
    n = 20_000
    columns = {f"c{i}": [float(i), float(i) + 0.5] for i in range(n)}
    p = Program()
    p.add_getattr_procedure(1, "c19999")
    p.add_getattr_procedure(2, "c7")
    p.add_formula_procedure(3, "#1 * 100000 + #2", [1, 2])
    assert p.execute_table(columns, date=DAY, start_date=DAY, quantity=1).tolist() == [
        19999 * 100000 + 7.0, 19999.5 * 100000 + 7.5]
    attrs = {f"c{i}": f"c{i}" for i in range(n)}
    attrs["c7"] = "c8"  # a dict's last value for the name: c7 reads column c8
    assert p.execute_table(columns, date=DAY, start_date=DAY, quantity=1, attrs=attrs).tolist() == [
        19999 * 100000 + 8.0, 19999.5 * 100000 + 8.5]
    twice = pa.Table.from_arrays([pa.array([1.0]), pa.array([2.0])], names=["c7", "c7"])
    q = Program()
    q.add_getattr_procedure(1, "c7")
    assert q.execute_table(twice, date=DAY, start_date=DAY, quantity=1, attrs=["c7"]).tolist() == [1.0]
