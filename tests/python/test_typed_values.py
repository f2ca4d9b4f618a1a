"""Typed values: what Python objects become as demand attributes, and how they
come back through UnitaryDemand.attr.

The order between typed values is only observable through programs; the
engine's own tests check it.
"""

import datetime
import math
import sys

import pytest
from hypothesis import given
from hypothesis import strategies as st

from _lowlevel import ExternalObject, UnitaryDemand

D = datetime.datetime
T = datetime.timedelta


def roundtrip(value):
    """The value stored as an attribute and read back."""
    d = UnitaryDemand(D(2024, 1, 1), 1.0, D(2024, 1, 1), {"v": value})
    return d.attr("v")


def replaced(value):
    """The same through replace_attr, which converts the value on its own."""
    return UnitaryDemand.default().replace_attr("v", value).attr("v")


CONVERT = [roundtrip, replaced]


# -- numbers -------------------------------------------------------------------------


class Real(float):
    def __float__(self):
        return 0.0  # the stored value counts, not __float__


class Whole(int):
    def __float__(self):
        return 0.0  # an int is converted by its value


@pytest.mark.parametrize("convert", CONVERT)
@pytest.mark.parametrize(
    "value, expected",
    [
        (True, 1.0),
        (False, 0.0),
        (3, 3.0),
        (-7, -7.0),
        (2**53 + 1, float(2**53 + 1)),  # nearest double
        (10**308, 1e308),
        (2.5, 2.5),
        (-0.0, -0.0),
        (math.inf, math.inf),
        (-math.inf, -math.inf),
        (sys.float_info.min / 2, sys.float_info.min / 2),
        (Real(1.5), 1.5),
        (Whole(4), 4.0),
    ],
)
def test_numbers_come_back_as_floats(convert, value, expected):
    got = convert(value)
    assert type(got) is float
    assert got == expected
    assert math.copysign(1.0, got) == math.copysign(1.0, expected)


@pytest.mark.parametrize("convert", CONVERT)
def test_nan_is_a_number(convert):
    assert math.isnan(convert(math.nan))


@pytest.mark.parametrize("convert", CONVERT)
def test_int_too_large_for_a_double(convert):
    with pytest.raises(OverflowError) as info:
        convert(10**400)
    assert "argument" not in str(info.value)


# -- strings ----------------------------------------------------------------------------


@pytest.mark.parametrize("convert", CONVERT)
@pytest.mark.parametrize("text", ["", "abc", "caf\u00e9", "\U0001f600", "a\x00b", "1"])
def test_strings_round_trip(convert, text):
    got = convert(text)
    assert type(got) is str
    assert got == text


def test_str_subclass_comes_back_as_str():
    class Text(str):
        pass

    got = roundtrip(Text("x"))
    assert type(got) is str and got == "x"


def test_lone_surrogate_cannot_be_stored():
    with pytest.raises(UnicodeEncodeError):
        roundtrip("a\ud800")


# -- date-times -------------------------------------------------------------------------------


@pytest.mark.parametrize("convert", CONVERT)
@pytest.mark.parametrize(
    "value",
    [
        D(2024, 2, 29, 13, 45, 10, 123456),
        D(1, 1, 1),
        D(9999, 12, 31, 23, 59, 59, 999999),
        D(1969, 12, 31, 23, 59, 59, 999999),
        D(1900, 2, 28),
        D(2000, 2, 29, 12),
    ],
)
def test_datetimes_round_trip(convert, value):
    got = convert(value)
    assert type(got) is D
    assert got == value
    assert got.tzinfo is None and got.fold == 0


@given(st.datetimes())
def test_every_naive_datetime_round_trips(value):
    got = roundtrip(value.replace(fold=0))
    assert got == value and got.fold == 0


class UTC(datetime.tzinfo):
    def utcoffset(self, dt):
        return T(0)


@pytest.mark.parametrize("convert", CONVERT)
@pytest.mark.parametrize(
    "value, message",
    [
        (D(2024, 1, 1, tzinfo=datetime.timezone.utc), "Cannot pass a tz-aware datetime"),
        (D(2024, 1, 1, tzinfo=UTC()), "Cannot pass a tz-aware datetime"),
        (D(2024, 1, 1, tzinfo=datetime.timezone.utc, fold=1), "Cannot pass a tz-aware datetime"),
        (D(2024, 1, 1, fold=1), "Cannot pass a folded datetime"),
    ],
)
def test_zoned_and_folded_datetimes_are_refused(convert, value, message):
    with pytest.raises(ValueError) as info:
        convert(value)
    assert str(info.value) == message


class Moment(D):
    """A datetime subclass: its tzinfo and fold are read as attributes."""


class Zoned(D):
    @property
    def tzinfo(self):
        return UTC()


class Folded(D):
    @property
    def fold(self):
        return 1


class Broken(D):
    @property
    def tzinfo(self):
        raise RuntimeError("unreadable")

    @property
    def fold(self):
        raise RuntimeError("unreadable")


class Uncomparable:
    def __eq__(self, other):
        raise RuntimeError("cannot compare")


class OddFold(D):
    @property
    def fold(self):
        return Uncomparable()


class FoldZeroish(D):
    @property
    def fold(self):
        return 0.0  # equal to 0 by Python's comparison


@pytest.mark.parametrize(
    "cls, error",
    [
        (Moment, None),
        (Zoned, "Cannot pass a tz-aware datetime"),
        (Folded, "Cannot pass a folded datetime"),
        (Broken, None),  # a failed read counts as naive, fold 0
        (OddFold, None),  # so does a failed comparison
        (FoldZeroish, None),
    ],
)
def test_datetime_subclasses_are_checked_through_attributes(cls, error):
    value = cls(2024, 5, 6, 7, 8, 9, 10)
    if error is None:
        got = roundtrip(value)
        assert type(got) is D and got == D(2024, 5, 6, 7, 8, 9, 10)
    else:
        with pytest.raises(ValueError) as info:
            roundtrip(value)
        assert str(info.value) == error


# -- durations --------------------------------------------------------------------------------

MAX_SECONDS = 2**31 - 1


@pytest.mark.parametrize("convert", CONVERT)
@pytest.mark.parametrize(
    "value",
    [
        T(0),
        T(microseconds=-1),
        T(microseconds=1),
        T(days=1, seconds=5),
        T(days=-1, seconds=5),
        T(seconds=-1.5),
        T(seconds=MAX_SECONDS, microseconds=999999),
        T(seconds=-(2**31)),
        T(seconds=-(2**31), microseconds=999999),
    ],
)
def test_timedeltas_round_trip(convert, value):
    got = convert(value)
    assert type(got) is T
    assert got == value


@given(st.timedeltas(min_value=T(seconds=-(2**31)), max_value=T(seconds=MAX_SECONDS, microseconds=999999)))
def test_every_timedelta_in_range_round_trips(value):
    assert roundtrip(value) == value


@pytest.mark.parametrize(
    "value",
    [T(seconds=MAX_SECONDS + 1), T(seconds=-(2**31) - 1), T(seconds=-(2**31) - 1, microseconds=999999), T.max, T.min],
)
def test_timedeltas_beyond_32_bit_seconds_are_refused(value):
    with pytest.raises(OverflowError) as info:
        roundtrip(value)
    assert "timedelta" in str(info.value)


def test_timedelta_subclass():
    class Span(T):
        pass

    got = roundtrip(Span(hours=2))
    assert type(got) is T and got == T(hours=2)


# -- references ---------------------------------------------------------------------------------


@pytest.mark.parametrize("convert", CONVERT)
@pytest.mark.parametrize(
    "value, expected",
    [
        (("catalog.item", 7), ExternalObject("catalog.item", 7)),
        (("", 0), ExternalObject("", 0)),
        (("x", 2**64 - 1), ExternalObject("x", 2**64 - 1)),
        (ExternalObject("a", 1), ExternalObject("a", 1)),
    ],
)
def test_references_come_back_as_new_external_objects(convert, value, expected):
    got = convert(value)
    assert type(got) is ExternalObject
    assert got == expected
    assert got is not value


def test_subclass_instance_becomes_a_plain_reference():
    class LocalRef(ExternalObject):
        pass

    got = roundtrip(LocalRef("a", 1))
    assert type(got) is ExternalObject and got == ExternalObject("a", 1)


def test_each_read_makes_a_new_object():
    d = UnitaryDemand(D(2024, 1, 1), 1.0, D(2024, 1, 1), {"r": ("a", 1)})
    first, second = d.attr("r"), d.attr("r")
    assert first is not second
    assert first == second


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (("a", 1, 2), ValueError, "Expected a tuple with exactly two items"),
        ((), ValueError, "Expected a tuple with exactly two items"),
        (("a", -1), OverflowError, None),
        (("a", 2**64), OverflowError, None),
    ],
)
def test_bad_reference_tuples_raise_unprefixed(value, exc, message):
    for convert in CONVERT:
        with pytest.raises(exc) as info:
            convert(value)
        assert type(info.value) is exc
        if message is not None:
            assert str(info.value) == message
        assert "argument" not in str(info.value)


@pytest.mark.parametrize("value", [(1, 1), ("a", 1.0), ("a", "1")])
def test_bad_reference_items_raise_type_error(value):
    with pytest.raises(TypeError, match=r"^argument 'attrs': "):
        roundtrip(value)
    with pytest.raises(TypeError, match=r"^argument 'value': "):
        replaced(value)


# -- refused kinds --------------------------------------------------------------------------------


class Custom:
    class Inner:
        pass


@pytest.mark.parametrize(
    "value, qualname",
    [
        (None, "NoneType"),
        ([1], "list"),
        ({"a": 1}, "dict"),
        (datetime.date(2024, 1, 1), "date"),
        (datetime.time(1, 2), "time"),
        (b"bytes", "bytes"),
        (1j, "complex"),
        (Custom.Inner(), "Custom.Inner"),
    ],
)
def test_other_kinds_are_refused(value, qualname):
    text = f"Invalid type as typed value in programs '{qualname}'"
    with pytest.raises(TypeError) as info:
        roundtrip(value)
    assert str(info.value) == f"argument 'attrs': {text}"
    assert str(info.value.__cause__) == text
    with pytest.raises(TypeError) as info:
        replaced(value)
    assert str(info.value) == f"argument 'value': {text}"
