"""PriceColumn's slices and its conversions to numpy, pandas and polars."""

import datetime
import gc
import itertools
import math
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import vaskel
from _lowlevel import Program

DAY = datetime.datetime(2024, 1, 1)


def price_column(values):
    """The column execute_table gives for these prices (None: undefined)."""
    p = Program()
    p.add_getattr_procedure(1, "x")
    return p.execute_table({"x": pa.array(values, pa.float64())}, date=DAY, quantity=1, start_date=DAY)


# 21 rows (the bitmap's last byte partly used), nulls at both ends, across
# byte boundaries and in a run; a -0.0 whose sign must survive.
ROWS = [None, 1.5, 2.0, -0.0, None, None, 6.0, 7.0, None, 9.0, 10.0, 11.0, 12.0, None, 14.0, 15.0, 16.0,
        None, None, 19.0, None]


@pytest.fixture
def column():
    return price_column(ROWS)


def rows_of(col):
    """The rows as the column reads them, -0.0 told from 0.0."""
    return [None if v is None else (v, math.copysign(1, v)) for v in col.tolist()]


def check_column(col, expected):
    """Every view of `col` says `expected`: its rows, null count, Arrow array and buffer."""
    assert type(col) is vaskel.PriceColumn and len(col) == len(expected)
    assert rows_of(col) == [None if v is None else (v, math.copysign(1, v)) for v in expected]
    assert col.null_count == expected.count(None)
    arrow = pa.array(col)
    assert arrow.to_pylist() == expected and arrow.null_count == col.null_count
    values = np.asarray(col)
    assert [bool(b) for b in np.isnan(values)] == [v is None for v in expected]


BOUNDS = [None, 0, 1, 7, 8, 9, 20, 21, 40, -1, -8, -9, -21, -40]
STEPS = [None, 1, 2, 3, 8, 9, 25, -1, -2, -3, -8, -25]


def test_slices_select_what_list_slices_select(column):
    for start, stop, step in itertools.product(BOUNDS, BOUNDS, STEPS):
        s = slice(start, stop, step)
        check_column(column[s], ROWS[s])


def test_runs_from_every_bit_of_the_bitmap(column):
    # A step of 1 copies the bitmap a byte at a time, shifted: every start
    # and end position within the bytes.
    for start in range(len(ROWS) + 1):
        for stop in range(start, len(ROWS) + 1):
            check_column(column[start:stop], ROWS[start:stop])


def test_slices_of_slices_and_of_empty_columns(column):
    check_column(column[3:][::-2][1:5], ROWS[3:][::-2][1:5])
    empty = price_column([])
    check_column(empty[:], [])
    check_column(empty[::-1], [])
    check_column(column[5:5], [])


def test_slices_are_columns_of_their_own(column):
    part = column[2:10]
    assert part is not column and part.to_numpy().base is not column
    del column
    gc.collect()
    check_column(part, ROWS[2:10])
    assert pa.array(part[::3]).to_pylist() == ROWS[2:10][::3]


def test_indexes_and_bad_keys(column):
    assert column[1] == 1.5 and column[-2] == 19.0 and column[-1] is None and column[np.int64(9)] == 9.0
    for bad in (21, -22, 2**70):
        with pytest.raises(IndexError):
            column[bad]
    with pytest.raises(ValueError, match="slice step cannot be zero"):
        column[::0]
    with pytest.raises(TypeError, match="PriceColumn indices must be integers or slices, not str"):
        column["a"]
    with pytest.raises(TypeError):
        column[1.0]


def test_to_numpy_is_a_read_only_view_that_keeps_the_column(column):
    a = column.to_numpy()
    assert a.dtype == np.float64 and a.shape == (len(ROWS),) and not a.flags.writeable
    assert np.shares_memory(a, np.asarray(column))
    assert [None if math.isnan(v) else v for v in a.tolist()] == ROWS
    with pytest.raises(ValueError):
        a[0] = 1.0
    expected = np.asarray(column).copy()
    del column
    gc.collect()
    assert np.array_equal(a, expected, equal_nan=True)
    assert price_column([]).to_numpy().shape == (0,)


def test_to_pandas_is_an_arrow_backed_series_with_nulls(column):
    s = column.to_pandas()
    assert isinstance(s, pd.Series) and s.dtype == pd.ArrowDtype(pa.float64())
    assert s.isna().tolist() == [v is None for v in ROWS]
    assert [None if v is pd.NA else v for v in s.tolist()] == ROWS
    # The values are the column's buffer, not a copy.
    (chunk,) = pa.chunked_array(s.array.__arrow_array__()).chunks
    assert chunk.buffers()[1].address == np.asarray(column).ctypes.data
    del column
    gc.collect()
    assert s.sum() == sum(v for v in ROWS if v is not None)
    assert len(price_column([]).to_pandas()) == 0


def test_to_polars_is_a_float_series_with_nulls(column):
    s = column.to_polars()
    assert isinstance(s, pl.Series) and s.dtype == pl.Float64 and len(s) == len(ROWS)
    assert s.to_list() == ROWS and s.null_count() == ROWS.count(None)
    assert s.is_nan().sum() == 0  # undefined is null, not NaN
    assert column[::-1].to_polars().to_list() == ROWS[::-1]
    assert len(price_column([]).to_polars()) == 0


def test_libraries_are_imported_when_a_conversion_needs_them():
    # None in sys.modules makes an import fail, as a missing package does.
    script = textwrap.dedent("""
        import sys, datetime
        import vaskel
        libraries = ("numpy", "pandas", "pyarrow", "polars")
        assert not [m for m in libraries if m in sys.modules], sys.modules.keys()
        p = vaskel.Program()
        p.add_constant_procedure(1, 2.5)
        day = datetime.datetime(2024, 1, 1)
        col = p.execute_table({"x": [1, 2]}, date=day, quantity=1, start_date=day)
        assert col[::-1].tolist() == [2.5, 2.5]
        for blocked, method in [("numpy", "to_numpy"), ("pandas", "to_pandas"), ("pyarrow", "to_pandas"),
                                ("polars", "to_polars")]:
            saved = sys.modules.get(blocked)
            sys.modules[blocked] = None
            try:
                getattr(col, method)()
            except ImportError as e:
                assert str(e) == (f"PriceColumn.{method}() needs {blocked}, which is not installed "
                                  f"(pip install {blocked})"), e
                assert isinstance(e.__cause__, ImportError)
            else:
                raise AssertionError(method + " without " + blocked)
            if saved is None:
                del sys.modules[blocked]
            else:
                sys.modules[blocked] = saved
        assert col.to_polars().to_list() == [2.5, 2.5]
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
