"""Price tables on Spark: ``vaskel.spark.price(df, program)``.

Needs pyspark (``pip install vaskel[spark]``) and the vaskel package
installed on every executor.
"""

from __future__ import annotations

from typing import Any

from _lowlevel import Program

from ._batches import check_on_driver, price_batches
from ._travel import ShippedProgram


def price(df: Any, program: Program, column: str = "price", **columns: Any) -> Any:
    """A Spark DataFrame: ``df`` with a double column ``column`` appended,
    null where the program leaves the price undefined.

    The keyword arguments are those of ``Program.execute_table``
    (``check`` included). Rows are priced on the executors with
    ``mapInArrow``; the program travels inside the task closure as its bytes
    and each executor process loads it once.

    What it accepts is what ``execute_table`` accepts of the Arrow columns
    Spark hands the executors, and it is checked here, on the driver, before
    any task runs, with ``execute_table``'s own messages: the columns named,
    their types, and the attributes the program reads (see ``check``).
    Numbers, decimals, strings, booleans, DateType and TimestampNTZType
    columns are read as they are. Spark hands a TimestampType column over in
    the session time zone (``spark.sql.session.timeZone``): accepted when that
    zone is UTC, refused otherwise (set the session time zone to UTC, or cast
    the column to TimestampNTZType). Arrays, maps and structs other than
    references are refused only where the program reads them.
    """
    from pyspark.sql.pandas.types import to_arrow_schema
    from pyspark.sql.types import DoubleType, StructField, StructType

    if column in df.columns:
        raise ValueError(f"the DataFrame already has a column named {column!r}")
    shipped = ShippedProgram(program)
    zone = df.sparkSession.conf.get("spark.sql.session.timeZone")
    columns = check_on_driver(program, to_arrow_schema(df.schema, timezone=zone).empty_table(), columns)
    schema = StructType(list(df.schema.fields) + [StructField(column, DoubleType(), True)])

    def price_partition(batches):
        return price_batches(shipped.get(), batches, column=column, **columns)

    return df.mapInArrow(price_partition, schema)

