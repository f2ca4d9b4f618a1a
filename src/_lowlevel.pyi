"""A runtime that computes price tables very fast."""

def float_round(value: float, precision_digits: int, rounding_method: str) -> float:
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

# --- Matrix builders ----------------------------------------------------------

import datetime as _datetime

# What a matrix attribute condition accepts: a number, a text, a duration, a
# naive datetime, or a reference (an ExternalObject or a (name, id) tuple).
_MatrixValue = (
    float | int | str | _datetime.timedelta | _datetime.datetime | "ExternalObject" | tuple[str, int]
)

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
    def add_condition_quantity_in_range(self, min: float, max: float) -> None: ...
    def add_condition_quantity_is(self, quantity: float) -> None: ...
    def add_condition_attr_in_range(self, attr: str, lower: _MatrixValue, upper: _MatrixValue) -> None: ...
    def add_condition_attr_is(self, attr: str, value: _MatrixValue) -> None: ...
    def add_variable(self, variable: str, value: float) -> None: ...
    def add_default(self, variable: str, value: float) -> None: ...

class MatrixProcedure:
    """A price matrix, built row by row for ``Program.add_matrix_procedure``.

    The first row whose conditions all hold gives the price; when none holds
    the result is undefined, or a backtrack below a backtracking branch.
    """

    def __new__(cls) -> MatrixProcedure: ...
    def add_row(self, row: MatrixRow, code: str | float) -> None:
        """Append a copy of ``row`` with ``code`` as its result.

        Text is a formula (even "2.5") and may not use sub-steps such as #1;
        anything else is converted to a float as Python's float() would.
        """

# --- External objects and demands ---------------------------------------------

import datetime as _datetime

# What a demand attribute accepts: a number, a text, a duration, a naive
# datetime, or a reference (an ExternalObject or a (name, id) tuple).
_AttrValue = float | int | str | _datetime.timedelta | _datetime.datetime | "ExternalObject" | tuple[str, int]
# What UnitaryDemand.attr gives back: numbers as floats, references as new
# ExternalObject instances.
_AttrResult = float | str | _datetime.timedelta | _datetime.datetime | "ExternalObject"

class ExternalObject:
    """External objects represent values which live in an external namespace (like
    the Odoo model namespace) and have a identifiers or type [`u64`].

    Equal when name and id are equal; ordering comparisons raise TypeError.
    Unhashable.  May be subclassed.
    """

    def __new__(cls, name: str, id: int) -> ExternalObject: ...
    @classmethod
    def from_tuple(cls, ob: object) -> ExternalObject:
        """Create an external object from a tuple of `(name, id)`."""
    @classmethod
    def from_reference_string(cls, ob: object) -> ExternalObject:
        """Create an external object from a string with format `(name, id)` -- the
        parenthesis are optional, but they MUST match if present."""
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]

class UnitaryDemand:
    """A demand: its date, quantity, start date and named attributes.

    Immutable; dates must be naive datetimes with fold 0.
    """

    def __new__(
        cls,
        date: _datetime.datetime,
        quantity: float,
        start_date: _datetime.datetime,
        attrs: dict[str, _AttrValue],
    ) -> UnitaryDemand: ...
    @classmethod
    def default(cls) -> UnitaryDemand:
        """Dates 1970-01-01 00:00, quantity 1.0, no attributes."""
    def attr(self, attr: str) -> _AttrResult | None: ...
    def replace_attr(self, attr: str, value: _AttrValue) -> UnitaryDemand: ...
    @property
    def date(self) -> _datetime.datetime: ...

class NullDemand:
    """The null demand.

    This demand does implement any of the replace methods.  It mostly serves
    to test procedures which are invariant to the demand.
    """

    def __new__(cls) -> NullDemand: ...
