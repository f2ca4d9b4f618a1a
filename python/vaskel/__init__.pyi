# The names of the extension module, under the package's name.
from _lowlevel import Explanation as Explanation
from _lowlevel import ExternalObject as ExternalObject
from _lowlevel import MatrixFinding as MatrixFinding
from _lowlevel import MatrixProcedure as MatrixProcedure
from _lowlevel import MatrixRow as MatrixRow
from _lowlevel import NullDemand as NullDemand
from _lowlevel import PriceColumn as PriceColumn
from _lowlevel import Program as Program
from _lowlevel import Step as Step
from _lowlevel import UnitaryDemand as UnitaryDemand
from _lowlevel import float_round as float_round
from _lowlevel import InputWarning as InputWarning
from _lowlevel import ProgramFinding as ProgramFinding
from _lowlevel import ProgramInputs as ProgramInputs
from collections.abc import Iterable, Iterator

from ._compare import Coverage as Coverage
from ._compare import PriceComparison as PriceComparison
from ._compare import compare as compare
from typing import Any


def price_batches(
    program: Program, batches: Iterable[Any], *, column: str = "price", **columns: Any
) -> Iterator[Any]: ...

__version__: str
__all__: list[str]
