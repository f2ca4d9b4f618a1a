"""Previews of a price change: ``compare`` and what ``Program.coverage`` answers.

The extension prices the table (both programs in one pass over it, on its
worker pool) and hands back plain buffers; the classes here wrap them.
pyarrow is imported only when a comparison is read as Arrow, so that a
caller who wants the summary or a count needs nothing beyond vaskel.
"""

from __future__ import annotations

from typing import Any

import _lowlevel

_STATUSES = ("changed", "newly-priced", "newly-unpriced")


class Coverage:
    """What each matrix row of a program prices over a table.

    ``priced`` and ``unpriced`` count the table's rows; ``hits(procedure)``
    has one count per row of that matrix procedure: the priced rows whose
    answer that row gave (the last matrix row chosen on the path of the
    answer, in the order ``explain`` lists steps; a row chosen inside a
    branch later backtracked from does not count).
    """

    __slots__ = ("priced", "unpriced", "_hits")

    def __init__(self, priced: int, unpriced: int, hits: dict[int, bytes]) -> None:
        self.priced = priced
        self.unpriced = unpriced
        self._hits = hits

    def hits(self, procedure: int) -> memoryview:
        """One int64 count per row of the matrix `procedure` (a read-only
        memoryview: numpy.asarray and pyarrow.array take it as it is).
        KeyError when the program has no matrix procedure at that index."""
        data = self._hits.get(procedure)
        if data is None:
            raise KeyError(f"the program has no matrix procedure {procedure!r}")
        return memoryview(data).cast("q")

    def __repr__(self) -> str:
        return f"<Coverage priced={self.priced} unpriced={self.unpriced} matrices={len(self._hits)}>"


def _coverage(priced: int, unpriced: int, hits: dict[int, bytes]) -> Coverage:
    return Coverage(priced, unpriced, hits)


class PriceComparison:
    """The rows of a table that two programs price differently.

    An Arrow table (``__arrow_c_stream__``: ``pyarrow.table(cmp)``,
    ``polars.DataFrame(cmp)``, DuckDB read it) of one row per table row whose
    answer differs, in table order, with the columns ``row``, ``old``,
    ``new``, ``delta``, ``status`` ("changed", "newly-priced",
    "newly-unpriced"), ``old_matrix``, ``old_row``, ``new_matrix`` and
    ``new_row`` (the matrix procedure and row that priced each side, null
    where none did). ``len()`` is its number of rows; ``summary()`` counts
    the whole table; ``explain(i)`` explains table row i under both programs.
    """

    __slots__ = ("_length", "_columns", "_summary", "_baseline", "_candidate", "_table", "_options", "_arrow")

    def __init__(self, length: int, columns: dict[str, bytes], summary: dict[str, Any], baseline: Any,
                 candidate: Any, table: Any, options: dict[str, Any]) -> None:
        self._length = length
        self._columns = columns
        self._summary = summary
        self._baseline = baseline
        self._candidate = candidate
        self._table = table
        self._options = options
        self._arrow: Any = None

    def __len__(self) -> int:
        return self._length

    def summary(self) -> dict[str, Any]:
        """A dict: "rows", "unchanged", "changed", "newly_priced",
        "newly_unpriced", "still_unpriced" (numbers of table rows),
        "delta_total" (the sum of the changed rows' deltas) and "delta_min",
        "delta_median", "delta_max" (None when no row changed)."""
        return dict(self._summary)

    def explain(self, i: int) -> tuple[Any, Any]:
        """The pair of Explanations of table row `i` (an index into the
        table compared, not into this comparison) under the baseline and the
        candidate. A table read as a stream cannot be read again."""
        old = self._baseline.explain_table(self._table, [i], **self._options)[0]
        new = self._candidate.explain_table(self._table, [i], **self._options)[0]
        return old, new

    def to_arrow(self) -> Any:
        """The comparison as a pyarrow Table."""
        if self._arrow is None:
            self._arrow = self._build()
        return self._arrow

    def __arrow_c_stream__(self, requested_schema: object = None) -> object:
        return self.to_arrow().__arrow_c_stream__(requested_schema)

    def _build(self) -> Any:
        import pyarrow as pa

        n = self._length
        c = self._columns

        def column(kind: Any, data: str, valid: str | None = None) -> Any:
            bits = pa.py_buffer(c[valid]) if valid is not None else None
            return pa.Array.from_buffers(kind, n, [bits, pa.py_buffer(c[data])])

        status = pa.array(_STATUSES, pa.string()).take(column(pa.int8(), "status"))
        return pa.table({
            "row": column(pa.int64(), "row"),
            "old": column(pa.float64(), "old", "old_valid"),
            "new": column(pa.float64(), "new", "new_valid"),
            "delta": column(pa.float64(), "delta", "delta_valid"),
            "status": status,
            "old_matrix": column(pa.int64(), "old_matrix", "old_matrix_valid"),
            "old_row": column(pa.int64(), "old_row", "old_matrix_valid"),
            "new_matrix": column(pa.int64(), "new_matrix", "new_matrix_valid"),
            "new_row": column(pa.int64(), "new_row", "new_matrix_valid"),
        })

    def __repr__(self) -> str:
        s = self._summary
        return (f"<PriceComparison rows={s['rows']} changed={s['changed']} newly_priced={s['newly_priced']} "
                f"newly_unpriced={s['newly_unpriced']}>")


def compare(baseline: Any, candidate: Any, table: Any, /, *, date: Any = "date", quantity: Any = "quantity",
            start_date: Any = "start_date", attrs: Any = None) -> PriceComparison:
    """Preview a price change: price every row of `table` with both programs
    (one pass over the table, read as ``execute_table`` reads it, with the
    same refusals) and answer a `PriceComparison` of the rows whose answer
    differs. Two answers are the same when both are undefined or both are
    the same float (NaN equal to NaN)."""
    length, columns, summary = _lowlevel._compare_tables(baseline, candidate, table, date, quantity, start_date,
                                                          attrs)
    options = {"date": date, "quantity": quantity, "start_date": start_date, "attrs": attrs}
    return PriceComparison(length, columns, summary, baseline, candidate, table, options)
