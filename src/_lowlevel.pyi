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
