"""Price tables on real clusters started on 127.0.0.1: a Spark standalone
master and worker (executors in processes of their own), and a Dask
LocalCluster of worker processes. Each answer must equal, bit for bit,
what execute_table gives in this process.
"""

from __future__ import annotations

import datetime as dt
import importlib.util
import os
import pickle
import sys
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")
np = pytest.importorskip("numpy")

import vaskel  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "examples"))

import local_cluster  # noqa: E402

ROWS = 200_000

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("VASKEL_SANITIZED")), reason="executors would need the sanitizer runtimes preloaded"
)


def hotel_program():
    spec = importlib.util.spec_from_file_location("price_table", ROOT / "examples" / "price_table.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.build_program()


def hotel_table(n: int, seed: int = 7):
    """Booking requests as columns, some of them unpriceable (unknown room,
    too many guests, missing number of nights, check-in out of the year)."""
    rng = np.random.default_rng(seed)
    first = np.datetime64("2024-01-01T00:00:00", "us")
    date = first + rng.integers(0, 370, n).astype("timedelta64[D]")
    rooms = np.array(["single", "double", "family", "suite", "dormitory"])
    nights = rng.choice([1, 2, 3, 5, 7, 14, 30], n)
    nights_mask = rng.random(n) < 0.02
    return pa.table(
        {
            "row": pa.array(np.arange(n)),
            "date": pa.array(date),
            "start_date": pa.array(date),
            "quantity": pa.array(rng.integers(1, 6, n).astype("float64")),
            "room": pa.array(rooms[rng.integers(0, len(rooms), n)]),
            "nights": pa.array(nights, mask=nights_mask),
        }
    )


def same_prices(got, expected) -> None:
    got = pa.chunked_array(got) if not isinstance(got, pa.ChunkedArray) else got
    got = got.combine_chunks()
    expected = pa.array(expected)
    assert got.type == pa.float64() and len(got) == len(expected)
    assert got.is_null().equals(expected.is_null())
    g = got.fill_null(0.0).to_numpy(zero_copy_only=False)
    e = expected.fill_null(0.0).to_numpy(zero_copy_only=False)
    assert g.view(np.uint64).tolist() == e.view(np.uint64).tolist()


@pytest.fixture(scope="module")
def program():
    return hotel_program()


@pytest.fixture(scope="module")
def table():
    return hotel_table(ROWS)


def test_price_batches_appends_a_column(program, table):
    batches = table.to_batches(max_chunksize=30_000)
    out = list(vaskel.price_batches(program, batches, column="total"))
    assert [b.num_rows for b in out] == [b.num_rows for b in batches]
    assert out[0].schema.names == table.schema.names + ["total"]
    assert out[0].schema.field("total").nullable
    same_prices(pa.chunked_array([b.column("total") for b in out]), program.execute_table(table))
    with pytest.raises(ValueError, match="already has a column named 'room'"):
        next(vaskel.price_batches(program, batches, column="room"))
    with pytest.raises(TypeError, match="unexpected keyword argument 'dates'"):
        next(vaskel.price_batches(program, batches, dates="date"))


def test_shipped_program_loads_once_per_process(program):
    from vaskel._travel import ShippedProgram

    data = pickle.dumps(ShippedProgram(program))
    first, second = pickle.loads(data), pickle.loads(data)
    assert first.get() is second.get()
    assert first.get().to_bytes() == program.to_bytes()


def test_a_shipped_program_whose_digest_lies_is_refused(program):
    # Loaded programs are kept by digest: a task whose digest is not that of
    # its bytes would poison the cache for the tasks after it.
    from vaskel._travel import ShippedProgram, _arrive

    other = program.copy()
    other.add_constant_procedure(10_000, 1.0)
    digest, data = ShippedProgram(program).__reduce__()[1]
    forged = pickle.dumps(ShippedProgram(other)).replace(ShippedProgram(other).__reduce__()[1][0], digest)
    with pytest.raises(ValueError, match="^a shipped program's bytes do not match their digest$"):
        pickle.loads(forged)
    with pytest.raises(ValueError, match="digest"):
        _arrive(digest, bytearray(data))
    assert pickle.loads(pickle.dumps(ShippedProgram(program))).get().to_bytes() == program.to_bytes()


def test_spark_standalone_prices_like_one_process(program, table):
    pytest.importorskip("pyspark")
    import vaskel.spark

    expected = program.execute_table(table)
    with local_cluster.spark_standalone(cores=2) as url:
        spark = local_cluster.spark_session(url, "vaskel-test")
        try:
            df = spark.createDataFrame(table).repartition(4)
            priced = vaskel.spark.price(df, program)
            assert priced.columns == table.schema.names + ["price"]
            got = priced.toArrow().sort_by("row")
            same_prices(got.column("price"), expected)
            with pytest.raises(ValueError, match="already has a column named 'room'"):
                vaskel.spark.price(df, program, column="room")
            # The columns are checked on the driver, before any task runs,
            # with execute_table's messages: names, types, time zones.
            with pytest.raises(TypeError, match="column 'room': unsupported Arrow type u for a date column"):
                vaskel.spark.price(df, program, date="room")
            with pytest.raises(ValueError, match="attribute 'nights', which no column provides"):
                vaskel.spark.price(df.drop("nights"), program, check="raise")
            with pytest.warns(vaskel.InputWarning, match="attribute 'nights', which no column provides"):
                vaskel.spark.price(df.drop("nights"), program)
            zoned = df.withColumn("date", df["date"].cast("timestamp"))
            vaskel.spark.price(zoned, program, check="raise")  # a UTC session: accepted
            spark.conf.set("spark.sql.session.timeZone", "Europe/Paris")
            with pytest.raises(ValueError, match="column 'date': timestamps with time zone 'Europe/Paris'"):
                vaskel.spark.price(zoned, program)
        finally:
            spark.stop()


def test_dask_processes_price_like_one_process(program, table):
    pytest.importorskip("distributed")
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd

    import vaskel.dask

    expected = program.execute_table(table)
    pdf = table.to_pandas(types_mapper=pd.ArrowDtype)
    with local_cluster.dask_processes(workers=2) as client:
        ddf = dd.from_pandas(pdf, npartitions=8)
        priced = vaskel.dask.price(ddf, program).compute()
        assert list(priced.columns) == table.schema.names + ["price"]
        assert priced["price"].dtype == pd.ArrowDtype(pa.float64())
        # The partitions were priced in two worker processes.
        assert len(client.scheduler_info()["workers"]) == 2
        # The columns are checked before any task runs, with execute_table's messages.
        with pytest.raises(ValueError, match="attribute 'nights', which no column provides"):
            vaskel.dask.price(ddf.drop(columns="nights"), program, check="raise")
        with pytest.raises(ValueError, match="column 'date': timestamps with time zone 'Europe/Paris'"):
            vaskel.dask.price(ddf.assign(date=ddf["date"].dt.tz_localize("Europe/Paris")), program)
    got = pa.Table.from_pandas(priced.sort_values("row"), preserve_index=False)
    same_prices(got.column("price"), expected)
