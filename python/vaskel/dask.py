"""Price tables on Dask: ``vaskel.dask.price(ddf, program)``.

Needs dask[dataframe] (``pip install vaskel[dask]``) and the vaskel package
installed on every worker.
"""

from __future__ import annotations

from typing import Any

from _lowlevel import Program

from ._batches import check_on_driver
from ._travel import ShippedProgram


def price(ddf: Any, program: Program, column: str = "price", **columns: Any) -> Any:
    """A Dask DataFrame: ``ddf`` with a ``double[pyarrow]`` column ``column``
    appended, null (``pd.NA``) where the program leaves the price undefined.

    The keyword arguments are those of ``Program.execute_table``
    (``check`` included). Each partition is priced where it lives; the
    program travels inside the task as its bytes and each worker process
    loads it once.

    What it accepts is what ``execute_table`` accepts of a pandas DataFrame
    of the partition's dtypes, and it is checked here, before any task runs,
    on the DataFrame's ``_meta`` (its empty partition), with
    ``execute_table``'s own messages: the columns named, their dtypes (a
    datetime with a time zone other than UTC is refused: convert it with
    ``.dt.tz_convert('UTC')``), and the attributes the program reads (see
    ``check``). Columns of Python objects are checked cell by cell in the
    tasks only.
    """
    import pandas as pd
    import pyarrow as pa

    if column in ddf.columns:
        raise ValueError(f"the DataFrame already has a column named {column!r}")
    columns = check_on_driver(program, ddf._meta, columns)
    meta = ddf._meta.assign(**{column: pd.Series([], dtype=pd.ArrowDtype(pa.float64()))})
    return ddf.map_partitions(_price_partition, ShippedProgram(program), column, columns, meta=meta)


def _price_partition(pdf: Any, shipped: ShippedProgram, column: str, columns: dict[str, Any]) -> Any:
    import pandas as pd
    import pyarrow as pa

    prices = shipped.get().execute_table(pdf, **columns)
    return pdf.assign(**{column: pd.Series(pd.arrays.ArrowExtensionArray(pa.array(prices)), index=pdf.index)})
