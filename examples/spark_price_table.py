"""The hotel's price table on a Spark cluster.

Starts a standalone master and one worker on 127.0.0.1 (with the pyspark
package's bin/spark-class; Java 17 or newer), prices the booking requests of
examples/price_table.py with ``vaskel.spark.price``, checks every answer
against ``execute_table`` in this process, prints a sample and the
throughput of both, and stops the cluster.

    python examples/spark_price_table.py [rows]

On a real cluster, install the vaskel package on every executor and pass
your own SparkSession's DataFrame to ``vaskel.spark.price``.
"""

from __future__ import annotations

import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import local_cluster  # noqa: E402
import price_table  # noqa: E402

import vaskel.spark  # noqa: E402


def for_spark(table):
    """The table as Spark takes it: no unsigned integers (the channel's id
    becomes an int64), no dictionary encoding, and a row number to put the
    answers back in order."""
    import pyarrow as pa

    channel = pa.struct([("name", pa.string()), ("id", pa.int64())])
    return (
        table.set_column(table.schema.get_field_index("room"), "room", table.column("room").cast(pa.string()))
        .set_column(table.schema.get_field_index("channel"), "channel", table.column("channel").cast(channel))
        .append_column("row", pa.array(range(len(table)), pa.int64()))
    )


def main() -> None:
    warnings.filterwarnings("ignore", message="PySpark does not yet fully support pandas")
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    program = price_table.build_program()
    table = price_table.make_table(rows)

    t0 = time.perf_counter()
    expected = program.execute_table(table)
    local = time.perf_counter() - t0

    with local_cluster.spark_standalone(cores=2) as url:
        spark = local_cluster.spark_session(url, "vaskel-hotel")
        try:
            df = spark.createDataFrame(for_spark(table)).repartition(8).cache()
            df.count()
            t0 = time.perf_counter()
            priced = vaskel.spark.price(df, program).toArrow().sort_by("row")
            remote = time.perf_counter() - t0
        finally:
            spark.stop()

    got = priced.column("price").to_pylist()
    assert got == expected.tolist(), "the cluster's answers differ from execute_table's"
    print(priced.drop_columns(["row"]).slice(0, 8).to_pandas().to_string())
    print(f"{rows:,} rows, {expected.null_count:,} unpriced; every answer equals execute_table's")
    print(f"Spark (1 worker, 2 cores, in processes): {rows / remote / 1e6:.2f} M rows/s end to end")
    print(f"execute_table in this process:           {rows / local / 1e6:.2f} M rows/s")


if __name__ == "__main__":
    main()
