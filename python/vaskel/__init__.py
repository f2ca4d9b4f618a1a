"""vaskel: a fast pricing engine.

Build a pricing program with ``Program``, then price one demand with
``Program.execute`` or a whole batch, in parallel, with
``Program.execute_many``.  Programs, demands, matrices and external objects
can be pickled and copied; ``Program.to_bytes`` and ``Program.from_bytes``
save and load a program in a compact binary form.

The classes live in the extension module ``_lowlevel``; this package is the
name they report as their module, so pickle finds them here.
"""

from __future__ import annotations

from importlib import metadata as _metadata

import _lowlevel

# Everything the extension module exports, whatever its version adds, then
# the classes it keeps beyond its seven public names (PriceColumn,
# Explanation, Step, MatrixFinding, ProgramInputs, ProgramFinding): their
# instances come from its methods; and InputWarning, which execute_table warns with.
_more = getattr(_lowlevel, "_classes", {})
for _name in _lowlevel.__all__:
    globals()[_name] = getattr(_lowlevel, _name)
globals().update(_more)

try:
    __version__: str = _metadata.version("vaskel")
except _metadata.PackageNotFoundError:  # imported from a source tree, not installed
    __version__ = "0+unknown"

from ._batches import price_batches  # noqa: E402
from ._compare import Coverage, PriceComparison, compare  # noqa: E402

# Helpers written in Python join __all__ here; optional integrations with
# other engines are submodules (vaskel.spark, vaskel.dask) that import their
# engine only when used.
__all__ = [*_lowlevel.__all__, *_more, "price_batches", "compare", "PriceComparison", "Coverage"]

del _name, _more
