"""execute_table over a stream of many batches, which it prices while it
reads: the answers are those of the same rows in one batch, wherever the
batches are cut, and a refusal anywhere in the stream is the one a table
read whole gives (a bad batch before a refused column or argument, those
before a null where every row needs a value, those before a bad cell, the
first in row order), with nothing returned.

The tables are large enough that rows are priced before the stream ends.
"""

import datetime
import gc

import numpy as np
import pyarrow as pa
import pytest

from _lowlevel import MatrixProcedure, MatrixRow, Program

D = datetime.datetime
DAY = D(2024, 1, 1)
UNDEF = object()
ROWS = 40_003  # a few waves of rows, and not a whole number of bytes of bits
REFERENCE = pa.struct([("name", pa.string()), ("id", pa.uint64())])


def program():
    """Price = n * m + 10; undefined where n or m is missing."""
    p = Program()
    p.add_getattr_procedure(1, "n")
    p.add_getattr_procedure(2, "m")
    p.add_constant_procedure(3, 10.0)
    p.add_formula_procedure(4, "#1 * #3 + #2", [1, 3, 2])
    return p


def columns(first, count):
    """Rows [first, first + count) of the table, as arrays."""
    i = np.arange(first, first + count)
    days = (i % 400).astype("timedelta64[D]")
    return {
        "date": pa.array(np.datetime64("2024-01-01", "us") + days),
        "quantity": pa.array((i % 5 + 1).astype(np.float64)),
        "start_date": pa.array(np.full(count, np.datetime64("2024-01-01", "us"))),
        "n": pa.array(i, mask=i % 7 == 3),
        "m": pa.array(i * 0.25, mask=i % 11 == 5),
        "s": pa.array(np.array(["single", "double", "suite"])[i % 3]).dictionary_encode(),
        "r": pa.StructArray.from_arrays([pa.array(["channel"] * count, pa.string()),
                                         pa.array((i % 4).astype(np.uint64))], fields=list(REFERENCE)),
    }


WHOLE = pa.RecordBatch.from_pydict(columns(0, ROWS))


def cut(sizes):
    """The table's rows as batches of the given sizes, in order: slices of
    one batch, the first few with columns of their own."""
    batches, first = [], 0
    for k, size in enumerate(sizes):
        batches.append(pa.RecordBatch.from_pydict(columns(first, size)) if k < 3 else WHOLE.slice(first, size))
        first += size
    return batches


def uneven_sizes(seed):
    """Batch sizes that cover the table: small, large, empty, odd."""
    rng = np.random.default_rng(seed)
    sizes, total = [], 0
    while total < ROWS:
        size = int(min(ROWS - total, rng.choice([0, 1, 7, 255, 1000, 3001, 17000])))
        sizes.append(size)
        total += size
    return sizes


def reader(batches, fail_at=None):
    """A stream of the batches whose producer fails at batch `fail_at`."""
    def produce():
        for k, batch in enumerate(batches):
            if k == fail_at:
                raise RuntimeError("the producer gave up")
            yield batch
    return pa.RecordBatchReader.from_batches(batches[0].schema, produce())


def answers(column):
    return column.tolist(UNDEF), column.null_count


EXPECTED = answers(program().execute_table(WHOLE))


@pytest.mark.parametrize("sizes", [
    [ROWS],
    [3] * 1000 + [37] * ((ROWS - 3000) // 37) + [(ROWS - 3000) % 37],
    [999] * (ROWS // 999) + [ROWS % 999],
    [16384, 16385, ROWS - 32769],  # a few batches are read whole: no wave at all
    [1] * 15 + [8, ROWS - 23],  # the last batch read waits for the end: no wave either
    uneven_sizes(1),
    uneven_sizes(2),
])
def test_batches_anywhere_price_as_one(sizes):
    batches = cut(sizes)
    p = program()
    assert answers(p.execute_table(pa.Table.from_batches(batches))) == EXPECTED
    assert answers(p.execute_table(reader(batches))) == EXPECTED
    # A slice starts mid-batch: rows keep their places.
    sliced = pa.Table.from_batches(batches).slice(13)
    got, _ = answers(p.execute_table(sliced))
    assert got == EXPECTED[0][13:]


def bad_utf8_dictionary(count, bad_row):
    """Dictionary strings whose entry for `bad_row` is not UTF-8."""
    dictionary = pa.Array.from_buffers(pa.string(), 2, [None, pa.py_buffer(np.array([0, 1, 2], np.int32)),
                                                          pa.py_buffer(b"a\xff")])
    indices = np.zeros(count, np.int32)
    indices[bad_row] = 1
    return pa.DictionaryArray.from_arrays(pa.array(indices), dictionary)


def spoil(batches, k, name, array):
    """Batch k with its column `name` replaced by `array`."""
    batch = batches[k]
    i = batch.schema.get_field_index(name)
    batches[k] = batch.set_column(i, pa.field(name, array.type), array)


BATCH = 1000


def batches_with(spoilers):
    """The table as batches of BATCH rows, with some batches spoiled: each
    spoiler is (batch, column, row in the batch, what)."""
    batches = cut([BATCH] * (ROWS // BATCH) + [ROWS % BATCH])
    for k, name, row, what in spoilers:
        n = batches[k].num_rows
        if what == "utf8":
            spoil(batches, k, name, bad_utf8_dictionary(n, row))
        elif what == "null":
            values = batches[k].column(name)
            spoil(batches, k, name, pa.array(values.to_pylist()[:row] + [None] + values.to_pylist()[row + 1:],
                                             values.type))
    return batches


# (spoilers, where the producer fails, keyword arguments, exception, text of the message)
REFUSALS = [
    # A column the program does not read is checked when attrs names it.
    ([(2, "s", 5, "utf8"), (30, "s", 7, "utf8")], None, {"attrs": ["n", "m", "s"]}, ValueError,
     "column 's', row 2005: string is not valid UTF-8"),
    ([(30, "s", 7, "utf8"), (36, "s", 1, "utf8")], None, {"attrs": ["n", "m", "s"]}, ValueError,
     "column 's', row 30007: string is not valid UTF-8"),
    ([(2, "s", 5, "utf8"), (35, "date", 9, "null")], None, {}, ValueError,
     "column 'date', row 35009: null where every row needs a date"),
    ([(20, "start_date", 9, "null"), (35, "date", 9, "null")], None, {}, ValueError,
     "column 'date', row 35009: null where every row needs a date"),
    # A null quantity is NaN (which this program never tests), not a refusal.
    ([(38, "quantity", 0, "null")], None, {}, None, None),
    ([(2, "s", 5, "utf8"), (35, "date", 9, "null")], 37, {}, ValueError, "the Arrow stream failed"),
    ([], 37, {"attrs": ["n", "nope"]}, ValueError, "the Arrow stream failed"),
    ([], None, {"attrs": ["n", "nope"]}, ValueError, "column 'nope' not found in the table"),
    ([], 39, {"quantity": None}, ValueError, "the Arrow stream failed"),
    ([], None, {"quantity": None}, TypeError, "argument 'quantity'"),
    ([(1, "s", 0, "utf8")], None, {"attrs": {"n": "n", "m": "m"}}, None, None),  # the bad column is not read
    ([(1, "s", 0, "utf8")], None, {}, None, None),  # nor with attrs=None: the program never reads it
]


@pytest.mark.parametrize("spoilers,fail_at,kwargs,exc,text", REFUSALS)
def test_the_refusal_of_the_table_read_whole(spoilers, fail_at, kwargs, exc, text):
    p = program()
    batches = batches_with(spoilers)
    if exc is None:
        assert answers(p.execute_table(reader(batches, fail_at), **kwargs)) == EXPECTED
        return
    with pytest.raises(exc) as info:
        p.execute_table(reader(batches, fail_at), **kwargs)
    assert text in str(info.value)
    # Nothing is left behind: the program prices the next table, and is no
    # longer held (it can change).
    assert answers(p.execute_table(pa.Table.from_batches(batches_with([])))) == EXPECTED
    p.add_constant_procedure(5, 1.0)


def test_every_batch_goes_back_to_its_producer():
    # Whether the table priced or was refused midway, nothing the stream
    # handed over is kept once the call returns.
    p = program()
    pool = pa.default_memory_pool()
    sizes = [BATCH] * (ROWS // BATCH) + [ROWS % BATCH]
    p.execute_table(reader(cut(sizes)))
    gc.collect()
    before = pool.bytes_allocated()
    for fail_at in (None, 30):
        stream = reader(cut(sizes), fail_at)
        if fail_at is None:
            assert answers(p.execute_table(stream)) == EXPECTED
        else:
            with pytest.raises(ValueError, match="the Arrow stream failed"):
                p.execute_table(stream)
        del stream
        gc.collect()
        assert pool.bytes_allocated() == before


def test_batches_sharing_a_dictionary_or_slices_of_it():
    # Batches that hand over the same dictionary are decoded once; a slice
    # of the same buffers, or another dictionary, is a dictionary of its own.
    words = pa.array(["a", "b", "c", "d"])
    dictionaries = [words, words, words.slice(1), words.slice(0, 3), pa.array(["d", "c", "b", "a"]), words]
    prices = {"a": 1.0, "b": 2.0, "c": 3.0, "d": 4.0}
    rates = MatrixProcedure()
    for word, price in prices.items():
        row = MatrixRow()
        row.add_condition_attr_is("s", word)
        rates.add_row(row, price)
    p = Program()
    p.add_matrix_procedure(1, rates)
    batches, expected = [], []
    for k in range(24):  # enough batches that rows are priced while the stream is read
        dictionary = dictionaries[k % len(dictionaries)]
        indices = np.arange(k, k + 2000) % len(dictionary)
        batches.append(pa.RecordBatch.from_pydict({
            "date": pa.array(np.full(2000, np.datetime64("2024-01-01", "us"))),
            "quantity": pa.array(np.ones(2000)),
            "start_date": pa.array(np.full(2000, np.datetime64("2024-01-01", "us"))),
            "s": pa.DictionaryArray.from_arrays(pa.array(indices, pa.int32()), dictionary),
        }))
        expected += [prices[dictionary[int(i)].as_py()] for i in indices]
    assert p.execute_table(reader(batches)).tolist() == expected
    assert p.execute_table(pa.Table.from_batches(batches)).tolist() == expected
