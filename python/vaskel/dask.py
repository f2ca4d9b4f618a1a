"""Price tables on Dask: ``vaskel.dask.price(ddf, program)``.

Needs dask[dataframe] (``pip install vaskel[dask]``) and the vaskel package
installed on every worker.
"""

from __future__ import annotations

from typing import Any

from _lowlevel import Program

from ._batches import check_table_options
from ._travel import ShippedProgram


def price(ddf: Any, program: Program, column: str = "price", **columns: Any) -> Any:
    """A Dask DataFrame: ``ddf`` with a ``double[pyarrow]`` column ``column``
    appended, null (``pd.NA``) where the program leaves the price undefined.

    The keyword arguments are those of ``Program.execute_table``. Each
    partition is priced where it lives; the program travels inside the task
    as its bytes and each worker process loads it once.
    """
    import pandas as pd
    import pyarrow as pa

    if column in ddf.columns:
        raise ValueError(f"the DataFrame already has a column named {column!r}")
    check_table_options(columns)
    meta = ddf._meta.assign(**{column: pd.Series([], dtype=pd.ArrowDtype(pa.float64()))})
    return ddf.map_partitions(_price_partition, ShippedProgram(program), column, columns, meta=meta)


def _price_partition(pdf: Any, shipped: ShippedProgram, column: str, columns: dict[str, Any]) -> Any:
    import pandas as pd
    import pyarrow as pa

    prices = shipped.get().execute_table(pdf, **columns)
    return pdf.assign(**{column: pd.Series(pd.arrays.ArrowExtensionArray(pa.array(prices)), index=pdf.index)})
