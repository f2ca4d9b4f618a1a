"""Hostile input: whatever Python code hands the module, a call either works or
fails with a clear exception, and the objects it was given (program, matrix
row, matrix procedure, demand) behave exactly as before the failed call.

Each case runs against a fresh World whose every object has an observable
state; the state is compared before and after the call, and the index the
call tried to use must still be free.
"""

import copy
import datetime
import math
import operator
import pickle
import re
import subprocess
import sys
import textwrap
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _lowlevel import ExternalObject, MatrixProcedure, MatrixRow, Program, UnitaryDemand, float_round

D = datetime.datetime
JAN, FEB = D(2024, 1, 1), D(2024, 2, 1)
U = "undefined"
FREE = 9  # the index every hostile building call uses
SUR = "a\udc80b"  # a lone surrogate: no UTF-8 form
NAN, INF = math.nan, math.inf


def demand(quantity=1.0, date=JAN, start_date=JAN, **attrs):
    return UnitaryDemand(date, quantity, start_date, attrs)


PROBES = [demand(nights=1), demand(quantity=4, nights=3), demand(quantity=20), demand(nights="two")]


class World:
    """A program, a matrix row, a matrix procedure and a demand."""

    def __init__(self):
        p = Program()
        p.add_constant_procedure(1, 2.0)
        p.add_getattr_procedure(2, "nights")
        p.add_formula_procedure(3, "#1 * #2 + x", [1, 2])
        p.add_setfallback_procedure(4, {"x": 0.5}, 3)
        self.program = p
        self.row = MatrixRow()
        self.row.add_condition_quantity_in_range(0, 10)
        self.row.add_variable("v", 2.0)
        self.matrix = MatrixProcedure()
        self.matrix.add_row(self.row, "v * 3")
        self.demand = demand(quantity=2, nights=3, room="double", ref=("m", 1))

    def state(self):
        p = self.program
        prices = [p.execute(d, U) for d in PROBES] + p.execute_many(PROBES, U)
        row_matrix = MatrixProcedure()
        row_matrix.add_row(self.row, "v")
        d = self.demand
        return (
            p.procedure_index,
            prices,
            price_matrix(row_matrix),
            price_matrix(self.matrix),
            [d.attr(k) for k in ["nights", "room", "ref", "absent"]],
            d.date,
            p.execute(d, U),
        )

    def index_is_free(self):
        """FREE was not added: adding there works, and prices as 4 did."""
        expected = [self.program.execute(d, U) for d in PROBES]
        self.program.add_identity_procedure(FREE, 4)
        return [self.program.execute(d, U) for d in PROBES] == expected


def price_matrix(matrix):
    q = Program()
    q.add_matrix_procedure(1, matrix)
    return q.execute_many(PROBES, U)


# -- objects that run code inside conversions ------------------------------------------


class Raising:
    """__index__ and __float__ raise the given exception."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


class Returns:
    """__index__ and __float__ answer the given object, whatever its type."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __float__(self):
        return self.value


class Boom(BaseException):
    """Not an Exception: must pass through untouched."""


class Seq:
    """A sequence through __getitem__ only; item `fail_at` raises, and
    __len__ answers `length` (possibly a lie, or an exception)."""

    def __init__(self, items, fail_at=None, length=None):
        self.items, self.fail_at, self.length = items, fail_at, length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        if i == self.fail_at:
            raise LookupError(f"item {i}")
        return self.items[i]


def python_message(f):
    """The text of the exception that Python's own conversion raises."""
    try:
        f()
    except Exception as e:  # noqa: BLE001 -- the message is all we want
        return str(e)
    raise AssertionError("expected an exception")


def prefixed(name, f):
    return f"argument '{name}': {python_message(f)}"


class Zoneish(D):
    """A datetime whose tzinfo property answers an object that is no tzinfo."""

    @property
    def tzinfo(self):
        return 5


class FoldTwo(D):
    @property
    def fold(self):
        return 2


class FoldText(D):
    @property
    def fold(self):
        return "0"  # not equal to the int 0


class FoldTrue(D):
    @property
    def fold(self):
        return True


class TzRaises(D):
    @property
    def tzinfo(self):
        raise RuntimeError("unreadable")


def p_(w):
    return w.program


# -- calls that must fail and change nothing -------------------------------------------

QBRANCH = "add_branching_procedure_with_quantity_pred"


def branch(method, *tuples, otherwise=None):
    return lambda w: getattr(w.program, method)(FREE, list(tuples), otherwise, False)


REFUSED = [
    # __index__ / __float__ that raise, or answer the wrong type.
    ("index raises", lambda w: p_(w).add_constant_procedure(Raising(ZeroDivisionError("idx")), 1.0),
     ZeroDivisionError, "idx"),
    ("float raises TypeError", lambda w: p_(w).add_constant_procedure(FREE, Raising(TypeError("flt"))),
     TypeError, "argument 'value': flt"),
    ("index answers str", lambda w: p_(w).add_constant_procedure(Returns("7"), 1.0),
     TypeError, prefixed("index", lambda: operator.index(Returns("7")))),
    ("float answers str", lambda w: p_(w).add_constant_procedure(FREE, Returns("7")),
     TypeError, prefixed("value", lambda: float(Returns("7")))),
    ("digits answers 300", lambda w: p_(w).add_round_procedure(FREE, Returns(300), "UP", 1),
     OverflowError, "out of range integral type conversion attempted"),
    ("digits raises", lambda w: p_(w).add_round_procedure(FREE, Raising(KeyError("k")), "UP", 1), KeyError, None),
    ("proc raises BaseException", lambda w: p_(w).add_identity_procedure(FREE, Raising(Boom("b"))), Boom, "b"),
    ("procedures item raises", lambda w: p_(w).add_formula_procedure(FREE, "#1", [1, Raising(ValueError("third"))]),
     ValueError, "third"),
    ("env value raises", lambda w: p_(w).add_setenv_procedure(FREE, {"x": 1.0, "y": Raising(RuntimeError("e"))}, 1),
     RuntimeError, "e"),
    ("env value answers str", lambda w: p_(w).add_setfallback_procedure(FREE, {"x": Returns("no")}, 1),
     TypeError, prefixed("environment", lambda: float(Returns("no")))),
    ("default raises", lambda w: p_(w).add_varname_procedure(FREE, "x", Raising(OverflowError("big"))),
     OverflowError, "big"),
    ("quantity bound raises", branch(QBRANCH, (Raising(ArithmeticError("lo")), None, 1)), ArithmeticError, "lo"),
    ("branch proc answers -1", branch(QBRANCH, (None, None, Returns(-1))), OverflowError, None),
    ("otherwise raises", lambda w: p_(w).add_branching_procedure_with_quantity_pred(
        FREE, [], Raising(LookupError("o")), False), LookupError, "o"),
    ("reference id raises", branch("add_branching_procedure_with_match_attr_pred",
                                   ("ref", ("m", Raising(RuntimeError("id"))), 1)), RuntimeError, "id"),
    ("matrix index raises", lambda w: p_(w).add_matrix_procedure(Raising(RuntimeError("m")), w.matrix),
     RuntimeError, "m"),
    ("demand quantity raises", lambda w: demand(quantity=Raising(ZeroDivisionError("q"))), ZeroDivisionError, "q"),
    ("replace_attr id answers float", lambda w: w.demand.replace_attr("ref", ("m", Returns(1.5))),
     TypeError, prefixed("value", lambda: operator.index(Returns(1.5)))),
    ("external id answers float", lambda w: ExternalObject("m", Returns(1.5)),
     TypeError, prefixed("id", lambda: operator.index(Returns(1.5)))),
    ("float_round value answers str", lambda w: float_round(Returns("x"), 2, "UP"),
     TypeError, prefixed("value", lambda: float(Returns("x")))),
    ("row variable raises", lambda w: w.row.add_variable("v", Raising(RuntimeError("r"))), RuntimeError, "r"),
    ("row max answers str", lambda w: w.row.add_condition_quantity_in_range(0, Returns("x")),
     TypeError, prefixed("max", lambda: float(Returns("x")))),
    ("row reference id raises", lambda w: w.row.add_condition_attr_is("ref", ("m", Raising(KeyError("k")))),
     KeyError, None),
    ("add_row code raises", lambda w: w.matrix.add_row(w.row, Raising(RuntimeError("c"))), RuntimeError, "c"),
    ("add_row code answers list", lambda w: w.matrix.add_row(w.row, Returns([])),
     TypeError, prefixed("code", lambda: float(Returns([])))),
    # Loading saved programs and pickled builders: damaged or foreign bytes
    # are refused, and a refused __setstate__ leaves the builder as it was
    # (test_serialize.py checks that copies and pickles answer as the original).
    ("from_bytes of an int", lambda w: Program.from_bytes(7), TypeError,
     "argument 'data': expected a bytes-like object, got int"),
    ("from_bytes of a truncated program", lambda w: Program.from_bytes(w.program.to_bytes()[:-1]), ValueError,
     "Cannot load the program: it is truncated (40 bytes of 41 after the header)"),
    ("from_bytes of a pickle", lambda w: Program.from_bytes(pickle.dumps(w.program)), ValueError,
     "Cannot load the program: it does not start as serialised vaskel data"),
    ("from_bytes of a matrix", lambda w: Program.from_bytes(w.matrix.__reduce__()[2]), ValueError,
     "Cannot load the program: it holds a matrix, not a program"),
    ("row __setstate__ of a str", lambda w: w.row.__setstate__("x"), TypeError,
     "argument 'state': expected a bytes-like object, got str"),
    ("row __setstate__ of a matrix", lambda w: w.row.__setstate__(w.matrix.__reduce__()[2]), ValueError,
     "Cannot load the matrix row: it holds a matrix, not a matrix row"),
    ("matrix __setstate__ of a program", lambda w: w.matrix.__setstate__(w.program.to_bytes()), ValueError,
     "Cannot load the matrix: it holds a program, not a matrix"),
    # Sequences whose __len__ lies or whose __getitem__ raises midway.
    ("demands raise midway", lambda w: p_(w).execute_many(Seq(PROBES, fail_at=2), U), LookupError, "item 2"),
    ("demands len negative", lambda w: p_(w).execute_many(Seq(PROBES, length=-1), U), ValueError, None),
    ("demands len raises", lambda w: p_(w).execute_many(Seq(PROBES, length=ZeroDivisionError("n")), U),
     ZeroDivisionError, "n"),
    ("demands len beyond ssize_t", lambda w: p_(w).execute_many(Seq(PROBES, length=2**63), U), OverflowError, None),
    ("demands len beyond memory", lambda w: p_(w).execute_many(Seq(PROBES, length=2**61), U), MemoryError, None),
    ("demands item not a demand", lambda w: p_(w).execute_many(Seq(PROBES + [1.5]), U), TypeError, "argument 'demands': "),
    ("branches raise midway", lambda w: p_(w).add_branching_procedure_with_quantity_pred(
        FREE, Seq([(None, None, 1), (None, None, 2)], fail_at=1), None, False), LookupError, "item 1"),
    ("branches len negative", lambda w: p_(w).add_branching_procedure_with_validity_pred(
        FREE, Seq([(None, None, 1)], length=-1), None, True), ValueError, None),
    ("procedures raise midway", lambda w: p_(w).add_formula_procedure(FREE, "#1", Seq([1, 2], fail_at=1)),
     LookupError, "item 1"),
    # Lone surrogates in every string parameter.
    ("surrogate attr", lambda w: p_(w).add_getattr_procedure(FREE, SUR), UnicodeEncodeError, None),
    ("surrogate formula", lambda w: p_(w).add_formula_procedure(FREE, SUR, []), UnicodeEncodeError, None),
    ("surrogate formula name", lambda w: p_(w).add_formula_procedure(FREE, f"'{SUR}'", []), UnicodeEncodeError, None),
    ("surrogate varname", lambda w: p_(w).add_varname_procedure(FREE, SUR, 1.0), UnicodeEncodeError, None),
    ("surrogate title", lambda w: p_(w).add_undefined_procedure(FREE, SUR), UnicodeEncodeError, None),
    ("surrogate method", lambda w: p_(w).add_round_procedure(FREE, 2, SUR, 1), UnicodeEncodeError, None),
    ("surrogate env key", lambda w: p_(w).add_setenv_procedure(FREE, {"x": 1.0, SUR: 1.0}, 1),
     UnicodeEncodeError, None),
    ("surrogate fallback key", lambda w: p_(w).add_setfallback_procedure(FREE, {SUR: 1.0}, 1),
     UnicodeEncodeError, None),
    ("surrogate match name", branch("add_branching_procedure_with_match_attr_pred", (SUR, 1, 1)),
     UnicodeEncodeError, None),
    ("surrogate match value", branch("add_branching_procedure_with_match_attr_pred", ("room", SUR, 1)),
     UnicodeEncodeError, None),
    ("surrogate match reference", branch("add_branching_procedure_with_match_attr_pred", ("ref", (SUR, 1), 1)),
     UnicodeEncodeError, None),
    ("surrogate range name", branch("add_branching_procedure_with_attr_in_range_pred", (SUR, None, None, 1)),
     UnicodeEncodeError, None),
    ("surrogate range bound", branch("add_branching_procedure_with_attr_in_range_pred", ("room", "a", SUR, 1)),
     UnicodeEncodeError, None),
    ("surrogate demand key", lambda w: UnitaryDemand(JAN, 1, JAN, {"a": 1, SUR: 1}), UnicodeEncodeError, None),
    ("surrogate demand value", lambda w: UnitaryDemand(JAN, 1, JAN, {"a": SUR}), UnicodeEncodeError, None),
    ("surrogate attr()", lambda w: w.demand.attr(SUR), UnicodeEncodeError, None),
    ("surrogate replace name", lambda w: w.demand.replace_attr(SUR, 1), UnicodeEncodeError, None),
    ("surrogate replace value", lambda w: w.demand.replace_attr("room", SUR), UnicodeEncodeError, None),
    ("surrogate external name", lambda w: ExternalObject(SUR, 1), UnicodeEncodeError, None),
    ("surrogate from_tuple", lambda w: ExternalObject.from_tuple((SUR, 1)), UnicodeEncodeError, None),
    ("surrogate reference string", lambda w: ExternalObject.from_reference_string(SUR + ", 1"),
     UnicodeEncodeError, None),
    ("surrogate float_round", lambda w: float_round(1.0, 2, SUR), UnicodeEncodeError, None),
    ("surrogate row attr", lambda w: w.row.add_condition_attr_is(SUR, 1), UnicodeEncodeError, None),
    ("surrogate row value", lambda w: w.row.add_condition_attr_is("room", SUR), UnicodeEncodeError, None),
    ("surrogate row range", lambda w: w.row.add_condition_attr_in_range(SUR, 1, 2), UnicodeEncodeError, None),
    ("surrogate row variable", lambda w: w.row.add_variable(SUR, 1), UnicodeEncodeError, None),
    ("surrogate row default", lambda w: w.row.add_default(SUR, 1), UnicodeEncodeError, None),
    ("surrogate row code", lambda w: w.matrix.add_row(w.row, SUR), UnicodeEncodeError, None),
    # Huge ints.
    ("huge index", lambda w: p_(w).add_constant_procedure(10**100, 1.0), OverflowError, None),
    ("index 2**64", lambda w: p_(w).add_identity_procedure(FREE, 2**64), OverflowError, None),
    ("huge digits", lambda w: p_(w).add_round_procedure(FREE, 10**100, "UP", 1), OverflowError, None),
    ("huge float", lambda w: p_(w).add_constant_procedure(FREE, 10**400), OverflowError, None),
    ("huge quantity bound", branch(QBRANCH, (10**400, None, 1)), OverflowError, None),
    ("huge capacity", lambda w: Program(10**100), OverflowError, None),
    ("huge quantity", lambda w: demand(quantity=10**400), OverflowError, None),
    ("huge typed value", lambda w: demand(n=10**400), OverflowError, None),
    ("huge replaced value", lambda w: w.demand.replace_attr("nights", 10**400), OverflowError, None),
    ("huge match value", branch("add_branching_procedure_with_match_attr_pred", ("n", 10**400, 1)),
     OverflowError, None),
    ("huge row value", lambda w: w.row.add_condition_attr_is("n", -(10**400)), OverflowError, None),
    ("huge external id", lambda w: ExternalObject("m", 10**100), OverflowError, None),
    ("huge tuple id", lambda w: ExternalObject.from_tuple(("m", 2**64)), OverflowError, None),
    ("huge reference-string id", lambda w: ExternalObject.from_reference_string("m, " + "9" * 30),
     ValueError, "Expected a string with the format `(name, id)`, got 'm, " + "9" * 30 + "'"),
    ("huge float_round digits", lambda w: float_round(1.0, 10**100, "UP"), OverflowError, None),
    ("huge float_round value", lambda w: float_round(10**400, 2, "UP"), OverflowError, None),
    ("huge sub-step", lambda w: p_(w).add_formula_procedure(FREE, "#" + "9" * 25, [1]),
     ValueError, "Step number too large at offset 0"),
    # Datetime subclasses with odd tzinfo and fold.
    ("tzinfo answers an int", lambda w: demand(date=Zoneish(2024, 1, 1)), ValueError, "Cannot pass a tz-aware datetime"),
    ("fold answers 2", lambda w: demand(start_date=FoldTwo(2024, 1, 1)), ValueError, "Cannot pass a folded datetime"),
    ("fold answers '0'", lambda w: w.demand.replace_attr("when", FoldText(2024, 1, 1)),
     ValueError, "Cannot pass a folded datetime"),
    ("validity bound zoned", branch("add_branching_procedure_with_validity_pred", (None, Zoneish(2024, 1, 1), 1)),
     ValueError, "Cannot pass a tz-aware datetime"),
    ("execution bound folded", branch("add_branching_procedure_with_execution_pred", (FoldTwo(2024, 1, 1), None, 1)),
     ValueError, "Cannot pass a folded datetime"),
    ("row date fold True", lambda w: w.row.add_condition_demand_date_is(FoldTrue(2024, 1, 1)),
     ValueError, "Cannot pass a folded datetime"),
    ("row range end zoned", lambda w: w.row.add_condition_start_date_in_range(JAN, Zoneish(2024, 2, 1)),
     ValueError, "Cannot pass a tz-aware datetime"),
    ("range bound fold answers 2", branch("add_branching_procedure_with_attr_in_range_pred",
                                           ("when", FoldTwo(2024, 1, 1), None, 1)),
     ValueError, "Cannot pass a folded datetime"),
]


@pytest.mark.parametrize("call, exc, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_calls_change_nothing(call, exc, message):
    w = World()
    before = w.state()
    with pytest.raises(exc) as info:
        call(w)
    assert type(info.value) is exc
    if message is not None:
        text = str(info.value)
        assert text.startswith(message) if message.endswith(": ") else text == message
    assert w.state() == before
    assert w.index_is_free()


# -- extremes that must be accepted ------------------------------------------------------


def single(build, d=None):
    """The price of demand d (default: quantity 1) by a program that build(p) made."""
    p = Program()
    p.add_constant_procedure(1, 1.0)
    p.add_constant_procedure(2, 2.0)
    build(p)
    return p.execute(d or demand(), U)


def matrix_price(*calls, d=None):
    row = MatrixRow()
    for name, *args in calls:
        getattr(row, name)(*args)
    m = MatrixProcedure()
    m.add_row(row, 1)
    p = Program()
    p.add_matrix_procedure(1, m)
    return p.execute(d or demand(), U)


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


ACCEPTED = [
    ("NaN constant", lambda: single(lambda p: p.add_constant_procedure(3, NAN)), NAN),
    ("-inf constant", lambda: single(lambda p: p.add_constant_procedure(3, -INF)), -INF),
    ("huge int constant", lambda: single(lambda p: p.add_constant_procedure(3, 10**100)), 1e100),
    ("inf literal", lambda: single(lambda p: p.add_formula_procedure(3, "1e999 - 1", [])), INF),
    ("inf env value", lambda: single(lambda p: (p.add_varname_procedure(3, "x", 0), p.add_setenv_procedure(4, {"x": INF}, 3))), INF),
    ("NaN default", lambda: single(lambda p: p.add_varname_procedure(3, "x", NAN)), NAN),
    ("NaN quantity, bounded", lambda: single(
        lambda p: p.add_branching_procedure_with_quantity_pred(3, [(0, None, 1)], 2, False), demand(quantity=NAN)), 2.0),
    ("NaN quantity, unbounded", lambda: single(
        lambda p: p.add_branching_procedure_with_quantity_pred(3, [(None, None, 1)], 2, False), demand(quantity=NAN)), 1.0),
    ("NaN lower bound", lambda: single(
        lambda p: p.add_branching_procedure_with_quantity_pred(3, [(NAN, None, 1)], 2, False)), 2.0),
    ("inf bounds", lambda: single(
        lambda p: p.add_branching_procedure_with_quantity_pred(3, [(-INF, INF, 1)], 2, False), demand(quantity=1e308)), 1.0),
    ("inf quantity against inf bound", lambda: single(
        lambda p: p.add_branching_procedure_with_quantity_pred(3, [(None, INF, 1)], 2, False), demand(quantity=INF)), 2.0),
    ("NaN attribute matches any number", lambda: single(
        lambda p: p.add_branching_procedure_with_match_attr_pred(3, [("n", 7, 1)], 2, False), demand(n=NAN)), 1.0),
    ("NaN matched against a string", lambda: single(
        lambda p: p.add_branching_procedure_with_match_attr_pred(3, [("n", "7", 1)], 2, False), demand(n=NAN)), 2.0),
    ("huge int attribute", lambda: single(lambda p: p.add_getattr_procedure(3, "n"), demand(n=10**100)), 1e100),
    ("round of 1/0", lambda: single(lambda p: (p.add_formula_procedure(3, "1 / 0", []),
                                             p.add_round_procedure(4, 2, "HALF-UP", 3))), INF),
    ("ceil of 0/0", lambda: single(lambda p: (p.add_formula_procedure(3, "0 / 0", []), p.add_ceil_procedure(4, 3))), NAN),
    ("matrix NaN minimum", lambda: matrix_price(("add_condition_quantity_in_range", NAN, 10)), U),
    ("matrix quantity is inf", lambda: matrix_price(("add_condition_quantity_is", INF), d=demand(quantity=INF)), U),
    ("matrix NaN quantity", lambda: matrix_price(("add_condition_quantity_in_range", -INF, INF), d=demand(quantity=NAN)), U),
    ("matrix date whose tzinfo raises", lambda: matrix_price(("add_condition_demand_date_is", TzRaises(2024, 1, 1))), 1.0),
    ("matrix NaN variable", lambda: matrix_price(("add_variable", "v", NAN)), 1.0),
    ("float_round of NaN", lambda: float_round(NAN, 2, "UP"), NAN),
    ("float_round of inf", lambda: float_round(INF, 0, "HALF-UP"), INF),
    ("float_round beyond 2**96", lambda: float_round(-1e30, 2, "DOWN"), -1e30),
]


@pytest.mark.parametrize("compute, expected", [c[1:] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_extreme_values_are_accepted(compute, expected):
    assert same(compute(), expected)


# -- calls back into the object being built ------------------------------------------------


class Hook:
    """Runs `action` inside __index__, __float__ or a datetime property, records
    what it did (its result or its error), then answers `value`."""

    def __init__(self, action, value=1):
        self.action, self.value, self.seen = action, value, []

    def run(self):
        try:
            self.seen.append(("ok", self.action()))
        except RuntimeError as e:
            self.seen.append(("error", str(e)))

    def __index__(self):
        self.run()
        return int(self.value)

    def __float__(self):
        self.run()
        return float(self.value)


def hooked_datetime(hook):
    class Hooked(D):
        @property
        def tzinfo(self):
            hook.run()
            return None

    return Hooked(2024, 1, 1)


class HookedSeq:
    """A sequence of the probes whose every __getitem__ runs the hook."""

    def __init__(self, hook):
        self.hook = hook

    def __len__(self):
        return len(PROBES)

    def __getitem__(self, i):
        item = PROBES[i]  # IndexError ends the iteration before the hook runs
        self.hook.run()
        return item


BORROWED = ("error", "Already borrowed")
MUTABLY = ("error", "Already mutably borrowed")

# (outer call with the hook, the hook's action, what the hook must have seen)
REENTRANT = [
    ("add_ in add_'s float", lambda w, h: p_(w).add_constant_procedure(FREE, h),
     lambda w: p_(w).add_constant_procedure(50, 1.0), BORROWED),
    ("add_ in environment value", lambda w, h: p_(w).add_setenv_procedure(FREE, {"x": h}, 1),
     lambda w: p_(w).add_constant_procedure(50, 1.0), BORROWED),
    ("execute in add_'s float", lambda w, h: p_(w).add_setenv_procedure(FREE, {"x": h}, 1),
     lambda w: p_(w).execute(PROBES[0], U), MUTABLY),
    ("execute_many in branch bound", lambda w, h: p_(w).add_branching_procedure_with_quantity_pred(
        FREE, [(h, None, 1)], None, False), lambda w: p_(w).execute_many(PROBES, U), MUTABLY),
    ("copy in procedures item", lambda w, h: p_(w).add_formula_procedure(FREE, "#1", [h]),
     lambda w: p_(w).copy(), MUTABLY),
    ("procedure_index in digits", lambda w, h: p_(w).add_round_procedure(FREE, h, "UP", 1),
     lambda w: p_(w).procedure_index, MUTABLY),
    ("add_ in a datetime's tzinfo", lambda w, h: p_(w).add_branching_procedure_with_validity_pred(
        FREE, [(hooked_datetime(h), None, 1)], None, False), lambda w: p_(w).add_constant_procedure(50, 1.0), BORROWED),
    ("row method in the same row's float", lambda w, h: w.row.add_condition_quantity_is(h),
     lambda w: w.row.add_variable("v", 100), BORROWED),
    ("row method in the same row's reference id", lambda w, h: w.row.add_condition_attr_is("ref", ("m", h)),
     lambda w: w.row.add_default("v", 100), BORROWED),
    ("add_row of a row whose own method runs", lambda w, h: w.row.add_variable("v", h),
     lambda w: w.matrix.add_row(w.row, 100), MUTABLY),
    ("add_row in add_row's code", lambda w, h: w.matrix.add_row(w.row, h),
     lambda w: w.matrix.add_row(w.row, 100), BORROWED),
    ("add_matrix_procedure in add_row's code", lambda w, h: w.matrix.add_row(w.row, h),
     lambda w: p_(w).add_matrix_procedure(50, w.matrix), MUTABLY),
    ("add_ while execute_many reads its sequence", lambda w, h: p_(w).execute_many(HookedSeq(h), U),
     lambda w: p_(w).add_constant_procedure(50, 1.0), BORROWED),
    ("pickle in add_'s float", lambda w, h: p_(w).add_constant_procedure(FREE, h),
     lambda w: pickle.dumps(p_(w)), MUTABLY),
    ("row __setstate__ in the same row's float", lambda w, h: w.row.add_condition_quantity_is(h),
     lambda w: w.row.__setstate__(MatrixRow().__reduce__()[2]), BORROWED),
    ("matrix __setstate__ in add_row's code", lambda w, h: w.matrix.add_row(w.row, h),
     lambda w: w.matrix.__setstate__(MatrixProcedure().__reduce__()[2]), BORROWED),
]


@pytest.mark.parametrize("outer, action, seen", [c[1:] for c in REENTRANT], ids=[c[0] for c in REENTRANT])
def test_calls_back_into_a_held_object_are_refused(outer, action, seen):
    w = World()
    hook = Hook(lambda: action(w))
    outer(w, hook)
    assert hook.seen and set(hook.seen) == {seen}
    # The refused inner call added nothing, and every hold was released.
    p_(w).add_constant_procedure(50, 1.0)
    w.row.add_variable("late", 1.0)
    w.matrix.add_row(w.row, 1)


def test_reading_calls_nest_inside_a_batch_and_a_row_change_misses_add_row():
    w = World()
    expected = w.program.execute_many(PROBES, U)
    inner = Hook(lambda: w.program.execute_many(PROBES, U))
    assert w.program.execute_many(HookedSeq(inner), U) == expected
    assert inner.seen == [("ok", expected)] * len(PROBES)

    # add_row copied the row before converting `code`: the variable that
    # code's __float__ adds reaches the row, not the row just appended.
    w = World()
    touch = Hook(lambda: w.row.add_variable("v", 100), value=0)
    w.matrix.add_row(w.row, touch)
    assert touch.seen == [("ok", None)]
    m = MatrixProcedure()
    m.add_row(w.row, "v")
    assert price_matrix(m)[0] == 100.0
    w.matrix.add_row(w.row, "v")  # a third row, never reached: row one matches first
    assert price_matrix(w.matrix) == [6.0, 6.0, U, 6.0]


# -- dicts and sequences that misbehave ---------------------------------------------------


class OddDict(dict):
    """Every Python-level way of reading it raises: only its real items count."""

    def keys(self):
        raise RuntimeError("keys")

    def items(self):
        raise RuntimeError("items")

    def values(self):
        raise RuntimeError("values")

    def __iter__(self):
        raise RuntimeError("iter")

    def __getitem__(self, k):
        raise RuntimeError("getitem")

    def __len__(self):
        return 1000


def test_dict_subclasses_are_read_by_their_real_items():
    p = Program()
    p.add_formula_procedure(1, "x * 10 + y", [])
    p.add_setenv_procedure(2, OddDict(x=1.0, y=2.0), 1)
    assert p.execute(demand(), U) == 12.0
    d = UnitaryDemand(JAN, 1, JAN, OddDict(a=1, b="two"))
    assert (d.attr("a"), d.attr("b")) == (1.0, "two")


def test_environment_changed_by_a_value_conversion():
    """A value's __float__ empties the dict and refills it: the call either
    refuses the changed dict or keeps what it read before the change, and
    never crashes."""
    env = {}

    def rewrite():
        env.clear()
        env.update({f"k{i}": float(i) for i in range(64)})

    env.update(x=1.0, y=Hook(rewrite, value=3), z=2.0)
    p = Program()
    p.add_formula_procedure(20, "x * 10 + y", [])
    try:
        p.add_setenv_procedure(FREE, env, 20)
    except RuntimeError:
        assert p.procedure_index == 20
        return
    assert p.procedure_index == FREE
    assert p.execute(demand(), U) == 13.0


def test_attributes_changed_by_a_value_conversion():
    """An external id's __index__ rewrites the attrs dict being read."""
    attrs = {}

    def rewrite():
        attrs.clear()
        attrs.update({f"k{i}": i for i in range(64)})

    attrs.update(a=1, ref=("m", Hook(rewrite, value=5)), z=2)
    try:
        d = UnitaryDemand(JAN, 1, JAN, attrs)
    except RuntimeError:
        return
    assert d.attr("a") == 1.0 and d.attr("ref") == ExternalObject("m", 5)


def test_demands_sequence_rewritten_by_another_thread_while_it_is_read():
    """Reading item 1 lets another thread replace every demand: the batch
    prices exactly the objects it was handed, in order."""
    p = World().program
    old = [demand(nights=i) for i in range(6)]
    new = [demand(nights=10 * i) for i in range(6)]
    backing = list(old)
    rewritten = threading.Event()

    def rewrite():
        backing[:] = new
        rewritten.set()

    class Handshake:
        def __len__(self):
            return len(backing)

        def __getitem__(self, i):
            if i == 1 and not rewritten.is_set():
                threading.Thread(target=rewrite).start()
                assert rewritten.wait(60)
            return backing[i]

    handed = [old[0]] + new[1:]
    assert p.execute_many(Handshake(), U) == [p.execute(d, U) for d in handed]


# -- reference strings ------------------------------------------------------------------------

REFERENCE = re.compile(r"(?P<name>[\w\._\-\d]+)\s*,\s*(?P<id>\d+)")


def reference_by_python(text):
    if text.startswith("(") and text.endswith(")") and len(text) >= 2:
        text = text[1:-1]
    m = REFERENCE.search(text)
    return None if m is None else (m["name"], int(m["id"]))


@settings(max_examples=400, deadline=None)
@given(st.text(alphabet="ab9_.-, \t()\u00e9:x0", max_size=24))
def test_reference_strings_match_the_documented_pattern(text):
    """On characters where Python's re and the module agree on \\w, \\d and
    \\s, the module finds the same leftmost match."""
    expected = reference_by_python(text)
    if expected is None or expected[1] >= 2**64:
        with pytest.raises(ValueError):
            ExternalObject.from_reference_string(text)
    else:
        assert ExternalObject.from_reference_string(text) == ExternalObject(*expected)


def test_long_reference_strings_are_searched_in_linear_time():
    """A backtracking search that tries every start inside a long run of name
    characters takes minutes on these; the child is stopped after a while
    (a hang guard, not a measurement)."""
    code = """
        from _lowlevel import ExternalObject
        n = 1_000_000
        for text in ["a" * n, "a" * n + " " * n, "a," * n, ("a" * 50 + " ") * (n // 50), "-" * n + ",x"]:
            try:
                ExternalObject.from_reference_string(text)
            except ValueError:
                pass
            else:
                raise AssertionError("matched")
        name = "x" * n
        assert ExternalObject.from_reference_string(name + ", 7") == ExternalObject(name, 7)
        assert ExternalObject.from_reference_string("(" + "y " * n + "z,8)") == ExternalObject("z", 8)
        print("ok")
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
