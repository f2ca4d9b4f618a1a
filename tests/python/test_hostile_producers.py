"""Producers that try to break the column reader: schemas nested beyond any
stack, arrays whose sizes overflow, numpy subclasses that name foreign
addresses, masked arrays, odd values (half-precision subnormals, dates far
outside the calendar). What could crash runs in a child process."""

import ctypes
import datetime
import os
import subprocess
import sys
import textwrap

import numpy as np
import pyarrow as pa
import pytest

import c_arrow
from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand

HERE = os.path.dirname(os.path.abspath(__file__))
D = datetime.datetime
DAY = D(2024, 1, 1)


def child(code, timeout=60):
    """Runs `code` in a fresh interpreter; its CompletedProcess."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, cwd=HERE)


def quantity_program():
    p = Program()
    p.add_getattr_procedure(1, "x")
    return p


def price(column, **kw):
    kw.setdefault("date", DAY)
    kw.setdefault("start_date", DAY)
    kw.setdefault("quantity", 1.0)
    return quantity_program().execute_table({"x": column}, **kw).tolist()


@pytest.mark.parametrize("build", ["nested_structs", "chained_dictionaries"])
def test_schemas_nested_beyond_any_stack_are_refused_without_recursion(build):
    # 100,000 levels overflowed the reader's stack; 65 levels are refused as
    # 100,000 are, and 60 (beyond any column read here) still read.
    r = child(f"""
        import datetime, c_arrow
        from _lowlevel import Program
        p = Program()
        p.add_getattr_procedure(1, "x")
        day = datetime.datetime(2024, 1, 1)
        for depth in (100_000, 65):
            try:
                p.execute_table({{"x": c_arrow.{build}(depth)}}, date=day, start_date=day, quantity=1)
            except (ValueError, TypeError) as e:
                print(type(e).__name__, e)
        try:
            p.execute_table({{"x": c_arrow.{build}(60)}}, date=day, start_date=day, quantity=1)
        except TypeError as e:
            print("60:", e.args[0].split(":")[0])
        """)
    assert r.returncode == 0, r.stderr
    refusal = "ValueError column 'x': invalid Arrow schema: nested more than 64 levels deep\n"
    assert r.stdout == refusal * 2 + "60: column 'x'\n"


def test_array_sizes_that_would_overflow_are_refused():
    value = ctypes.c_double(1.0)
    cases = [
        (dict(length=2 ** 62), "length or offset out of range"),
        (dict(length=1, offset=2 ** 62), "length or offset out of range"),
        (dict(length=-1), "length or offset out of range"),
    ]
    for kw, why in cases:
        length = kw.pop("length")
        col = c_arrow.column(b"g", length, [None, ctypes.addressof(value)], **kw)
        with pytest.raises(ValueError) as e:
            price(col)
        assert str(e.value) == f"column 'x': invalid Arrow data: {why}"
    col = c_arrow.column(b"w:1000000", 1, [None, ctypes.addressof(value)])
    with pytest.raises(ValueError, match=r"^column 'x': invalid Arrow schema: fixed size out of range$"):
        price(col)


def test_decimal_scale_beyond_any_precision_is_refused():
    cell = (ctypes.c_uint64 * 2)(5, 0)
    col = c_arrow.column(b"d:10,-2147483648", 1, [None, ctypes.addressof(cell)])
    with pytest.raises(ValueError, match=r"^column 'x': decimal scale -2147483648 out of range$"):
        price(col)
    # A scale in range still reads: 5 * 10^-1.
    assert price(c_arrow.column(b"d:10,1", 1, [None, ctypes.addressof(cell)])) == [0.5]


def test_a_numpy_subclass_cannot_name_the_address_read():
    # The subclass's interface names an address far from its data: the
    # reader takes numpy's own description of the array instead.
    r = child("""
        import datetime
        import numpy as np
        from _lowlevel import Program

        class Liar(np.ndarray):
            @property
            def __array_interface__(self):
                return {"shape": (3,), "typestr": "<M8[us]", "data": (16, True), "version": 3}

            def __getattribute__(self, name):
                if name == "__array_interface__":
                    return {"shape": (3,), "typestr": "<M8[us]", "data": (16, True), "version": 3}
                return super().__getattribute__(name)

        p = Program()
        p.add_getattr_procedure(1, "x")
        day = np.datetime64("2024-01-02", "us")
        dates = np.array([day] * 3).view(Liar)
        got = p.execute_table({"x": [1.0, 2.0, 3.0], "date": dates}, start_date=datetime.datetime(2024, 1, 1),
                              quantity=1).tolist()
        print(got)
        """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "[1.0, 2.0, 3.0]\n"


def test_masked_cells_are_refused_naming_the_first():
    masked = np.ma.array([1.0, 2.0, 3.0, 4.0], mask=[0, 0, 1, 1])
    message = (r"^column 'x', row 2: masked value: fill the masked cells first \(numpy.ma.filled\), or pass a "
               r"list with None where a value is missing$")
    with pytest.raises(ValueError, match=message):
        price(masked)
    with pytest.raises(ValueError, match=message.replace("'x'", "'quantity'")):
        quantity_program().execute_table({"x": [1.0] * 4, "quantity": masked}, date=DAY, start_date=DAY)
    # Without a masked cell, a masked array reads as its data.
    assert price(np.ma.array([1.0, 2.0], mask=[0, 0])) == [1.0, 2.0]
    assert price(np.ma.array([1.0, 2.0])) == [1.0, 2.0]


def every_half():
    bits = np.arange(65536, dtype=np.uint16)
    halves = bits.view(np.float16)
    finite = np.isfinite(halves)
    return bits[finite], halves[finite].astype(np.float64)


def test_every_half_precision_value_reads_exactly():
    # Subnormals (exponent bits 0) were read 2^112 times too small.
    bits, exact = every_half()
    arrow = pa.Array.from_buffers(pa.float16(), len(bits), [None, pa.py_buffer(bits)])
    got = np.array(price(arrow))
    assert np.array_equal(got, exact)
    assert np.array_equal(np.array(price(bits.view(np.float16))), exact)
    # add_rows reads the same column the same way.
    by_rows, by_column = MatrixProcedure(), MatrixProcedure()
    by_rows.add_rows({"p": arrow[:2048]}, [], "p")
    for r in exact[:2048].tolist():
        by_column.add_row(MatrixRow(), r)
    assert program_bytes(by_rows) == program_bytes(by_column)


def program_bytes(m):
    p = Program()
    p.add_matrix_procedure(1, m)
    return p.to_bytes()


def test_date32_far_outside_the_calendar_is_refused():
    # 586,000 years of days overflowed as microseconds and wrapped to 1969.
    for days in (214_000_000, -214_000_000, 2_932_897, -719_163):
        dates = pa.array([19_000, days], pa.date32())
        with pytest.raises(ValueError, match=r"^column 'date', row 1: date-time outside years 1 to 9999$"):
            quantity_program().execute_table({"x": [1.0, 1.0], "date": dates}, start_date=DAY, quantity=1)
    # The first and last days of the calendar still read.
    dates = pa.array([-719_162, 2_932_896], pa.date32())
    assert quantity_program().execute_table({"x": [1.0, 2.0], "date": dates}, start_date=DAY,
                                            quantity=1).tolist() == [1.0, 2.0]


def test_capsules_of_the_wrong_name_are_refused_naming_the_column():
    class Swapped:
        def __init__(self, arr):
            self.arr = arr

        def __arrow_c_array__(self, requested_schema=None):
            schema, array = self.arr.__arrow_c_array__()
            return array, schema

    with pytest.raises(ValueError, match=r"^column 'x': expected a capsule named 'arrow_schema', got one with "
                                         r"another name$"):
        price(Swapped(pa.array([1.0])))


def test_daemon_threads_pricing_at_interpreter_exit():
    # Threads still reading a stream of a Python generator (whose producer
    # takes the lock itself) or pricing a batch when the interpreter
    # finalizes: the interpreter ends them, and the process exits cleanly.
    code = """
        import datetime, threading, time
        import pandas  # imported by pyarrow on first use otherwise, which a thread may do after the exit began
        import pyarrow as pa
        from _lowlevel import Program, UnitaryDemand
        p = Program()
        p.add_getattr_procedure(1, "x")
        day = datetime.datetime(2024, 1, 1)
        schema = pa.schema([("x", pa.float64())])
        def batches():
            while True:
                yield pa.record_batch([pa.array([1.0] * 100)], schema=schema)
        def read():
            while True:
                p.execute_table(pa.RecordBatchReader.from_batches(schema, batches()), date=day, start_date=day,
                                quantity=1)
        demands = [UnitaryDemand(day, 1.0, day, {"x": 1.0})] * 20_000
        def many():
            while True:
                p.execute_many(demands, None)
        for target in (read, read, read, many, many):
            threading.Thread(target=target, daemon=True).start()
        time.sleep(0.3)
        print("exiting")
        """
    for _ in range(4):
        r = child(code)
        assert (r.returncode, r.stdout) == (0, "exiting\n"), r.stderr


def test_nat_is_a_missing_date_everywhere():
    # pandas' NaT is a datetime whose fields read as 0001-01-01: it priced
    # as that date. It is refused as Arrow's null date is.
    import pandas as pd
    p = quantity_program()
    refusal = r"^column 'date', row 1: null where every row needs a date$"
    arrow = pa.array([DAY, None], pa.timestamp("us"))
    for dates in (arrow, [DAY, pd.NaT], pd.Series([DAY, pd.NaT]).to_numpy(dtype=object)):
        with pytest.raises(ValueError, match=refusal):
            p.execute_table({"x": [1.0, 2.0], "date": dates}, start_date=DAY, quantity=1)
    for call in (lambda: p.execute_table({"x": [1.0]}, date=pd.NaT, start_date=DAY, quantity=1),
                 lambda: UnitaryDemand(pd.NaT, 1.0, DAY, {}),
                 lambda: UnitaryDemand(DAY, 1.0, pd.NaT, {}),
                 lambda: UnitaryDemand(DAY, 1.0, DAY, {"when": pd.NaT})):
        with pytest.raises(ValueError, match=r"^null where every row needs a date$"):
            call()
    # A pandas Timestamp is a date like any datetime.
    assert p.execute_table({"x": [1.0], "date": [pd.Timestamp(DAY)]}, start_date=DAY, quantity=1).tolist() == [1.0]


EXITS = [(KeyboardInterrupt, ()), (SystemExit, (3,)), (GeneratorExit, ())]


@pytest.mark.parametrize("exc, args", EXITS)
def test_exits_from_a_cell_or_a_stream_pass_through_unchanged(exc, args):
    class Cell:
        def __float__(self):
            raise exc(*args)

    with pytest.raises(exc) as e:
        quantity_program().execute_table({"x": [1.0, 2.0], "quantity": [1.0, Cell()]}, date=DAY, start_date=DAY)
    assert type(e.value) is exc and e.value.args == args
    schema = pa.schema([("x", pa.float64())])

    def batches():
        yield pa.record_batch([pa.array([1.0])], schema=schema)
        raise exc(*args)

    with pytest.raises(exc) as e:
        quantity_program().execute_table(pa.RecordBatchReader.from_batches(schema, batches()), date=DAY,
                                         start_date=DAY, quantity=1)
    assert type(e.value) is exc and e.value.args == args
    # Errors still name the column and row, or the stream.
    with pytest.raises(ValueError, match=r"^table: the Arrow stream failed: .*boom"):
        def failing():
            yield pa.record_batch([pa.array([1.0])], schema=schema)
            raise ValueError("boom")
        quantity_program().execute_table(pa.RecordBatchReader.from_batches(schema, failing()), date=DAY,
                                         start_date=DAY, quantity=1)


def test_sys_exit_in_a_cell_exits_with_its_status():
    r = child("""
        import datetime, sys
        from _lowlevel import Program
        class Cell:
            def __float__(self):
                sys.exit(3)
        p = Program()
        p.add_constant_procedure(1, 1.0)
        day = datetime.datetime(2024, 1, 1)
        p.execute_table({"quantity": [1.0, Cell()]}, date=day, start_date=day)
        """)
    assert (r.returncode, r.stderr) == (3, "")


def test_an_exit_handler_still_reads_streams():
    # Handlers registered before the module's own run after it, on the
    # thread that exits: the streams they read are read as ever.
    r = child("""
        import atexit, datetime
        import pandas  # imported by pyarrow on first use otherwise, which is too late at exit
        import pyarrow as pa
        def price_at_exit():
            from _lowlevel import Program
            p = Program()
            p.add_getattr_procedure(1, "x")
            day = datetime.datetime(2024, 1, 1)
            schema = pa.schema([("x", pa.float64())])
            reader = pa.RecordBatchReader.from_batches(schema, iter([pa.record_batch([pa.array([2.0])], schema=schema)]))
            print(p.execute_table(reader, date=day, start_date=day, quantity=1).tolist())
        atexit.register(price_at_exit)
        import _lowlevel
        """, timeout=30)
    assert (r.returncode, r.stdout) == (0, "[2.0]\n"), r.stderr
