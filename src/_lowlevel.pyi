"""A runtime that computes price tables very fast.

Build a pricing program with ``Program``, then price one demand with
``Program.execute`` or a whole batch, in parallel and with the interpreter
lock released, with ``Program.execute_many``.
"""

import datetime as _datetime
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import (
    Any,
    ClassVar,
    Literal,
    Protocol,
    SupportsFloat,
    SupportsIndex,
    TypeVar,
    final,
    overload,
    type_check_only,
)

import numpy as _np
import polars as _pl
from typing_extensions import Buffer

__all__ = [
    "Program",
    "NullDemand",
    "ExternalObject",
    "UnitaryDemand",
    "MatrixProcedure",
    "MatrixRow",
    "float_round",
]

# A procedure index: any integer (anything with __index__) from 0 to 2**64 - 1.
_Index = SupportsIndex
# What a float parameter accepts: what Python's float conversion accepts,
# strings excluded.
_Float = SupportsFloat | SupportsIndex
# A typed value (demand attributes, attribute predicates and conditions): a
# number, a text, a duration, a naive datetime, or a reference (an
# ExternalObject or a (name, id) tuple).
_Value = (
    float | str | _datetime.timedelta | _datetime.datetime | ExternalObject | tuple[str, SupportsIndex]
)
# What UnitaryDemand.attr gives back: numbers as floats, references as new
# ExternalObject instances.
_AttrResult = float | str | _datetime.timedelta | _datetime.datetime | ExternalObject
# The rounding methods, spelled exactly so (case-sensitive, a hyphen).
_RoundingMethod = Literal["UP", "DOWN", "HALF-UP"]
# A condition of MatrixProcedure.add_rows: its kind (a MatrixRow
# add_condition_ method without that prefix), the attribute's name for the
# attribute kinds, then one column name per bound or value.
_TableCondition = (
    tuple[Literal["demand_date_in_range", "start_date_in_range", "quantity_in_range"], str, str]
    | tuple[Literal["demand_date_is", "start_date_is", "quantity_is"], str]
    | tuple[Literal["attr_in_range"], str, str, str]
    | tuple[Literal["attr_is"], str, str]
)
# The caller's stand-in for an undefined price, returned as is.
_Undefined = TypeVar("_Undefined")

# What execute_table reads: an object exporting Arrow data through the
# PyCapsule interface (pyarrow, polars, pandas, DuckDB), or a dict of column
# name to column (an Arrow array, a numpy array or a sequence of values).
class _ArrowStream(Protocol):
    def __arrow_c_stream__(self, requested_schema: Any = None, /) -> object: ...

class _ArrowArray(Protocol):
    def __arrow_c_array__(self, requested_schema: Any = None, /) -> tuple[object, object]: ...

_Table = _ArrowStream | _ArrowArray | dict[str, Any]

# --- Program --------------------------------------------------------------------

@final
class Program:
    """A representation of a pricing program.

    Procedures are added one at a time, each under an index of the caller's
    choice and after the sub-procedures it names; the procedure added last is
    the entry point.  A reused index or a missing sub-procedure raises
    ValueError and changes nothing.  While ``execute_many`` runs on another
    thread, every ``add_`` method raises RuntimeError("Already borrowed").
    """

    def __new__(cls, capacity: _Index | None = None) -> Program:
        """``capacity`` is a hint of how many procedures will be added."""
    def copy(self) -> Program:
        """Make a deep copy of the program."""
    @property
    def procedure_index(self) -> int:
        """The entry point: the index of the procedure added last (0 before any)."""
    def add_identity_procedure(self, index: _Index, proc: _Index) -> None: ...
    def add_undefined_procedure(self, index: _Index, title: str | None = None) -> None: ...
    def add_constant_procedure(self, index: _Index, value: _Float) -> None: ...
    def add_getattr_procedure(self, index: _Index, attr: str) -> None:
        """The demand's attribute ``attr``; undefined when missing or not a number."""
    def add_varname_procedure(self, index: _Index, varname: str, default: _Float) -> None:
        """The variable ``varname`` of the environment, or ``default``."""
    def add_formula_procedure(self, index: _Index, code: str, procedures: Sequence[_Index]) -> None:
        """A formula over variables and sub-steps: ``#1`` is ``procedures[0]``.

        A formula that does not parse raises ValueError with the parser's message.
        """
    def add_ceil_procedure(self, index: _Index, proc: _Index) -> None: ...
    def add_floor_procedure(self, index: _Index, proc: _Index) -> None: ...
    def add_round_procedure(self, index: _Index, digits: _Index, method: _RoundingMethod, proc: _Index) -> None:
        """Decimal rounding to ``digits`` places (0 to 255) by "UP", "DOWN" or "HALF-UP"."""
    def add_setenv_procedure(self, index: _Index, environment: dict[str, float], proc: _Index) -> None:
        """Runs ``proc`` with these variables, over those already set."""
    def add_setfallback_procedure(self, index: _Index, environment: dict[str, float], proc: _Index) -> None:
        """Runs ``proc`` with these variables where none is set yet."""
    def add_branching_procedure_with_validity_pred(
        self,
        index: _Index,
        branches: Sequence[tuple[_datetime.datetime | None, _datetime.datetime | None, _Index]],
        otherwise_procedure: _Index | None,
        backtrack: bool,
        /,
    ) -> None:
        """Branches on the demand's date: lower bound included, upper excluded, None open."""
    def add_branching_procedure_with_execution_pred(
        self,
        index: _Index,
        branches: Sequence[tuple[_datetime.datetime | None, _datetime.datetime | None, _Index]],
        otherwise_procedure: _Index | None,
        backtrack: bool,
        /,
    ) -> None:
        """Branches on the demand's start date."""
    def add_branching_procedure_with_quantity_pred(
        self,
        index: _Index,
        branches: Sequence[tuple[_Float | None, _Float | None, _Index]],
        otherwise_procedure: _Index | None,
        backtrack: bool,
        /,
    ) -> None:
        """Branches on the demand's quantity."""
    def add_branching_procedure_with_match_attr_pred(
        self,
        index: _Index,
        branches: Sequence[tuple[str, _Value, _Index]],
        otherwise_procedure: _Index | None,
        backtrack: bool,
        /,
    ) -> None:
        """Branches on an attribute equal to a value."""
    def add_branching_procedure_with_attr_in_range_pred(
        self,
        index: _Index,
        branches: Sequence[tuple[str, _Value | None, _Value | None, _Index]],
        otherwise_procedure: _Index | None,
        backtrack: bool,
        /,
    ) -> None:
        """Branches on an attribute within a range; values of different kinds order by kind."""
    def add_matrix_procedure(self, index: _Index, matrix: MatrixProcedure) -> None:
        """Adds a copy of the matrix's rows as they are now."""
    def execute(self, demand: UnitaryDemand, undefined: _Undefined) -> float | _Undefined:
        """The price of one demand, or ``undefined`` itself when there is none."""
    def execute_many(self, demands: Sequence[UnitaryDemand], undefined: _Undefined) -> list[float | _Undefined]:
        """The prices of the demands, in order, computed in parallel.

        The interpreter lock is released while pricing.  A failed internal
        invariant raises an exception derived directly from BaseException.
        """
    def to_bytes(self) -> bytes:
        """The whole program as bytes, for ``from_bytes`` in this or another process."""
    @classmethod
    def from_bytes(cls, data: Buffer) -> Program:
        """A program from the bytes ``to_bytes`` made (any bytes-like object).

        Raises ValueError for truncated, corrupted or foreign bytes, and for
        bytes written by a newer version of vaskel.
        """
    def explain(self, demand: UnitaryDemand, /) -> Explanation:
        """Why this price: ``demand`` priced exactly as ``execute`` does, with every step."""
    def execute_table(
        self,
        table: _Table,
        /,
        *,
        date: str | _datetime.datetime = "date",
        quantity: str | _Float = "quantity",
        start_date: str | _datetime.datetime = "start_date",
        attrs: Sequence[str] | Mapping[str, str] | None = None,
        check: Literal["warn", "raise", "ignore"] = "warn",
    ) -> PriceColumn:
        """The price of every row of a table, as a column (None where undefined).

        ``date``, ``quantity`` and ``start_date`` name a column or give a
        constant; ``attrs`` is None (every other column, under its own
        name), a list of column names, or a dict of attribute name to column
        name.  A null cell is a missing attribute.  Row i gets exactly what
        ``execute_many`` gives the UnitaryDemand built from it.  A column of
        a type the table path cannot read, a zone other than UTC, a null
        date, quantity or start date, columns of unequal length or a missing
        column raise ValueError or TypeError naming the column (and row).

        A field the program never tests needs no column (when left to its
        default name); with attrs=None a column the program never reads is
        skipped unread.  ``check``: an attribute the program reads that no
        column provides, or a column whose values can never equal what the
        program compares them with, gives a ``vaskel.InputWarning``
        ("warn"), a ValueError before anything is priced ("raise"), or
        nothing ("ignore").
        """
    def name_procedure(self, index: int, name: str) -> None:
        """Name a procedure for explanations (``Step.name``); changes no price.

        Raises ValueError when the program has no procedure at ``index``.
        """
    def explain_table(
        self,
        table: _Table,
        rows: Iterable[SupportsIndex],
        /,
        *,
        date: str | _datetime.datetime = "date",
        quantity: str | _Float = "quantity",
        start_date: str | _datetime.datetime = "start_date",
        attrs: Sequence[str] | Mapping[str, str] | None = None,
    ) -> list[Explanation]:
        """The explanations of some rows of a table, each equal to ``explain``
        of the UnitaryDemand that row converts to (read as ``execute_table``
        reads it).  Raises IndexError for a row outside the table.
        """
    def inputs(self) -> ProgramInputs:
        """What the program reads: attributes (with the kinds of value each
        is compared with), variables, and the demand fields it tests."""
    def check(self) -> list[ProgramFinding]:
        """What is wrong with the program whatever the demand; [] for none."""
    def coverage(
        self,
        table: _Table,
        /,
        *,
        date: str | _datetime.datetime = "date",
        quantity: str | _Float = "quantity",
        start_date: str | _datetime.datetime = "start_date",
        attrs: Sequence[str] | Mapping[str, str] | None = None,
    ) -> _Coverage:
        """Price every row of a table and count what each matrix row prices
        (a ``vaskel.Coverage``).  The table is read as ``execute_table``
        reads it, with the same refusals.
        """

class _Coverage(Protocol):
    """What ``Program.coverage`` answers (``vaskel.Coverage``)."""

    @property
    def priced(self) -> int: ...
    @property
    def unpriced(self) -> int: ...
    def hits(self, procedure: int) -> memoryview:
        """One int64 count per row of that matrix procedure; KeyError when
        the program has no matrix procedure at that index."""

# --- Explanations ---------------------------------------------------------------
# Program.explain's answer.  Not module attributes: reach the classes with type().

_StepKind = Literal[
    "constant",
    "undefined",
    "getattr",
    "variable",
    "round",
    "ceil",
    "floor",
    "setenv",
    "setfallback",
    "branching",
    "backtracking-branching",
    "formula",
    "identity",
    "matrix",
    "truncated",
]

@final
@type_check_only
class Explanation:
    """Why a program gives a demand its price; made by ``Program.explain`` only."""

    @property
    def price(self) -> float | None:
        """The price, as ``execute`` gives it, or None when undefined."""
    @property
    def annotation(self) -> str | None:
        """The engine's reason when the price is undefined (e.g. "Missing attribute nights")."""
    @property
    def steps(self) -> Step | None:
        """The entry procedure's step; None when the program has no entry procedure."""
    @property
    def reason(self) -> str | None:
        """Why the price is undefined, in one line, down to the condition that failed; None when priced."""
    @property
    def demand(self) -> dict[str, Any]:
        """date, quantity, start_date, and attributes: each attribute the program reads (None when absent)."""
    def to_dict(self) -> dict[str, Any]:
        """Plain dicts and lists, for json.dumps."""
    def _repr_html_(self) -> str:
        """What str() shows as HTML for notebooks: nested <details>, no script, every text escaped."""

@final
@type_check_only
class Step:
    """One execution of one procedure.

    A trace keeps 100,000 steps at most; the root's last child is then a
    "truncated" step (procedure None) whose detail counts those left out.
    """

    @property
    def procedure(self) -> int | None: ...
    @property
    def name(self) -> str | None:
        """The procedure's name (``Program.name_procedure``), or None."""
    @property
    def kind(self) -> _StepKind: ...
    @property
    def value(self) -> float | None: ...
    @property
    def annotation(self) -> str | None:
        """Why there is no value; "Backtracking signal" when the step backtracked."""
    @property
    def detail(self) -> dict[str, Any]:
        """What the step did, by kind (a new dict on every read)."""
    @property
    def steps(self) -> list[Step]:
        """The steps it ran, in order."""

# --- External objects and demands ---------------------------------------------

@final
class NullDemand:
    """The null demand.

    This demand does implement any of the replace methods.  It mostly serves
    to test procedures which are invariant to the demand.
    """

    def __new__(cls) -> NullDemand: ...

class ExternalObject:
    """External objects represent values which live in an external namespace (like
    the Odoo model namespace) and have a identifiers or type [`u64`].

    Equal when name and id are equal; ordering comparisons raise TypeError.
    Unhashable.  May be subclassed.
    """

    def __new__(cls, name: str, id: _Index) -> ExternalObject: ...
    @classmethod
    def from_tuple(cls, ob: object) -> ExternalObject:
        """Create an external object from a tuple of `(name, id)`."""
    @classmethod
    def from_reference_string(cls, ob: object) -> ExternalObject:
        """Create an external object from a string with format `(name, id)` -- the
        parenthesis are optional, but they MUST match if present."""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class UnitaryDemand:
    """A demand: its date, quantity, start date and named attributes.

    Immutable; dates must be naive datetimes with fold 0.
    """

    def __new__(
        cls,
        date: _datetime.datetime,
        quantity: _Float,
        start_date: _datetime.datetime,
        attrs: dict[str, _Value],
    ) -> UnitaryDemand: ...
    @classmethod
    def default(cls) -> UnitaryDemand:
        """Dates 1970-01-01 00:00, quantity 1.0, no attributes."""
    def attr(self, attr: str) -> _AttrResult | None: ...
    def replace_attr(self, attr: str, value: _Value) -> UnitaryDemand: ...
    @property
    def date(self) -> _datetime.datetime: ...

# --- Matrix builders ----------------------------------------------------------

@final
class MatrixProcedure:
    """A price matrix, built row by row for ``Program.add_matrix_procedure``.

    The first row whose conditions all hold gives the price; when none holds
    the result is undefined, or a backtrack below a backtracking branch.
    """

    def __new__(cls) -> MatrixProcedure: ...
    def add_row(self, row: MatrixRow, code: str | _Float) -> None:
        """Append a copy of ``row`` with ``code`` as its result.

        Text is a formula (even "2.5") and may not use sub-steps such as #1;
        anything else is converted to a float as Python's float() would.
        """
    def add_rows(
        self,
        table: _Table | Mapping[str, Sequence[object]],
        conditions: Sequence[_TableCondition],
        result: str,
        variables: dict[str, str] | None = None,
        defaults: dict[str, str] | None = None,
    ) -> None:
        """Append one row per row of ``table``, as ``add_row`` would.

        ``table`` is taken as ``Program.execute_table`` takes it (an object
        exporting Arrow, or a dict of column name to an Arrow array, a
        numpy array, a list or a tuple of cells). Each
        condition is a tuple of a kind (an ``add_condition_`` method of
        ``MatrixRow`` without that prefix), the attribute's name for the
        attribute kinds, and column names, e.g. ``("attr_is", "sku",
        "sku_col")`` or ``("quantity_in_range", "qmin", "qmax")``; a None
        cell leaves that condition out of that row. ``result`` names the
        column of numbers or formula texts; ``variables`` and ``defaults``
        map variable names to columns. A bad cell raises TypeError or
        ValueError naming its column and row, and the matrix is unchanged.
        """
    def check(self) -> list[MatrixFinding]:
        """The rows that can never be chosen: never matching, or shadowed by
        one earlier row. Every finding is true of every demand."""

@final
@type_check_only
class MatrixFinding(tuple[str, int, int | None, str]):
    """A finding of ``MatrixProcedure.check`` (a named tuple).

    Not a name of this module: the vaskel package exports it as
    ``vaskel.MatrixFinding``.
    """

    n_fields: ClassVar[int]
    n_sequence_fields: ClassVar[int]
    n_unnamed_fields: ClassVar[int]
    def __new__(cls, sequence: Iterable[object], dict: dict[str, object] = ...) -> MatrixFinding: ...

    @property
    def kind(self) -> Literal["never-matches", "shadowed"]: ...
    @property
    def row(self) -> int:
        """The row's position, from 0."""
    @property
    def by(self) -> int | None:
        """The earlier row that shadows it, or None."""
    @property
    def reason(self) -> str:
        """One sentence naming the conditions at fault."""

_Kind = Literal["string", "number", "datetime", "duration", "reference"]

@final
@type_check_only
class ProgramInputs(tuple[Mapping[str, frozenset[_Kind]], frozenset[str], frozenset[str]]):
    """What ``Program.inputs`` answers (a named tuple).

    Not a name of this module: the vaskel package exports it as
    ``vaskel.ProgramInputs``.
    """

    n_fields: ClassVar[int]
    n_sequence_fields: ClassVar[int]
    n_unnamed_fields: ClassVar[int]
    def __new__(cls, sequence: Iterable[object], dict: dict[str, object] = ...) -> ProgramInputs: ...

    @property
    def attributes(self) -> Mapping[str, frozenset[_Kind]]:
        """Each attribute read, to the kinds of value it is compared with."""
    @property
    def variables(self) -> frozenset[str]:
        """The variables formulas and variable procedures read."""
    @property
    def fields(self) -> frozenset[Literal["date", "start_date", "quantity"]]:
        """The demand fields the program tests."""

@final
@type_check_only
class ProgramFinding(tuple[str, int, str | None, str]):
    """A finding of ``Program.check`` (a named tuple).

    Not a name of this module: the vaskel package exports it as
    ``vaskel.ProgramFinding``.
    """

    n_fields: ClassVar[int]
    n_sequence_fields: ClassVar[int]
    n_unnamed_fields: ClassVar[int]
    def __new__(cls, sequence: Iterable[object], dict: dict[str, object] = ...) -> ProgramFinding: ...

    @property
    def kind(
        self,
    ) -> Literal["unset-variable", "mixed-kinds", "never-matches", "shadowed", "missing-sub-procedure", "unreachable"]: ...
    @property
    def procedure(self) -> int:
        """The index of the procedure at fault."""
    @property
    def name(self) -> str | None:
        """The variable, attribute or formula step at fault, or None."""
    @property
    def reason(self) -> str:
        """One sentence saying what is wrong."""

@final
@type_check_only
class InputWarning(UserWarning):
    """A table does not fit what the program reads (``execute_table``).

    Not a name of this module: the vaskel package exports it as
    ``vaskel.InputWarning``.
    """

@final
class MatrixRow:
    """The row of conditions, variables and defaults.

    Each method appends one entry.  Nothing is validated: a range whose start
    is not before its end is accepted and never holds.  Datetimes must be
    naive with fold 0.
    """

    def __new__(cls) -> MatrixRow: ...
    def add_condition_demand_date_in_range(self, start: _datetime.datetime, end: _datetime.datetime) -> None: ...
    def add_condition_demand_date_is(self, date: _datetime.datetime) -> None: ...
    def add_condition_start_date_in_range(self, start: _datetime.datetime, end: _datetime.datetime) -> None: ...
    def add_condition_start_date_is(self, date: _datetime.datetime) -> None: ...
    def add_condition_quantity_in_range(self, min: _Float, max: _Float) -> None: ...
    def add_condition_quantity_is(self, quantity: _Float) -> None: ...
    def add_condition_attr_in_range(self, attr: str, lower: _Value, upper: _Value) -> None: ...
    def add_condition_attr_is(self, attr: str, value: _Value) -> None: ...
    def add_variable(self, variable: str, value: _Float) -> None: ...
    def add_default(self, variable: str, value: _Float) -> None: ...

# --- Price columns --------------------------------------------------------------

@final
@type_check_only
class PriceColumn:
    """The prices of a table, one per row, as Program.execute_table returns them.

    A float64 column: a float per priced row, None where the program could
    not price the row.  It exports the Arrow PyCapsule interface (a float64
    array with a validity bitmap, nulls where undefined) and the buffer
    protocol (a read-only float64 view, NaN where undefined), without copying;
    the exported buffers stay valid after the column is gone.
    """

    @property
    def null_count(self) -> int:
        """The number of rows the program could not price."""
    @overload
    def tolist(self) -> list[float | None]: ...
    @overload
    def tolist(self, undefined: _Undefined) -> list[float | _Undefined]: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: SupportsIndex, /) -> float | None: ...
    @overload
    def __getitem__(self, index: slice, /) -> PriceColumn:
        """A new column of the rows the slice selects (any step)."""
    def __iter__(self) -> Iterator[float | None]: ...
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_array__(self, requested_schema: Any = None, /) -> tuple[object, object]: ...
    def __arrow_c_stream__(self, requested_schema: Any = None, /) -> object: ...
    def to_numpy(self) -> _np.ndarray[tuple[int], _np.dtype[_np.float64]]:
        """A read-only float64 view of the column (NaN where undefined), not a copy."""
    def to_pandas(self) -> Any:
        """A pandas Series of dtype ArrowDtype(float64), null where undefined.

        Typed Any: pandas carries no type information of its own.
        """
    def to_polars(self) -> _pl.Series:
        """A polars Series of Float64, null where undefined."""
    @classmethod
    def _from_buffers(cls, values: Buffer, validity: Buffer, /) -> PriceColumn:
        """Pickle support: the column of these float64 values (little-endian
        bytes) and this validity bitmap (a bit per row, least significant
        first, set where the price is defined)."""

# --- Rounding -----------------------------------------------------------------

def float_round(value: _Float, precision_digits: _Index, rounding_method: _RoundingMethod) -> float:
    """Round ``value`` to ``precision_digits`` decimal places (0 to 255).

    ``rounding_method`` is one of "UP" (away from zero), "DOWN" (toward zero)
    and "HALF-UP" (half away from zero), spelled exactly so; anything else
    raises ValueError.  The value is first read as a decimal of at most about
    sixteen significant digits, so 2.675 rounds half-up to 2.68.  A negative
    value that rounds to zero gives positive zero.

    All three arguments are required, although the signature that Python
    shows carries defaults.  NaN, the infinities and magnitudes above 2**96
    are returned unchanged.
    """
