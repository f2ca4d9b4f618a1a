"""MatrixRow and MatrixProcedure: the builders of price matrices.

What a builder holds can only be seen by adding its matrix to a Program and
pricing demands with it, so most behaviour here is checked that way.
"""

import datetime
import fractions
import math

import pytest

from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand

D = datetime.datetime
UTC = datetime.timezone.utc
JAN1 = D(2024, 1, 1)
FEB1 = D(2024, 2, 1)
UNDEF = object()


def demand(date=JAN1, quantity=1.0, start_date=JAN1, **attrs):
    return UnitaryDemand(date, quantity, start_date, attrs)


def price(matrix, d, index=1):
    p = Program()
    p.add_matrix_procedure(index, matrix)
    return p.execute(d, UNDEF)


def matrix_of(*rows):
    """A MatrixProcedure from (row, code) pairs."""
    m = MatrixProcedure()
    for row, code in rows:
        m.add_row(row, code)
    return m


def row_with(*calls):
    """A MatrixRow after the given (method name, args...) calls."""
    r = MatrixRow()
    for name, *args in calls:
        assert getattr(r, name)(*args) is None
    return r


def python_float_error(obj, exc=TypeError):
    """The text of the error Python's own float conversion raises for obj."""
    with pytest.raises(exc) as info:
        math.copysign(obj, 1.0)
    return str(info.value)


def check_error(info, message):
    """message is the exact text, or only the argument prefix when it ends in ': '."""
    text = str(info.value)
    if message.endswith("': "):
        assert text.startswith(message) and len(text) > len(message)
    else:
        assert text == message
    if message.startswith("argument '"):
        # The binding layer's prefix wraps the conversion's own TypeError.
        prefix = message[: message.index("': ") + 3]
        assert isinstance(info.value.__cause__, TypeError)
        assert text == prefix + str(info.value.__cause__)


class Floaty:
    def __init__(self, value, action=None):
        self.value = value
        self.action = action

    def __float__(self):
        if self.action is not None:
            self.action()
        return self.value


class Indexy:
    def __index__(self):
        return 4


# -- the classes themselves -------------------------------------------------


ROW_DOCS = {
    "add_condition_demand_date_in_range": (
        "($self, start, end)",
        "Add a condition checking the demand's date is in the range `start`,\n"
        "`end` (excluding `end`).",
    ),
    "add_condition_demand_date_is": (
        "($self, date)",
        "Add a condition checking the demand's date is exactly a given value.",
    ),
    "add_condition_start_date_in_range": (
        "($self, start, end)",
        "Add a condition checking the commodities's date are all in the range\n"
        "`start`, `end` (excluding `end`).",
    ),
    "add_condition_start_date_is": (
        "($self, date)",
        "Add a condition checking the commodities's date are all the given\nvalue.",
    ),
    "add_condition_quantity_in_range": (
        "($self, min, max)",
        "Add a condition checking the requests' quantities are all in the range\n"
        "`start`, `end` (excluding `end`).",
    ),
    "add_condition_quantity_is": (
        "($self, quantity)",
        "Add a condition checking the requests' quantities are all the given\nvalue.",
    ),
    "add_condition_attr_in_range": (
        "($self, attr, lower, upper)",
        "Add a condition checking that the attribute named `attr` has a value\n"
        "in the range `start`, `end` (excluded) for all the commodities in the\n"
        "demand.",
    ),
    "add_condition_attr_is": (
        "($self, attr, value)",
        "Add a condition checking that the attribute named `attr` has the given\n"
        "value for all the commodities in the demand.",
    ),
    "add_variable": (
        "($self, variable, value)",
        "Set the value of the given variable.  This overrides the value of the\n"
        "variable.  The scope of this binding is just the row.",
    ),
    "add_default": (
        "($self, variable, value)",
        "Set the default value of the given variable.  This doesn't overrides\n"
        "the value of the variable, only sets the default. The scope of this\n"
        "default is just the row.",
    ),
}

MATRIX_DOC = (
    "A procedure which computes prices based on a matrix.\n\n"
    "Each row has many conditions, variables, defaults and a result.  All the\n"
    "conditions must match in order to get the result.  The first row for which\n"
    "the demand matches all conditions returns.\n\n"
    "If no row matches, signal a backtrack or return Undefined.\n"
)

ADD_ROW_DOC = (
    "Add a row to the matrix.\n\n"
    ":param row: The conditions, variables and defaults in a row\n"
    ":type row: `MatrixRow`:class:\n\n"
    ":param code: The result or formula code.  If `code` is a string, it\n"
    "             will be regarded as a formula.  If it is a number, then\n"
    "             it's a direct result.\n"
    ":type code: int | float | str"
)


@pytest.mark.parametrize("name", sorted(ROW_DOCS))
def test_row_method_docstrings(name):
    signature, text = ROW_DOCS[name]
    method = getattr(MatrixRow, name)
    assert method.__doc__ == text
    assert method.__text_signature__ == signature


def test_class_docstrings_and_signatures():
    assert MatrixRow.__doc__ == "The row of conditions, variables and defaults.\n"
    assert MatrixRow.__text_signature__ == "()"
    assert MatrixProcedure.__doc__ == MATRIX_DOC
    assert MatrixProcedure.__text_signature__ == "()"
    assert MatrixProcedure.add_row.__doc__ == ADD_ROW_DOC
    assert MatrixProcedure.add_row.__text_signature__ == "(self, row, code)"


@pytest.mark.parametrize("cls", [MatrixRow, MatrixProcedure])
def test_class_shape(cls):
    assert cls.__module__ == "vaskel"
    assert cls.__qualname__ == cls.__name__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = cls()
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(TypeError) as info:
        cls(1)
    check_error(info, cls.__name__ + ".__new__() takes 0 positional arguments but 1 was given")
    # No comparison of their own: only identity.
    assert obj != cls() and obj == obj


# -- argument binding and conversion errors ----------------------------------


def aware(dt):
    return dt.replace(tzinfo=UTC)


FOLDED = D(2024, 1, 1, fold=1)


@pytest.mark.parametrize(
    "method, args, exc, message",
    [
        # Dates: a non-datetime is a prefixed TypeError, zone and fold are
        # ValueErrors that reach Python unchanged.
        ("add_condition_demand_date_is", (datetime.date(2024, 1, 1),), TypeError, "argument 'date': "),
        ("add_condition_demand_date_is", (aware(JAN1),), ValueError, "Cannot pass a tz-aware datetime"),
        ("add_condition_demand_date_in_range", (JAN1, "x"), TypeError, "argument 'end': "),
        ("add_condition_demand_date_in_range", (aware(JAN1), "x"), ValueError, "Cannot pass a tz-aware datetime"),
        ("add_condition_start_date_is", (aware(FOLDED),), ValueError, "Cannot pass a tz-aware datetime"),
        ("add_condition_start_date_is", (FOLDED,), ValueError, "Cannot pass a folded datetime"),
        ("add_condition_start_date_in_range", (None, JAN1), TypeError, "argument 'start': "),
        ("add_condition_start_date_in_range", (JAN1, FOLDED), ValueError, "Cannot pass a folded datetime"),
        # Floats.
        ("add_condition_quantity_is", ("1",), TypeError, "argument 'quantity': " + python_float_error("1")),
        ("add_condition_quantity_in_range", (1, None), TypeError, "argument 'max': " + python_float_error(None)),
        ("add_variable", ("x", [1.0]), TypeError, "argument 'value': " + python_float_error([1.0])),
        ("add_default", ("x", "2"), TypeError, "argument 'value': " + python_float_error("2")),
        ("add_condition_quantity_is", (10**400,), OverflowError, python_float_error(10**400, OverflowError)),
        # Names.
        ("add_condition_attr_is", (b"color", 1), TypeError, "argument 'attr': "),
        ("add_condition_attr_in_range", (None, 1, 2), TypeError, "argument 'attr': "),
        ("add_variable", (1, 1.0), TypeError, "argument 'variable': "),
        ("add_default", (None, 1.0), TypeError, "argument 'variable': "),
        # Typed values.
        ("add_condition_attr_is", ("a", None), TypeError,
         "argument 'value': Invalid type as typed value in programs 'NoneType'"),
        ("add_condition_attr_in_range", ("a", 1, [2]), TypeError,
         "argument 'upper': Invalid type as typed value in programs 'list'"),
        ("add_condition_attr_in_range", ("a", datetime.date(2024, 1, 1), 2), TypeError,
         "argument 'lower': Invalid type as typed value in programs 'date'"),
        ("add_condition_attr_is", ("a", ("model", 1, 2)), ValueError, "Expected a tuple with exactly two items"),
        ("add_condition_attr_is", ("a", ("model", -1)), OverflowError, None),
        ("add_condition_attr_is", ("a", aware(JAN1)), ValueError, "Cannot pass a tz-aware datetime"),
        # Binding.
        ("add_variable", ("x",), TypeError,
         "MatrixRow.add_variable() missing 1 required positional argument: 'value'"),
        ("add_condition_attr_in_range", (), TypeError,
         "MatrixRow.add_condition_attr_in_range() missing 3 required positional arguments: "
         "'attr', 'lower', and 'upper'"),
        ("add_condition_quantity_is", (1, 2), TypeError,
         "MatrixRow.add_condition_quantity_is() takes 1 positional arguments but 2 were given"),
    ],
)
def test_row_argument_errors(method, args, exc, message):
    row = MatrixRow()
    with pytest.raises(exc) as info:
        getattr(row, method)(*args)
    if message is not None:
        check_error(info, message)
    # A failed call appends nothing: the row still matches every demand.
    assert price(matrix_of((row, 7)), demand(quantity=123.0, color="red")) == 7.0


def test_row_keyword_arguments():
    row = MatrixRow()
    row.add_condition_attr_in_range(upper=10, attr="n", lower=5)
    row.add_variable(value=3, variable="x")
    with pytest.raises(TypeError, match=r"^MatrixRow\.add_default\(\) got an unexpected keyword argument 'name'$"):
        row.add_default("x", 1, name="x")
    with pytest.raises(TypeError, match=r"^MatrixRow\.add_default\(\) got multiple values for argument 'variable'$"):
        row.add_default("x", variable="x")
    m = MatrixProcedure()
    m.add_row(code="x * 2", row=row)
    assert price(m, demand(n=5)) == 6.0
    assert price(m, demand(n=10)) is UNDEF


@pytest.mark.parametrize(
    "row, code, exc, message",
    [
        (MatrixProcedure(), 1, TypeError, "argument 'row': "),
        (None, 1, TypeError, "argument 'row': "),
        (MatrixRow(), None, TypeError, "argument 'code': " + python_float_error(None)),
        (MatrixRow(), b"1", TypeError, "argument 'code': " + python_float_error(b"1")),
        (MatrixRow(), [1], TypeError, "argument 'code': " + python_float_error([1])),
        (MatrixRow(), 10**400, OverflowError, python_float_error(10**400, OverflowError)),
        (MatrixRow(), "(a", ValueError, 'UnrecognizedEof { location: 2, expected: ["\\")\\""] }'),
        (MatrixRow(), "#1", ValueError, "Unexpected sub-procedures in Matrix result specification, found 1"),
        (MatrixRow(), "$1 * 2", ValueError, "Unexpected sub-procedures in Matrix result specification, found 1"),
        (MatrixRow(), "#3 + $7 * #2", ValueError, "Unexpected sub-procedures in Matrix result specification, found 7"),
        (MatrixRow(), "-(x + #12)", ValueError, "Unexpected sub-procedures in Matrix result specification, found 12"),
        # The row is checked before the code.
        (None, "#1", TypeError, "argument 'row': "),
        (None, None, TypeError, "argument 'row': "),
    ],
)
def test_add_row_errors_append_nothing(row, code, exc, message):
    m = matrix_of((row_with(("add_condition_quantity_is", 1)), 1))
    with pytest.raises(exc) as info:
        m.add_row(row, code)
    check_error(info, message)
    # The earlier row is kept and nothing was added behind it.
    m.add_row(MatrixRow(), 2)
    assert price(m, demand(quantity=1)) == 1.0
    assert price(m, demand(quantity=5)) == 2.0


def test_add_row_binding_errors():
    m = MatrixProcedure()
    with pytest.raises(TypeError, match=r"^MatrixProcedure\.add_row\(\) missing 1 required positional argument: 'code'$"):
        m.add_row(MatrixRow())
    with pytest.raises(TypeError, match=r"^MatrixProcedure\.add_row\(\) takes 2 positional arguments but 3 were given$"):
        m.add_row(MatrixRow(), 1, 2)
    with pytest.raises(TypeError, match=r"^MatrixProcedure\.add_row\(\) got multiple values for argument 'row'$"):
        m.add_row(MatrixRow(), row=MatrixRow())
    assert price(m, demand()) is UNDEF


# -- results ------------------------------------------------------------------


class Text(str):
    pass


@pytest.mark.parametrize(
    "code, expected",
    [
        (5, 5.0),
        (True, 1.0),
        (False, 0.0),
        (2.5, 2.5),
        (-0.0, -0.0),
        (float("inf"), math.inf),
        (fractions.Fraction(1, 4), 0.25),
        (Floaty(1.5), 1.5),
        (Indexy(), 4.0),
        # Text is always a formula, even when it only spells a number.
        ("2.5", 2.5),
        ("  1e3 / 8  ", 125.0),
        (Text("3 - 5"), -2.0),
        ("1 / 0", math.inf),
    ],
)
def test_row_result(code, expected):
    result = price(matrix_of((MatrixRow(), code)), demand(quantity=7.0))
    assert result == expected
    assert math.copysign(1.0, result) == math.copysign(1.0, expected)


def test_nan_result():
    assert math.isnan(price(matrix_of((MatrixRow(), math.nan)), demand()))
    assert math.isnan(price(matrix_of((MatrixRow(), "0 / 0")), demand()))


def test_row_without_conditions_prices_every_demand():
    m = matrix_of((MatrixRow(), 5))
    for d in [demand(), demand(D(1999, 12, 31), -3.0, D(2100, 1, 1), x="y"), UnitaryDemand.default()]:
        assert price(m, d) == 5.0


def test_empty_matrix_prices_nothing():
    assert price(MatrixProcedure(), demand()) is UNDEF


def test_first_matching_row_wins():
    m = matrix_of(
        (row_with(("add_condition_quantity_in_range", 0, 10)), 1),
        (row_with(("add_condition_quantity_in_range", 5, 20)), 2),
        (MatrixRow(), 3),
    )
    assert [price(m, demand(quantity=q)) for q in (0, 7, 10, 19.5, 20, -1)] == [1.0, 1.0, 2.0, 2.0, 3.0, 3.0]


# -- conditions ---------------------------------------------------------------


@pytest.mark.parametrize(
    "calls, matching, failing",
    [
        (
            [("add_condition_demand_date_in_range", JAN1, FEB1)],
            [demand(date=JAN1), demand(date=D(2024, 1, 31, 23, 59, 59, 999999))],
            [demand(date=FEB1), demand(date=D(2023, 12, 31, 23, 59, 59, 999999))],
        ),
        (
            [("add_condition_demand_date_is", D(2024, 1, 1, 12, 0, 0, 1))],
            [demand(date=D(2024, 1, 1, 12, 0, 0, 1))],
            [demand(date=D(2024, 1, 1, 12, 0, 0)), demand(start_date=D(2024, 1, 1, 12, 0, 0, 1))],
        ),
        (
            [("add_condition_start_date_in_range", JAN1, FEB1)],
            [demand(date=D(2000, 1, 1), start_date=JAN1)],
            [demand(date=JAN1, start_date=FEB1)],
        ),
        (
            [("add_condition_start_date_is", FEB1)],
            [demand(start_date=FEB1)],
            [demand(date=FEB1), demand(start_date=D(2024, 2, 1, 0, 0, 0, 1))],
        ),
        (
            [("add_condition_quantity_in_range", 1, 10)],
            [demand(quantity=1), demand(quantity=9.999)],
            [demand(quantity=10), demand(quantity=0.999), demand(quantity=math.nan)],
        ),
        (
            # Accepted, but a range whose start is not before its end never holds.
            [("add_condition_quantity_in_range", 10, 1)],
            [],
            [demand(quantity=q) for q in (0, 1, 5, 10, 11)],
        ),
        (
            [("add_condition_demand_date_in_range", FEB1, JAN1)],
            [],
            [demand(date=JAN1), demand(date=FEB1), demand(date=D(2024, 1, 15))],
        ),
        (
            [("add_condition_quantity_is", 10)],
            [demand(quantity=10), demand(quantity=10.0000000005)],
            [demand(quantity=10.000000001), demand(quantity=math.nan)],
        ),
        (
            [("add_condition_quantity_is", fractions.Fraction(1, 2))],
            [demand(quantity=0.5)],
            [demand(quantity=1)],
        ),
        (
            [("add_condition_attr_is", "nights", 3)],
            [demand(nights=3), demand(nights=3.0), demand(nights=3, x=1)],
            [demand(nights=4), demand(nights="3"), demand()],
        ),
        (
            [("add_condition_attr_is", "item", ("catalog.item", 7))],
            [demand(item=("catalog.item", 7))],
            [demand(item=("catalog.item", 8)), demand(item=("catalog", 7)), demand(item="catalog.item")],
        ),
        (
            [("add_condition_attr_is", "room", "suite")],
            [demand(room="suite")],
            [demand(room="Suite"), demand(room="suite ")],
        ),
        (
            [("add_condition_attr_in_range", "stay", datetime.timedelta(days=1), datetime.timedelta(days=3))],
            [demand(stay=datetime.timedelta(days=1)), demand(stay=datetime.timedelta(days=2, hours=23))],
            [demand(stay=datetime.timedelta(days=3)), demand(stay=2), demand()],
        ),
        (
            # Values of another kind order by kind: every number is below every string.
            [("add_condition_attr_in_range", "v", 0, "")],
            [demand(v=0), demand(v=1e300)],
            [demand(v=-1), demand(v=""), demand(v="a")],
        ),
        (
            [("add_condition_attr_in_range", "when", JAN1, FEB1)],
            [demand(when=JAN1)],
            [demand(when=FEB1), demand(date=JAN1)],
        ),
        (
            # All conditions of a row must hold.
            [("add_condition_quantity_in_range", 1, 10), ("add_condition_attr_is", "a", "x"),
             ("add_condition_demand_date_is", JAN1)],
            [demand(quantity=2, a="x")],
            [demand(quantity=20, a="x"), demand(quantity=2, a="y"), demand(date=FEB1, quantity=2, a="x")],
        ),
    ],
)
def test_conditions(calls, matching, failing):
    m = matrix_of((row_with(*calls), 1), (MatrixRow(), 2))
    assert [price(m, d) for d in matching] == [1.0] * len(matching)
    assert [price(m, d) for d in failing] == [2.0] * len(failing)


# -- variables and defaults ---------------------------------------------------


def row_x2_y5():
    return row_with(("add_variable", "x", 2), ("add_default", "y", 5))


@pytest.mark.parametrize(
    "env, fallback, expected",
    [
        ({}, {}, 10.0),
        # The enclosing frame overrides the row's defaults but not its variables.
        ({"y": 3}, {}, 6.0),
        ({}, {"y": 3}, 6.0),
        ({"x": 7}, {}, 10.0),
        ({"x": 7, "y": 1}, {}, 2.0),
    ],
)
def test_variables_and_defaults_against_the_frame(env, fallback, expected):
    p = Program()
    p.add_matrix_procedure(1, matrix_of((row_x2_y5(), "x * y")))
    p.add_setenv_procedure(2, env, 1)
    p.add_setfallback_procedure(3, fallback, 2)
    assert p.execute(demand(), UNDEF) == expected


@pytest.mark.parametrize(
    "calls, code, expected",
    [
        # A later binding of the same name wins.
        ([("add_variable", "x", 1), ("add_variable", "x", 2)], "x", 2.0),
        ([("add_default", "x", 1), ("add_default", "x", 2)], "x", 2.0),
        # A variable wins over a default, whichever was added first.
        ([("add_default", "x", 1), ("add_variable", "x", 2), ("add_default", "x", 3)], "x", 2.0),
        ([("add_variable", "unit price", fractions.Fraction(3, 2))], "'unit price' * 2", 3.0),
        ([("add_default", "x", True), ("add_variable", "y", Indexy())], "x + y", 5.0),
        ([("add_variable", "x", math.inf)], "x", math.inf),
        ([("add_variable", "y", 1)], "x", None),
        ([], "x", None),
    ],
)
def test_bindings_of_one_row(calls, code, expected):
    result = price(matrix_of((row_with(*calls), code)), demand())
    if expected is None:
        assert result is UNDEF
    else:
        assert result == expected


def test_cells_keep_their_kinds_whatever_the_call_order():
    # Conditions, variables and defaults may be added in any order: every
    # condition still guards the row and every binding keeps its own role.
    row = row_with(
        ("add_condition_quantity_in_range", 1, 10),
        ("add_default", "y", 100),
        ("add_condition_attr_is", "k", "a"),
        ("add_variable", "x", 3),
        ("add_default", "x", 1000),
        ("add_condition_demand_date_is", JAN1),
        ("add_variable", "y", 4),
    )
    m = matrix_of((row, "x * y"), (MatrixRow(), -1))
    assert price(m, demand(quantity=2, k="a")) == 12.0
    for d in [demand(quantity=20, k="a"), demand(quantity=2, k="b"), demand(date=FEB1, quantity=2, k="a")]:
        assert price(m, d) == -1.0


def test_chosen_row_with_undefined_result_does_not_fall_through():
    m = matrix_of((MatrixRow(), "missing + 1"), (MatrixRow(), 2))
    assert price(m, demand()) is UNDEF


# -- copies -------------------------------------------------------------------


def test_row_is_copied_by_add_row():
    row = row_with(("add_condition_quantity_in_range", 0, 5), ("add_variable", "x", 1))
    m = MatrixProcedure()
    m.add_row(row, "x * 10")
    m.add_row(row, "x * 20")
    # Changing the template afterwards reaches neither row already added.
    row.add_condition_quantity_is(3)
    row.add_variable("x", 2)
    m.add_row(row, "x * 30")
    m.add_row(MatrixRow(), -1)
    assert [price(m, demand(quantity=q)) for q in (1, 3, 7)] == [10.0, 10.0, -1.0]

    # The same template serves a second matrix with the cells it has now.
    m2 = matrix_of((row, "x * 30"), (MatrixRow(), -1))
    assert [price(m2, demand(quantity=q)) for q in (1, 3)] == [-1.0, 60.0]


def test_program_keeps_the_rows_it_was_given():
    m = matrix_of(
        (row_with(("add_condition_quantity_is", 1)), 1),
        (row_with(("add_condition_quantity_is", 2)), 2),
    )
    p6 = Program()
    p6.add_matrix_procedure(6, m)
    m.add_row(MatrixRow(), 3)
    p8 = Program()
    p8.add_matrix_procedure(8, m)
    assert [p6.execute(demand(quantity=q), UNDEF) for q in (1, 2, 5)] == [1.0, 2.0, UNDEF]
    assert [p8.execute(demand(quantity=q), UNDEF) for q in (1, 2, 5)] == [1.0, 2.0, 3.0]
    assert p6.execute_many([demand(quantity=q) for q in (1, 2, 5)], UNDEF) == [1.0, 2.0, UNDEF]


def test_program_owns_its_copy_of_the_matrix():
    row = row_with(("add_condition_attr_is", "name", "x" * 100), ("add_variable", "v", 2))
    m = matrix_of((row, "v * 3"))
    p = Program()
    p.add_matrix_procedure(1, m)
    del row, m
    assert p.execute(demand(name="x" * 100), UNDEF) == 6.0
    assert p.copy().execute(demand(name="x" * 100), UNDEF) == 6.0


# -- holds --------------------------------------------------------------------


def test_row_is_held_exclusively_during_its_own_calls():
    row = MatrixRow()
    m = MatrixProcedure()
    seen = []

    def reenter_row():
        with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
            row.add_default("y", 1)
        # add_row only reads the row, and a row being filled cannot be read.
        with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
            m.add_row(row, 1)
        seen.append(True)

    row.add_variable("x", Floaty(2.0, reenter_row))
    assert seen == [True]
    m.add_row(row, "x + 1")
    # The failed calls left both builders as they were.
    assert price(m, demand()) == 3.0
    assert price(matrix_of((row, "y")), demand()) is UNDEF


def test_matrix_is_held_exclusively_during_add_row():
    m = MatrixProcedure()
    row = row_with(("add_condition_quantity_is", 1))
    seen = []

    def reenter():
        with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
            m.add_row(MatrixRow(), 1)
        with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
            Program().add_matrix_procedure(1, m)
        # The row was copied before the code was converted: it is free again,
        # and this change does not reach the row being added.
        row.add_condition_quantity_is(2)
        seen.append(True)

    m.add_row(row, Floaty(7.0, reenter))
    assert seen == [True]
    assert price(m, demand(quantity=1)) == 7.0
    assert price(m, demand(quantity=2)) is UNDEF
