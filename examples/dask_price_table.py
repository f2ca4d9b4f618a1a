"""The hotel's price table on a Dask cluster.

Starts a LocalCluster of two worker processes on 127.0.0.1, prices the
booking requests of examples/price_table.py with ``vaskel.dask.price``,
checks every answer against ``execute_table`` in this process, prints a
sample and the throughput of both, and stops the cluster.

    python examples/dask_price_table.py [rows]

On a real cluster, install the vaskel package on every worker.
"""

from __future__ import annotations

import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import local_cluster  # noqa: E402
import price_table  # noqa: E402

import vaskel.dask  # noqa: E402


def main() -> None:
    import dask.dataframe as dd
    import pandas as pd

    # from_pandas ships the frame inside the graph: fine for an example.
    warnings.filterwarnings("ignore", message="Sending large graph")
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    program = price_table.build_program()
    table = price_table.make_table(rows)

    t0 = time.perf_counter()
    expected = program.execute_table(table)
    local = time.perf_counter() - t0

    frame = table.to_pandas(types_mapper=pd.ArrowDtype)
    with local_cluster.dask_processes(workers=2):
        ddf = dd.from_pandas(frame, npartitions=8).persist()
        t0 = time.perf_counter()
        priced = vaskel.dask.price(ddf, program).compute()
        remote = time.perf_counter() - t0

    got = priced["price"].tolist()
    want = [None if x is None else x for x in expected.tolist()]
    assert [None if pd.isna(x) else x for x in got] == want, "the cluster's answers differ from execute_table's"
    print(priced.head(8).to_string())
    print(f"{rows:,} rows, {expected.null_count:,} unpriced; every answer equals execute_table's")
    print(f"Dask (2 worker processes): {rows / remote / 1e6:.2f} M rows/s end to end")
    print(f"execute_table in this process: {rows / local / 1e6:.2f} M rows/s")


if __name__ == "__main__":
    main()
