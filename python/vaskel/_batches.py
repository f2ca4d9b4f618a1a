"""Pricing Arrow record batches one after the other."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

from _lowlevel import Program


TABLE_OPTIONS = frozenset({"date", "quantity", "start_date", "attrs", "check"})


def check_table_options(columns: dict[str, Any]) -> None:
    """Refuse, before any work is sent out, keywords execute_table does not take."""
    unknown = set(columns) - TABLE_OPTIONS
    if unknown:
        raise TypeError(f"unexpected keyword argument {sorted(unknown)[0]!r}")


def check_on_driver(program: Program, empty: Any, columns: dict[str, Any]) -> dict[str, Any]:
    """Check the columns a cluster will hand its tasks before any task runs,
    and answer the keyword arguments for the tasks.

    ``empty`` is a table of no rows with the columns (names and Arrow
    types) the tasks will get: pricing it refuses and warns exactly as
    ``execute_table`` does on each partition (a missing column, a type or a
    time zone it does not read, an attribute no column provides, a column
    that can never match). The tasks then skip the column check, which would
    only repeat the driver's warnings in the workers' logs; with
    check="raise" they still refuse rows without a quantity.
    """
    check_table_options(columns)
    program.execute_table(empty, **columns)
    return {**columns, "check": "raise" if columns.get("check") == "raise" else "ignore"}


def price_batches(
    program: Program, batches: Iterable[Any], *, column: str = "price", **columns: Any
) -> Iterator[Any]:
    """Yield each Arrow record batch (or table) with a float64 price column
    appended, null where the program leaves the price undefined.

    The keyword arguments other than ``column`` are those of
    ``Program.execute_table`` (``date``, ``quantity``, ``start_date``,
    ``attrs``, ``check``). Fits as the function of Spark's ``mapInArrow``, Ray's
    ``map_batches`` (``batch_format="pyarrow"``) and Dask's
    ``map_partitions`` over Arrow data. Needs pyarrow.
    """
    import pyarrow as pa

    check_table_options(columns)
    field = pa.field(column, pa.float64(), nullable=True)
    for batch in batches:
        if column in batch.schema.names:
            raise ValueError(f"the batch already has a column named {column!r}")
        prices = program.execute_table(batch, **columns)
        yield batch.append_column(field, pa.array(prices))
