"""Price tables on Spark: ``vaskel.spark.price(df, program)``.

Needs pyspark (``pip install vaskel[spark]``) and the vaskel package
installed on every executor.
"""

from __future__ import annotations

from typing import Any

from _lowlevel import Program

from ._batches import check_table_options, price_batches
from ._travel import ShippedProgram


def price(df: Any, program: Program, column: str = "price", **columns: Any) -> Any:
    """A Spark DataFrame: ``df`` with a double column ``column`` appended,
    null where the program leaves the price undefined.

    The keyword arguments are those of ``Program.execute_table``. Rows are
    priced on the executors with ``mapInArrow``; the program travels inside
    the task closure as its bytes and each executor process loads it once.
    Spark hands TimestampType columns over as UTC instants, which
    ``execute_table`` takes as naive UTC datetimes; TimestampNTZType columns
    are naive already.
    """
    from pyspark.sql.types import DoubleType, StructField, StructType

    if column in df.columns:
        raise ValueError(f"the DataFrame already has a column named {column!r}")
    shipped = ShippedProgram(program)
    check_table_options(columns)
    schema = StructType(list(df.schema.fields) + [StructField(column, DoubleType(), True)])

    def price_partition(batches):
        return price_batches(shipped.get(), batches, column=column, **columns)

    return df.mapInArrow(price_partition, schema)

