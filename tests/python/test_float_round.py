"""float_round: the decimal rounding of the engine, through its argument binding."""

import math

import pytest
from hypothesis import given, settings, strategies as st

from _lowlevel import float_round

METHODS = ("UP", "DOWN", "HALF-UP")

# value, digits, then the result for UP, DOWN and HALF-UP.
WORKED = [
    (2.675, 2, 2.68, 2.67, 2.68),
    (-1.5, 0, -2.0, -1.0, -2.0),
    (2.5, 0, 3.0, 2.0, 3.0),
    (-2.5, 0, -3.0, -2.0, -3.0),
    (1.005, 2, 1.01, 1.0, 1.01),
    (0.285, 2, 0.29, 0.28, 0.29),
    (99.995, 2, 100.0, 99.99, 100.0),
    (0.125, 2, 0.13, 0.12, 0.13),
    (1.23456789, 4, 1.2346, 1.2345, 1.2346),
    (-1.23456789, 2, -1.24, -1.23, -1.23),
    (1234.5678, 2, 1234.57, 1234.56, 1234.57),
    (0.1, 0, 1.0, 0.0, 0.0),
    (1.15, 1, 1.2, 1.1, 1.2),
    (1.15, 2, 1.15, 1.15, 1.15),
    (0.1 + 0.2, 2, 0.3, 0.3, 0.3),
    (1.0000000000000002, 2, 1.0, 1.0, 1.0),
    (0.7999999999999999, 1, 0.8, 0.8, 0.8),
    (0.4999999999999999, 0, 1.0, 0.0, 1.0),
    (-0.004, 2, -0.01, 0.0, 0.0),
    (-0.0, 2, 0.0, 0.0, 0.0),
    (123456789012345.67, 2, 123456789012345.7, 123456789012345.7, 123456789012345.7),
    (3000000000000000.5, 2, 3000000000000001.0, 3000000000000001.0, 3000000000000001.0),
    (1e20, 2, 1e20, 1e20, 1e20),
    (1e-29, 2, 0.0, 0.0, 0.0),
]


def same_float(a, b):
    """Equal, and the same sign for zeros (a rounded -0.004 must be +0.0)."""
    return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)


@pytest.mark.parametrize("value, digits, up, down, half_up", WORKED)
def test_worked_table(value, digits, up, down, half_up):
    got = [float_round(value, digits, m) for m in METHODS]
    assert all(same_float(g, e) for g, e in zip(got, (up, down, half_up))), got


@pytest.mark.parametrize(
    "value, digits",
    [
        (1.15, 5),  # digits beyond the decimal's scale change nothing
        (1.15, 255),
        (1e20, 0),  # integers below 2**96 come back unchanged
        (-1e20, 255),
        (2.0**53 + 2, 0),
        (2.0**96, 0),
        (-(2.0**96), 3),
        (2.0**97, 0),  # no decimal: returned unchanged
        (-(2.0**200), 2),
        (math.inf, 2),
        (-math.inf, 0),
    ],
)
@pytest.mark.parametrize("method", METHODS)
def test_values_that_come_back_unchanged(value, digits, method):
    assert same_float(float_round(value, digits, method), value)


@pytest.mark.parametrize("method", METHODS)
def test_nan_comes_back_as_nan(method):
    assert math.isnan(float_round(math.nan, 2, method))


class Floaty:
    def __float__(self):
        return 2.675


class Indexy:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, expected",
    [
        ((7, 2, "UP"), 7.0),  # an int value
        ((Floaty(), 2, "DOWN"), 2.67),  # __float__
        ((Indexy(3), 2, "UP"), 3.0),  # __index__ as a value
        ((True, 2, "UP"), 1.0),
        ((2.675, Indexy(1), "HALF-UP"), 2.7),  # __index__ as digits
        ((2.675, True, "HALF-UP"), 2.7),  # bool digits are 0 and 1
        ((2.675, 0, "HALF-UP"), 3.0),
        ((2.675, 2, Text("DOWN")), 2.67),  # str subclass
    ],
)
def test_accepted_argument_kinds(args, expected):
    result = float_round(*args)
    assert type(result) is float
    assert result == expected


def test_keywords_in_any_order():
    assert float_round(value=2.675, precision_digits=2, rounding_method="UP") == 2.68
    assert float_round(rounding_method="DOWN", value=2.675, precision_digits=2) == 2.67
    assert float_round(2.675, rounding_method="DOWN", precision_digits=1) == 2.6


@settings(deadline=None)
@given(
    value=st.floats(allow_nan=False),
    digits=st.integers(0, 255),
    method=st.sampled_from(METHODS),
)
def test_keywords_bind_like_positions(value, digits, method):
    by_position = float_round(value, digits, method)
    by_keyword = float_round(precision_digits=digits, rounding_method=method, value=value)
    assert same_float(by_position, by_keyword)


# -- binding errors: TypeError with CPython's wording, first failed check wins --

BINDING_ERRORS = [
    ((), {}, "float_round() missing 3 required positional arguments: "
     "'value', 'precision_digits', and 'rounding_method'"),
    ((2.675,), {}, "float_round() missing 2 required positional arguments: "
     "'precision_digits' and 'rounding_method'"),
    ((2.675, 2), {}, "float_round() missing 1 required positional argument: 'rounding_method'"),
    ((2.675,), {"rounding_method": "UP"},
     "float_round() missing 1 required positional argument: 'precision_digits'"),
    ((1, 2, "UP", 4), {}, "float_round() takes 3 positional arguments but 4 were given"),
    ((1, 2, "UP", 4, 5), {"foo": 1}, "float_round() takes 3 positional arguments but 5 were given"),
    ((2.675, 2, "UP"), {"foo": 1}, "float_round() got an unexpected keyword argument 'foo'"),
    ((2.675, 2, "UP"), {"value": 1}, "float_round() got multiple values for argument 'value'"),
    # keywords are examined in the order given, before missing arguments
    ((1,), {"foo": 1, "value": 2}, "float_round() got an unexpected keyword argument 'foo'"),
    ((1,), {"value": 2, "foo": 1}, "float_round() got multiple values for argument 'value'"),
    ((), {"foo": 1}, "float_round() got an unexpected keyword argument 'foo'"),
    # binding comes before any conversion
    (("x", 2), {}, "float_round() missing 1 required positional argument: 'rounding_method'"),
]


@pytest.mark.parametrize("args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        float_round(*args, **kwargs)
    assert str(info.value) == message
    assert info.value.__cause__ is None


# -- conversion errors: a TypeError names the argument, others pass unchanged --

PREFIXED = [
    (("x", 2, "UP"), "argument 'value': must be real number, not str"),
    ((None, 2, "UP"), "argument 'value': must be real number, not NoneType"),
    ((2.675, 2.0, "UP"),
     "argument 'precision_digits': 'float' object cannot be interpreted as an integer"),
    ((2.675, "2", "UP"),
     "argument 'precision_digits': 'str' object cannot be interpreted as an integer"),
    ((2.675, 2, 3), "argument 'rounding_method': expected str, got int"),
    ((2.675, 2, b"UP"), "argument 'rounding_method': expected str, got bytes"),
    ((2.675, 2, None), "argument 'rounding_method': expected str, got NoneType"),
    # converted in parameter order: the first failure ends the call
    (("x", 256, 3), "argument 'value': must be real number, not str"),
    (("x", 2, "BAD"), "argument 'value': must be real number, not str"),
    ((2.675, "2", "BAD"),
     "argument 'precision_digits': 'str' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("args, message", PREFIXED)
def test_conversion_type_errors_name_the_argument(args, message):
    with pytest.raises(TypeError) as info:
        float_round(*args)
    assert str(info.value) == message
    cause = info.value.__cause__
    assert type(cause) is TypeError
    assert message == f"{message.split(': ', 1)[0]}: {cause}"


@pytest.mark.parametrize(
    "args, exception, message",
    [
        ((2.675, 256, "UP"), OverflowError, "out of range integral type conversion attempted"),
        ((2.675, -1, "UP"), OverflowError, "out of range integral type conversion attempted"),
        ((2.675, Indexy(1000), "UP"), OverflowError,
         "out of range integral type conversion attempted"),
        ((2.675, 2**63 - 1, "UP"), OverflowError,
         "out of range integral type conversion attempted"),
        ((2.675, -(2**63), "UP"), OverflowError,
         "out of range integral type conversion attempted"),
        ((10**400, 2, "UP"), OverflowError, "int too large to convert to float"),
        ((2.675, 2, "half-up"), ValueError, "Invalid rounding method half-up"),
        ((2.675, 2, "HALF_UP"), ValueError, "Invalid rounding method HALF_UP"),
        ((2.675, 2, " UP"), ValueError, "Invalid rounding method  UP"),
        ((2.675, 2, "UP "), ValueError, "Invalid rounding method UP "),
        ((2.675, 2, "up"), ValueError, "Invalid rounding method up"),
        ((2.675, 2, ""), ValueError, "Invalid rounding method "),
        ((2.675, 2, "UP\0"), ValueError, "Invalid rounding method UP\0"),
        ((2.675, 2, "HALF\u2010UP"), ValueError, "Invalid rounding method HALF\u2010UP"),
    ],
)
def test_errors_that_are_not_prefixed(args, exception, message):
    with pytest.raises(exception) as info:
        float_round(*args)
    assert type(info.value) is exception
    assert str(info.value) == message


@pytest.mark.parametrize("digits", [2**63, -(2**63) - 1, 2**64, 10**30])
def test_digits_beyond_64_bits_raise_pythons_own_overflow(digits):
    with pytest.raises(OverflowError) as info:
        float_round(2.675, digits, "UP")
    message = str(info.value)
    assert message != "out of range integral type conversion attempted"
    assert not message.startswith("argument")


def test_lone_surrogate_method_is_an_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        float_round(2.675, 2, "UP\ud800")


class StrictTypeError(TypeError):
    pass


class Raises:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error


def test_type_error_subclass_is_prefixed_with_it_as_cause():
    error = StrictTypeError("refused")
    with pytest.raises(TypeError) as info:
        float_round(2.675, Raises(error), "UP")
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'precision_digits': refused"
    assert info.value.__cause__ is error


@pytest.mark.parametrize("error", [ValueError("no"), ZeroDivisionError("zero"), KeyError("k")])
@pytest.mark.parametrize("position", [0, 1])
def test_other_exceptions_from_conversion_pass_unchanged(error, position):
    args = [2.675, 2, "UP"]
    args[position] = Raises(error)
    with pytest.raises(type(error)) as info:
        float_round(*args)
    assert info.value is error


def test_function_documentation():
    assert float_round.__text_signature__ == "(value, precision_digits=2, rounding_method='HALF-UP')"
    assert float_round.__doc__ == (
        "Rounds the 'value' with as many precision digits (after the decimal point)\n"
        'using a rounding method (one of "UP", "DOWN", "HALF-UP").'
    )
