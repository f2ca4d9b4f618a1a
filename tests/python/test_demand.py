"""UnitaryDemand and NullDemand: construction, attributes, replace_attr."""

import datetime

import pytest

from _lowlevel import ExternalObject, NullDemand, Program, UnitaryDemand

D = datetime.datetime
DAY = D(2024, 3, 1, 12, 30)


def demand(attrs=None, date=DAY, quantity=1.0, start_date=DAY):
    return UnitaryDemand(date, quantity, start_date, {} if attrs is None else attrs)


# -- the classes ----------------------------------------------------------------------


def test_class_properties_and_docstrings():
    for cls in (UnitaryDemand, NullDemand):
        assert cls.__module__ == "vaskel"
    assert UnitaryDemand.__text_signature__ == "(date, quantity, start_date, attrs)"
    assert UnitaryDemand.__doc__ == ""
    assert UnitaryDemand.default.__text_signature__ == "($cls)"
    assert UnitaryDemand.attr.__text_signature__ == "($self, attr)"
    assert UnitaryDemand.replace_attr.__text_signature__ == "($self, attr, value)"
    assert UnitaryDemand.date.__doc__ == ""
    assert NullDemand.__text_signature__ == "()"
    assert NullDemand.__doc__ == (
        "The null demand.\n\nThis demand does implement any of the replace methods.  It mostly serves\n"
        "to test procedures which are invariant to the demand."
    )


@pytest.mark.parametrize("cls", [UnitaryDemand, NullDemand])
def test_not_subclassable(cls):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})


def test_demands_cannot_be_changed():
    d = demand({"a": 1})
    with pytest.raises(AttributeError):
        d.date = D(2000, 1, 1)
    with pytest.raises(AttributeError):
        d.quantity = 2
    with pytest.raises(AttributeError):
        d.extra = 1
    with pytest.raises(AttributeError):
        NullDemand().extra = 1


def test_no_other_members():
    d = demand({"a": 1})
    for name in ("quantity", "start_date", "attrs"):
        assert not hasattr(d, name)


def test_equality_is_identity():
    a, b = demand({"a": 1}), demand({"a": 1})
    assert a == a and a != b


# -- construction ----------------------------------------------------------------------------


def test_default():
    d = UnitaryDemand.default()
    assert d.date == D(1970, 1, 1, 0, 0)
    assert d.attr("anything") is None
    assert type(d) is UnitaryDemand


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((DAY, 2, DAY, {"a": 1}), {}),
        ((), {"attrs": {"a": 1}, "start_date": DAY, "quantity": 2, "date": DAY}),
        ((DAY, 2), {"attrs": {"a": 1}, "start_date": DAY}),
    ],
)
def test_arguments_by_position_and_keyword(args, kwargs):
    for build in (UnitaryDemand, lambda *a, **k: UnitaryDemand.__new__(UnitaryDemand, *a, **k)):
        d = build(*args, **kwargs)
        assert d.date == DAY
        assert d.attr("a") == 1.0


class Quantity:
    def __float__(self):
        return 2.0


class Count:
    def __index__(self):
        return 2


def quantity_probe():
    """A program answering 1.0 for a quantity in [2, 2.5), 0.0 otherwise."""
    p = Program()
    p.add_constant_procedure(1, 1.0)
    p.add_constant_procedure(2, 0.0)
    p.add_branching_procedure_with_quantity_pred(3, [(2, 2.5, 1)], 2, False)
    return p


@pytest.mark.parametrize("quantity", [2, 2.0, Quantity(), Count(), 2**1 + 0.25])
def test_quantity_accepts_what_float_accepts(quantity):
    assert quantity_probe().execute(demand(quantity=quantity), None) == 1.0


@pytest.mark.parametrize("quantity", [True, -1e300, float("inf"), float("nan")])
def test_quantity_is_not_range_checked(quantity):
    assert quantity_probe().execute(demand(quantity=quantity), None) == 0.0


def test_attrs_accepts_a_dict_subclass_and_str_subclass_keys():
    class Attrs(dict):
        pass

    class Name(str):
        pass

    d = demand(Attrs({Name("a"): 1, "b": "x"}))
    assert d.attr("a") == 1.0
    assert d.attr(Name("b")) == "x"


def test_many_attributes():
    attrs = {f"k{i}": i for i in range(300)}
    d = demand(attrs)
    assert [d.attr(f"k{i}") for i in range(300)] == [float(i) for i in range(300)]
    assert d.attr("k300") is None


def test_attribute_values_of_every_kind():
    attrs = {
        "n": 3,
        "s": "text",
        "t": datetime.timedelta(days=2),
        "d": D(2020, 2, 29, 1, 2, 3, 4),
        "r": ("res.partner", 42),
        "e": ExternalObject("res.users", 1),
    }
    d = demand(attrs)
    assert d.attr("n") == 3.0 and type(d.attr("n")) is float
    assert d.attr("s") == "text"
    assert d.attr("t") == datetime.timedelta(days=2)
    assert d.attr("d") == D(2020, 2, 29, 1, 2, 3, 4)
    assert d.attr("r") == ExternalObject("res.partner", 42)
    assert d.attr("e") == ExternalObject("res.users", 1)


def test_attributes_are_copied_at_construction():
    attrs = {"a": 1}
    d = demand(attrs)
    attrs["a"] = 2
    attrs["b"] = 3
    assert d.attr("a") == 1.0
    assert d.attr("b") is None


class Tz(datetime.tzinfo):
    def utcoffset(self, dt):
        return datetime.timedelta(hours=1)


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"date": datetime.date(2024, 1, 1)}, TypeError, "argument 'date': "),
        ({"date": "2024-01-01"}, TypeError, "argument 'date': "),
        ({"date": None}, TypeError, "argument 'date': "),
        ({"start_date": datetime.date(2024, 1, 1)}, TypeError, "argument 'start_date': "),
        ({"date": D(2024, 1, 1, tzinfo=Tz())}, ValueError, "Cannot pass a tz-aware datetime"),
        ({"start_date": D(2024, 1, 1, tzinfo=Tz())}, ValueError, "Cannot pass a tz-aware datetime"),
        ({"start_date": D(2024, 1, 1, fold=1)}, ValueError, "Cannot pass a folded datetime"),
        ({"quantity": "1"}, TypeError, "argument 'quantity': "),
        ({"quantity": None}, TypeError, "argument 'quantity': "),
        ({"quantity": 10**400}, OverflowError, "int too large to convert to float"),
        ({"attrs": [("a", 1)]}, TypeError, "argument 'attrs': "),
        ({"attrs": None}, TypeError, "argument 'attrs': "),
        ({"attrs": {1: 1}}, TypeError, "argument 'attrs': "),
        ({"attrs": {"a": None}}, TypeError, "argument 'attrs': Invalid type as typed value in programs 'NoneType'"),
        ({"attrs": {"a": ("x", 1, 2)}}, ValueError, "Expected a tuple with exactly two items"),
        ({"attrs": {"a": D(2024, 1, 1, tzinfo=Tz())}}, ValueError, "Cannot pass a tz-aware datetime"),
        ({"attrs": {"a": D(2024, 1, 1, fold=1)}}, ValueError, "Cannot pass a folded datetime"),
        ({"attrs": {"a\ud800": 1}}, UnicodeEncodeError, None),
    ],
)
def test_constructor_conversion_errors(kwargs, exc, message):
    args = {"date": DAY, "quantity": 1.0, "start_date": DAY, "attrs": {}, **kwargs}
    with pytest.raises(exc) as info:
        UnitaryDemand(**args)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value).startswith(message)
    if exc is not TypeError:
        assert "argument" not in str(info.value)


def test_arguments_are_converted_in_order():
    # Both date and attrs are wrong: the first one in the signature is reported.
    with pytest.raises(TypeError, match="^argument 'date': "):
        UnitaryDemand(None, 1.0, DAY, None)
    with pytest.raises(ValueError, match="tz-aware"):
        UnitaryDemand(DAY, 1.0, D(2024, 1, 1, tzinfo=Tz()), {"a": None})


NEW = "UnitaryDemand.__new__()"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, f"{NEW} missing 4 required positional arguments: 'date', 'quantity', 'start_date', and 'attrs'"),
        ((DAY, 1.0, DAY), {}, f"{NEW} missing 1 required positional argument: 'attrs'"),
        ((DAY, 1.0), {}, f"{NEW} missing 2 required positional arguments: 'start_date' and 'attrs'"),
        # Keywords given out of order: the list still follows the parameters.
        ((), {"attrs": {}, "date": DAY}, f"{NEW} missing 2 required positional arguments: 'quantity' and 'start_date'"),
        ((DAY, 1.0, DAY, {}, 5), {}, f"{NEW} takes 4 positional arguments but 5 were given"),
        ((DAY, 1.0, DAY, {}), {"colour": 1}, f"{NEW} got an unexpected keyword argument 'colour'"),
        ((DAY, 1.0, DAY, {}), {"date": DAY}, f"{NEW} got multiple values for argument 'date'"),
    ],
)
def test_constructor_binding_errors(args, kwargs, message):
    # Through the class call (vectorcall) and through __new__ (tuple and dict).
    with pytest.raises(TypeError) as info:
        UnitaryDemand(*args, **kwargs)
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        UnitaryDemand.__new__(UnitaryDemand, *args, **kwargs)
    assert str(info.value) == message


# -- attr ------------------------------------------------------------------------------------------


def test_attr_of_an_absent_name_is_none():
    d = demand({"a": 1})
    assert d.attr("b") is None
    assert d.attr("") is None
    assert d.attr("A") is None
    assert d.attr(attr="a") == 1.0


def test_attr_with_a_non_str_name():
    with pytest.raises(TypeError) as info:
        demand({"a": 1}).attr(5)
    assert not str(info.value).startswith("argument")


def test_attr_binding_errors():
    d = demand()
    with pytest.raises(TypeError, match=r"^UnitaryDemand.attr\(\) missing 1 required positional argument: 'attr'$"):
        d.attr()
    with pytest.raises(TypeError, match=r"^UnitaryDemand.attr\(\) takes 1 positional arguments but 2 were given$"):
        d.attr("a", "b")


def test_empty_name_is_an_attribute_name_like_any_other():
    d = demand({"": "empty"})
    assert d.attr("") == "empty"


# -- replace_attr -------------------------------------------------------------------------------------


def test_replace_attr_adds_a_missing_attribute_in_the_new_demand_only():
    d = demand({"a": 1})
    e = d.replace_attr("b", "x")
    assert e is not d and type(e) is UnitaryDemand
    assert e.attr("b") == "x"
    assert e.attr("a") == 1.0
    assert d.attr("b") is None


def test_replace_attr_replaces_an_existing_value_in_the_new_demand_only():
    d = demand({"a": 1, "b": 2, "c": 3})
    e = d.replace_attr("b", ("m", 1))
    assert e.attr("b") == ExternalObject("m", 1)
    assert (e.attr("a"), e.attr("c")) == (1.0, 3.0)
    assert d.attr("b") == 2.0


def test_replace_attr_keeps_the_dates():
    d = demand({"a": 1}, date=D(2001, 2, 3, 4, 5, 6, 7), start_date=D(1999, 1, 1))
    e = d.replace_attr(value=5, attr="a")
    assert e.date == D(2001, 2, 3, 4, 5, 6, 7)
    assert e.attr("a") == 5.0


def test_replace_attr_chains():
    d = UnitaryDemand.default()
    for i in range(20):
        d = d.replace_attr(f"k{19 - i}", i)
    assert [d.attr(f"k{i}") for i in range(20)] == [float(19 - i) for i in range(20)]


@pytest.mark.parametrize(
    "args, exc, message",
    [
        ((5, 1), TypeError, "argument 'attr': "),
        (("a", None), TypeError, "argument 'value': Invalid type as typed value in programs 'NoneType'"),
        (("a", ("x",)), ValueError, "Expected a tuple with exactly two items"),
        (("a",), TypeError, "UnitaryDemand.replace_attr() missing 1 required positional argument: 'value'"),
    ],
)
def test_replace_attr_errors_leave_the_demand_unchanged(args, exc, message):
    d = demand({"a": 1})
    with pytest.raises(exc) as info:
        d.replace_attr(*args)
    assert str(info.value).startswith(message)
    assert d.attr("a") == 1.0


# -- date -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("value", [D(2024, 2, 29, 13, 45, 10, 123456), D(1, 1, 1), D(9999, 12, 31, 23, 59, 59, 999999)])
def test_date_property(value):
    got = demand(date=value).date
    assert got == value and type(got) is D and got.tzinfo is None and got.fold == 0


def test_date_from_a_datetime_subclass_comes_back_as_datetime():
    class Moment(D):
        pass

    got = demand(date=Moment(2024, 1, 2)).date
    assert type(got) is D and got == D(2024, 1, 2)


# -- NullDemand ----------------------------------------------------------------------------------------


def test_null_demand():
    assert type(NullDemand()) is NullDemand
    with pytest.raises(TypeError) as info:
        NullDemand(1)
    assert str(info.value) == "NullDemand.__new__() takes 0 positional arguments but 1 was given"
    with pytest.raises(TypeError) as info:
        NullDemand(x=1)
    assert str(info.value) == "NullDemand.__new__() got an unexpected keyword argument 'x'"

