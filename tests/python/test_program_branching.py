"""Program: the five branching methods and add_matrix_procedure."""

import datetime

import pytest

from _lowlevel import ExternalObject, MatrixProcedure, MatrixRow, NullDemand, Program, UnitaryDemand

D = datetime.datetime
UTC = datetime.timezone.utc
JAN1, FEB1, MAR1 = D(2024, 1, 1), D(2024, 2, 1), D(2024, 3, 1)
UNDEF = object()

VALIDITY = "add_branching_procedure_with_validity_pred"
EXECUTION = "add_branching_procedure_with_execution_pred"
QUANTITY = "add_branching_procedure_with_quantity_pred"
MATCH = "add_branching_procedure_with_match_attr_pred"
RANGE = "add_branching_procedure_with_attr_in_range_pred"
BRANCHING = [VALIDITY, EXECUTION, QUANTITY, MATCH, RANGE]


def demand(date=JAN1, quantity=1.0, start_date=JAN1, **attrs):
    return UnitaryDemand(date, quantity, start_date, attrs)


def program_with(*indexes):
    """Constants i -> float(i) at each index."""
    p = Program()
    for i in indexes:
        p.add_constant_procedure(i, float(i))
    return p


def empty_matrix():
    return MatrixProcedure()


# A valid tuple for each method, naming procedure `i`.
def valid_tuple(method, i):
    return {
        VALIDITY: (None, None, i),
        EXECUTION: (None, None, i),
        QUANTITY: (None, None, i),
        MATCH: ("room", "double", i),
        RANGE: ("room", None, None, i),
    }[method]


# -- which branch runs -------------------------------------------------------------


def test_validity_tests_the_demand_date():
    p = program_with(1, 2)
    p.add_branching_procedure_with_validity_pred(10, [(JAN1, FEB1, 1), (None, None, 2)], None, False)
    cases = [(JAN1, 1.0), (D(2024, 1, 31, 23, 59, 59, 999999), 1.0), (FEB1, 2.0), (D(2023, 12, 31), 2.0)]
    for date, expected in cases:
        assert p.execute(demand(date=date, start_date=MAR1), UNDEF) == expected


def test_execution_tests_the_start_date():
    p = program_with(1, 2)
    p.add_branching_procedure_with_execution_pred(10, [(JAN1, FEB1, 1)], 2, False)
    assert p.execute(demand(date=MAR1, start_date=JAN1), UNDEF) == 1.0
    assert p.execute(demand(date=JAN1, start_date=FEB1), UNDEF) == 2.0


def test_open_bounds():
    p = program_with(1, 2, 3)
    p.add_branching_procedure_with_validity_pred(10, [(None, FEB1, 1), (MAR1, None, 2)], 3, False)
    for date, expected in [(D(1, 1, 1), 1.0), (FEB1, 3.0), (MAR1, 2.0), (D(9999, 12, 31), 2.0)]:
        assert p.execute(demand(date=date), UNDEF) == expected


def test_quantity_bounds_accept_ints_and_floats():
    p = program_with(1, 2, 5)
    p.add_branching_procedure_with_quantity_pred(10, [(10, None, 5), (1.5, 10, 1), (None, 1.5, 2)], None, False)
    for quantity, expected in [(10, 5.0), (1e9, 5.0), (9.999, 1.0), (1.5, 1.0), (1.4999, 2.0), (-1e9, 2.0)]:
        assert p.execute(demand(quantity=quantity), UNDEF) == expected
    assert p.execute(demand(quantity=float("nan")), UNDEF) is UNDEF


def test_match_attr_values_of_every_kind():
    class Product(ExternalObject):
        pass

    p = program_with(*range(1, 9))
    p.add_branching_procedure_with_match_attr_pred(
        10,
        [
            ("v", 1, 1),
            ("v", "1", 2),
            ("v", datetime.timedelta(hours=1), 3),
            ("v", JAN1, 4),
            ("v", ("catalog.item", 7), 5),
            ("v", True, 6),  # the number 1.0 again: never reached
            ("v", Product("product", 3), 8),
        ],
        7,
        False,
    )
    cases = [
        (1.0, 1.0),
        (True, 1.0),
        ("1", 2.0),
        (datetime.timedelta(seconds=3600), 3.0),
        (JAN1, 4.0),
        (("catalog.item", 7), 5.0),
        (("catalog.item", 8), 7.0),
        (ExternalObject("catalog.item", 7), 5.0),
        (("product", 3), 8.0),
        (2, 7.0),
    ]
    for value, expected in cases:
        assert p.execute(demand(v=value), UNDEF) == expected
    assert p.execute(demand(), UNDEF) == 7.0  # a missing attribute matches nothing but the catch-all


def test_attr_in_range_orders_values_by_kind_first():
    p = program_with(1, 2, 3)
    p.add_branching_procedure_with_attr_in_range_pred(
        10, [("v", 0, 10, 1), ("v", 10, None, 2), ("v", None, None, 3)], None, False
    )
    cases = [(0, 1.0), (9.5, 1.0), (10, 2.0), ("a", 2.0), (JAN1, 2.0), (-1, 3.0)]
    for value, expected in cases:
        assert p.execute(demand(v=value), UNDEF) == expected
    # A missing attribute fails even the unbounded range.
    assert p.execute(demand(), UNDEF) is UNDEF


def test_plain_branching_takes_first_holding_branch_whatever_it_yields():
    p = program_with(2)
    p.add_undefined_procedure(1, "nothing")
    p.add_branching_procedure_with_quantity_pred(10, [(None, None, 1), (None, None, 2)], None, False)
    assert p.execute(demand(), UNDEF) is UNDEF


@pytest.mark.parametrize("backtrack", [False, True])
def test_empty_branch_list(backtrack):
    p = program_with(4)
    p.add_branching_procedure_with_validity_pred(10, [], None, backtrack)
    assert p.procedure_index == 10
    assert p.execute(demand(), UNDEF) is UNDEF
    p.add_branching_procedure_with_validity_pred(11, (), 4, backtrack)
    assert p.execute(demand(), UNDEF) == 4.0


def test_otherwise_is_the_last_branch():
    p = program_with(1, 3)
    p.add_branching_procedure_with_quantity_pred(10, [(5, None, 1)], 3, False)
    assert p.execute(demand(quantity=6), UNDEF) == 1.0
    assert p.execute(demand(quantity=4), UNDEF) == 3.0


def test_backtracking_tries_next_holding_branch_after_a_matrix_without_row():
    p = program_with(2, 3)
    p.add_matrix_procedure(1, empty_matrix())
    branches = [(None, None, 1), (5, None, 3), (None, None, 2)]
    plain, backtracking = p.copy(), p.copy()
    plain.add_branching_procedure_with_quantity_pred(10, branches, None, False)
    backtracking.add_branching_procedure_with_quantity_pred(10, branches, None, True)
    assert plain.execute(demand(quantity=1), UNDEF) is UNDEF
    assert plain.execute(demand(quantity=6), UNDEF) is UNDEF
    assert backtracking.execute(demand(quantity=1), UNDEF) == 2.0
    assert backtracking.execute(demand(quantity=6), UNDEF) == 3.0
    # Every holding branch signals: the outermost backtracking procedure answers undefined.
    p.add_branching_procedure_with_quantity_pred(11, [(None, None, 1)], 1, True)
    assert p.execute(demand(), UNDEF) is UNDEF


def test_nested_backtracking_makes_the_outer_procedure_try_its_next_branch():
    p = program_with(2)
    p.add_matrix_procedure(1, empty_matrix())
    p.add_branching_procedure_with_quantity_pred(3, [(None, None, 1)], None, True)  # exhausted when nested
    p.add_identity_procedure(4, 3)
    p.add_branching_procedure_with_quantity_pred(5, [(None, None, 4), (None, None, 2)], None, True)
    assert p.execute(demand(), UNDEF) == 2.0


def test_255_nested_backtracking_levels_work_and_256_is_an_internal_failure():
    p = program_with(1)
    previous = 1
    for level in range(1, 257):
        p.add_branching_procedure_with_quantity_pred(1000 + level, [], previous, True)
        previous = 1000 + level
        if level == 255:
            d = demand()
            assert p.execute(d, UNDEF) == 1.0
            assert p.execute_many([d, d], UNDEF) == [1.0, 1.0]
    d = demand()
    with pytest.raises(BaseException) as info:
        p.execute(d, UNDEF)
    failure = type(info.value)
    assert not issubclass(failure, Exception)
    assert failure.__bases__ == (BaseException,)
    assert len(info.value.args) == 1 and isinstance(info.value.args[0], str)
    with pytest.raises(failure):
        p.execute_many([demand(), d, demand()], UNDEF)
    # The failure ended that call only.
    assert p.execute_many([], UNDEF) == []
    q = program_with(7)
    assert q.execute_many([d], UNDEF) == [7.0]


# -- conversion and table errors ---------------------------------------------------------


@pytest.mark.parametrize("method", BRANCHING)
def test_parameters_are_positional_only(method):
    p = program_with(1)
    for kwargs in [{"backtrack": False}, {"otherwise_procedure": None, "backtrack": False}]:
        args = [10, [valid_tuple(method, 1)], None, False][: 4 - len(kwargs)]
        with pytest.raises(TypeError) as info:
            getattr(p, method)(*args, **kwargs)
        names = " and ".join(f"'{k}'" for k in ["otherwise_procedure", "backtrack"] if k in kwargs)
        assert str(info.value) == (
            f"Program.{method}() got some positional-only arguments passed as keyword arguments: {names}"
        )
    with pytest.raises(TypeError) as info:
        getattr(p, method)(10, [valid_tuple(method, 1)])
    assert str(info.value) == (
        f"Program.{method}() missing 2 required positional arguments: 'otherwise_procedure' and 'backtrack'"
    )
    assert p.procedure_index == 1


# Positional arguments given, then keywords in the order given, then the message
# after "Program.<method>() ". Positional-only names are listed in parameter order,
# whatever the order of the keywords, and only once all keywords were examined.
POSITIONAL_ONLY_CASES = [
    (2, ["backtrack", "otherwise_procedure"],
     "got some positional-only arguments passed as keyword arguments: 'otherwise_procedure' and 'backtrack'"),
    (2, ["otherwise_procedure", "backtrack"],
     "got some positional-only arguments passed as keyword arguments: 'otherwise_procedure' and 'backtrack'"),
    (1, ["backtrack", "otherwise_procedure", "branches"],
     "got some positional-only arguments passed as keyword arguments: "
     "'branches', 'otherwise_procedure', and 'backtrack'"),
    (0, ["backtrack", "index", "otherwise_procedure", "branches"],
     "got some positional-only arguments passed as keyword arguments: "
     "'index', 'branches', 'otherwise_procedure', and 'backtrack'"),
    (0, ["branches", "index"],
     "got some positional-only arguments passed as keyword arguments: 'index' and 'branches'"),
    # A keyword that names no parameter, or a parameter given twice, is reported
    # first, even after a positional-only one.
    (2, ["backtrack", "colour"], "got an unexpected keyword argument 'colour'"),
    (2, ["backtrack", "index"], "got multiple values for argument 'index'"),
]


@pytest.mark.parametrize("method", BRANCHING)
@pytest.mark.parametrize("npositional, keywords, message", POSITIONAL_ONLY_CASES,
                         ids=[f"{n}-{'-'.join(k)}" for n, k, _ in POSITIONAL_ONLY_CASES])
def test_positional_only_names_come_in_parameter_order(method, npositional, keywords, message):
    p = program_with(1)
    values = {"index": 10, "branches": [valid_tuple(method, 1)], "otherwise_procedure": None, "backtrack": False}
    args = list(values.values())[:npositional]
    kwargs = {k: values.get(k, 0) for k in keywords}
    assert list(kwargs) == keywords  # the call passes the keywords in this order
    with pytest.raises(TypeError) as info:
        getattr(p, method)(*args, **kwargs)
    assert str(info.value) == f"Program.{method}() {message}"
    assert p.procedure_index == 1


@pytest.mark.parametrize("method", BRANCHING)
@pytest.mark.parametrize(
    "branches, otherwise, backtrack, exc, message",
    [
        ("ab", None, False, TypeError, "argument 'branches': "),
        (5, None, False, TypeError, "argument 'branches': "),
        ((x for x in []), None, False, TypeError, "argument 'branches': "),
        ([[None, None, 1]], None, False, TypeError, "argument 'branches': "),
        ([], "3", False, TypeError, "argument 'otherwise_procedure': "),
        ([], -3, False, OverflowError, None),
        ([], None, 1, TypeError, "argument 'backtrack': "),
        ([], None, None, TypeError, "argument 'backtrack': "),
        ([], 9, False, ValueError, "Missing procedure index 9"),
        ([], 1, False, ValueError, "Duplicated procedure index"),
    ],
)
def test_argument_errors(method, branches, otherwise, backtrack, exc, message):
    p = program_with(1)
    index = 1 if message == "Duplicated procedure index" else 10
    with pytest.raises(exc) as info:
        getattr(p, method)(index, branches, otherwise, backtrack)
    assert type(info.value) is exc
    if message is None:
        assert "argument" not in str(info.value)
    elif message.startswith("argument"):
        assert str(info.value).startswith(message)
    else:
        assert str(info.value) == message
    assert p.procedure_index == 1


@pytest.mark.parametrize(
    "method, bad, exc, message",
    [
        (VALIDITY, (JAN1, FEB1), ValueError, "expected tuple of length 3, but got tuple of length 2"),
        (RANGE, ("v", 1, 3), ValueError, "expected tuple of length 4, but got tuple of length 3"),
        (QUANTITY, (1, 2, 3, 4), ValueError, "expected tuple of length 3, but got tuple of length 4"),
        (VALIDITY, (datetime.date(2024, 1, 1), None, 1), TypeError, "argument 'branches': "),
        (VALIDITY, (JAN1.replace(tzinfo=UTC), None, 1), ValueError, "Cannot pass a tz-aware datetime"),
        (EXECUTION, (None, JAN1.replace(fold=1), 1), ValueError, "Cannot pass a folded datetime"),
        (EXECUTION, (None, JAN1.replace(fold=1, tzinfo=UTC), 1), ValueError, "Cannot pass a tz-aware datetime"),
        (QUANTITY, ("1", None, 1), TypeError, "argument 'branches': "),
        (QUANTITY, (None, None, "1"), TypeError, "argument 'branches': "),
        (QUANTITY, (None, None, -1), OverflowError, None),
        (MATCH, ("v", None, 1), TypeError,
         "argument 'branches': Invalid type as typed value in programs 'NoneType'"),
        (MATCH, ("v", [1], 1), TypeError, "argument 'branches': Invalid type as typed value in programs 'list'"),
        (MATCH, (1, 1, 1), TypeError, "argument 'branches': "),
        (MATCH, ("v", ("name", 1, 2), 1), ValueError, "Expected a tuple with exactly two items"),
        (RANGE, ("v", NullDemand(), None, 1), TypeError,
         "argument 'branches': Invalid type as typed value in programs 'NullDemand'"),
        (RANGE, ("v", None, JAN1.replace(tzinfo=UTC), 1), ValueError, "Cannot pass a tz-aware datetime"),
    ],
)
def test_tuple_errors_add_nothing(method, bad, exc, message):
    p = program_with(1)
    with pytest.raises(exc) as info:
        getattr(p, method)(10, [valid_tuple(method, 1), bad], None, False)
    assert type(info.value) is exc
    if message is None:
        assert "argument" not in str(info.value)
    elif message.endswith(": "):
        assert str(info.value).startswith(message)
    else:
        assert str(info.value) == message
    assert p.procedure_index == 1
    getattr(p, method)(10, [valid_tuple(method, 1)], None, False)  # index 10 is still free


def test_conversion_order():
    p = program_with(1)
    bad_branches = [(None, None)]
    cases = [
        (("x", bad_branches, "y", 3), TypeError, "argument 'index': "),
        ((10, bad_branches, "y", 3), ValueError, "expected tuple of length 3"),
        ((10, [(None, None, 99)], "y", 3), TypeError, "argument 'otherwise_procedure': "),
        ((10, [(None, None, 99)], 98, 3), TypeError, "argument 'backtrack': "),
        # Every conversion succeeds before any table test; branches are checked in order, catch-all last.
        ((1, [(None, None, 1), (None, None, 7)], 9, False), ValueError, "Missing procedure index 7"),
        ((1, [(None, None, 1)], 3, True), ValueError, "Missing procedure index 3"),
        ((1, [(None, None, 1)], 1, True), ValueError, "Duplicated procedure index"),
    ]
    for args, exc, message in cases:
        with pytest.raises(exc) as info:
            p.add_branching_procedure_with_quantity_pred(*args)
        assert str(info.value).startswith(message)
    assert p.procedure_index == 1


def test_branches_may_be_any_sequence_and_share_procedures():
    class Branches:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return ((None, 5, 1), (5, None, 1))[i]

    p = program_with(1)
    p.add_branching_procedure_with_quantity_pred(10, Branches(), None, False)
    assert p.execute(demand(quantity=7), UNDEF) == 1.0
    p.add_branching_procedure_with_quantity_pred(11, ((None, None, 1), (None, None, 1)), 1, False)
    assert p.procedure_index == 11


def test_inverted_bounds_never_hold():
    p = program_with(1, 2)
    p.add_branching_procedure_with_validity_pred(10, [(FEB1, JAN1, 1)], 2, False)
    assert p.execute(demand(date=JAN1), UNDEF) == 2.0


# -- matrices -----------------------------------------------------------------------


def test_matrix_is_copied_when_added():
    m = MatrixProcedure()
    high = MatrixRow()
    high.add_condition_quantity_in_range(10, 100)
    m.add_row(high, 5)
    m.add_row(MatrixRow(), "x * 2")
    p = Program()
    p.add_matrix_procedure(6, m)
    p.add_setenv_procedure(7, {"x": 1.5}, 6)
    assert p.execute(demand(quantity=50), UNDEF) == 5.0
    assert p.execute(demand(quantity=1), UNDEF) == 3.0

    m.add_row(MatrixRow(), 42)  # a third row, after the program took its copy
    never = MatrixRow()
    never.add_condition_quantity_is(-1)
    m2 = MatrixProcedure()
    m2.add_row(never, 1)
    m2.add_row(MatrixRow(), 42)
    p.add_matrix_procedure(index=8, matrix=m2)
    p.add_identity_procedure(9, 6)
    assert p.execute(demand(quantity=1), UNDEF) is UNDEF  # row 2 reads an unbound x; row 3 is not there
    p.add_matrix_procedure(10, m)  # the same builder again: three rows now
    assert p.execute(demand(quantity=1), UNDEF) is UNDEF
    p.add_setenv_procedure(11, {"x": 4}, 10)
    assert p.execute(demand(quantity=1), UNDEF) == 8.0


def test_matrix_errors():
    p = program_with(1)
    with pytest.raises(TypeError) as info:
        p.add_matrix_procedure(2, MatrixRow())
    assert str(info.value).startswith("argument 'matrix': ")
    with pytest.raises(ValueError, match="^Duplicated procedure index$"):
        p.add_matrix_procedure(1, MatrixProcedure())
    with pytest.raises(TypeError) as info:
        p.add_matrix_procedure("2", 5)
    assert str(info.value).startswith("argument 'index': ")
    assert p.procedure_index == 1
    p.add_matrix_procedure(2, MatrixProcedure())
    assert p.execute(demand(), UNDEF) is UNDEF  # no rows: no match
