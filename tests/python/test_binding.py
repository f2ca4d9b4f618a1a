"""The binding of every method that takes keywords, checked from one table.

Each method's row in the extension gives its qualified name and its
parameters once; the binding messages are built from them. The table below
states each method's parameters as documented, so a row whose qualified
name, parameter names, order or count went wrong fails here, whatever the
method does once bound.
"""

import datetime

import pytest

import _lowlevel
from _lowlevel import ExternalObject, MatrixProcedure, MatrixRow, Program, UnitaryDemand

DAY = datetime.datetime(2024, 1, 1)


def price_column():
    program = Program()
    program.add_constant_procedure(1, 2.0)
    return program.execute_table({"date": [DAY], "quantity": [1.0], "start_date": [DAY]})


# (owner, make the object whose method is called, method, required, optional)
BRANCHING = ("index", "branches", "otherwise_procedure", "backtrack")
METHODS = [
    ("Program", Program, "add_identity_procedure", ("index", "proc"), ()),
    ("Program", Program, "add_undefined_procedure", ("index",), ("title",)),
    ("Program", Program, "add_constant_procedure", ("index", "value"), ()),
    ("Program", Program, "add_getattr_procedure", ("index", "attr"), ()),
    ("Program", Program, "add_varname_procedure", ("index", "varname", "default"), ()),
    ("Program", Program, "add_formula_procedure", ("index", "code", "procedures"), ()),
    ("Program", Program, "add_ceil_procedure", ("index", "proc"), ()),
    ("Program", Program, "add_floor_procedure", ("index", "proc"), ()),
    ("Program", Program, "add_round_procedure", ("index", "digits", "method", "proc"), ()),
    ("Program", Program, "add_setenv_procedure", ("index", "environment", "proc"), ()),
    ("Program", Program, "add_setfallback_procedure", ("index", "environment", "proc"), ()),
    ("Program", Program, "add_branching_procedure_with_validity_pred", BRANCHING, ()),
    ("Program", Program, "add_branching_procedure_with_execution_pred", BRANCHING, ()),
    ("Program", Program, "add_branching_procedure_with_quantity_pred", BRANCHING, ()),
    ("Program", Program, "add_branching_procedure_with_match_attr_pred", BRANCHING, ()),
    ("Program", Program, "add_branching_procedure_with_attr_in_range_pred", BRANCHING, ()),
    ("Program", Program, "add_matrix_procedure", ("index", "matrix"), ()),
    ("Program", Program, "execute", ("demand", "undefined"), ()),
    ("Program", Program, "execute_many", ("demands", "undefined"), ()),
    ("Program", lambda: Program, "from_bytes", ("data",), ()),
    ("Program", Program, "explain", ("demand",), ()),
    ("Program", Program, "name_procedure", ("index", "name"), ()),
    ("MatrixRow", MatrixRow, "add_condition_demand_date_in_range", ("start", "end"), ()),
    ("MatrixRow", MatrixRow, "add_condition_demand_date_is", ("date",), ()),
    ("MatrixRow", MatrixRow, "add_condition_start_date_in_range", ("start", "end"), ()),
    ("MatrixRow", MatrixRow, "add_condition_start_date_is", ("date",), ()),
    ("MatrixRow", MatrixRow, "add_condition_quantity_in_range", ("min", "max"), ()),
    ("MatrixRow", MatrixRow, "add_condition_quantity_is", ("quantity",), ()),
    ("MatrixRow", MatrixRow, "add_condition_attr_in_range", ("attr", "lower", "upper"), ()),
    ("MatrixRow", MatrixRow, "add_condition_attr_is", ("attr", "value"), ()),
    ("MatrixRow", MatrixRow, "add_variable", ("variable", "value"), ()),
    ("MatrixRow", MatrixRow, "add_default", ("variable", "value"), ()),
    ("MatrixProcedure", MatrixProcedure, "add_row", ("row", "code"), ()),
    ("MatrixProcedure", MatrixProcedure, "add_rows", ("table", "conditions", "result"), ("variables", "defaults")),
    ("UnitaryDemand", lambda: UnitaryDemand.default(), "attr", ("attr",), ()),
    ("UnitaryDemand", lambda: UnitaryDemand.default(), "replace_attr", ("attr", "value"), ()),
    ("ExternalObject", lambda: ExternalObject, "from_tuple", ("ob",), ()),
    ("ExternalObject", lambda: ExternalObject, "from_reference_string", ("ob",), ()),
    ("PriceColumn", price_column, "tolist", (), ("undefined",)),
    ("PriceColumn", price_column, "__arrow_c_array__", (), ("requested_schema",)),
    ("PriceColumn", price_column, "__arrow_c_stream__", (), ("requested_schema",)),
]
IDS = [f"{owner}.{name}" for owner, _, name, _, _ in METHODS]


def quoted(names):
    """'a'; 'a' and 'b'; 'a', 'b', and 'c', as CPython lists parameters."""
    items = [f"'{n}'" for n in names]
    if len(items) <= 2:
        return " and ".join(items)
    return ", ".join(items[:-1]) + ", and " + items[-1]


def call_error(make, name, /, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        getattr(make(), name)(*args, **kwargs)
    return str(info.value)


# The public methods that take no argument, or bind in their own way.
NOT_BOUND_BY_NAME = {
    "copy", "to_bytes", "check", "inputs", "default", "execute_table", "explain_table", "to_numpy", "to_pandas",
    "to_polars", "coverage",
}


def test_the_table_covers_every_public_method():
    """A method added without a row in METHODS is noticed."""
    covered = {(owner, name) for owner, _, name, _, _ in METHODS}
    classes = [Program, MatrixRow, MatrixProcedure, UnitaryDemand, ExternalObject, _lowlevel._classes["PriceColumn"]]
    for cls in classes:
        for name, member in vars(cls).items():
            if callable(getattr(cls, name)) and not name.startswith("_") and name not in NOT_BOUND_BY_NAME:
                assert (cls.__name__, name) in covered, f"{cls.__name__}.{name} has no row in METHODS"


@pytest.mark.parametrize("owner, make, name, required, optional", METHODS, ids=IDS)
def test_an_unknown_keyword_names_the_method(owner, make, name, required, optional):
    assert call_error(make, name, bogus=1) == f"{owner}.{name}() got an unexpected keyword argument 'bogus'"


@pytest.mark.parametrize("owner, make, name, required, optional", METHODS, ids=IDS)
def test_too_many_positional_arguments_counts_the_parameters(owner, make, name, required, optional):
    n = len(required) + len(optional)
    given = (None,) * (n + 1)
    verb = "was" if n + 1 == 1 else "were"
    if optional:
        expected = f"{owner}.{name}() takes from {len(required)} to {n} positional arguments but {n + 1} {verb} given"
    else:
        expected = f"{owner}.{name}() takes {n} positional arguments but {n + 1} {verb} given"
    assert call_error(make, name, *given) == expected


@pytest.mark.parametrize("owner, make, name, required, optional", [m for m in METHODS if m[3]],
                         ids=[i for i, m in zip(IDS, METHODS) if m[3]])
def test_missing_arguments_are_named_in_parameter_order(owner, make, name, required, optional):
    plural = "" if len(required) == 1 else "s"
    assert call_error(make, name) == (
        f"{owner}.{name}() missing {len(required)} required positional argument{plural}: {quoted(required)}")
    # The others given by keyword: only the first is missing, unless the
    # parameters are positional-only, which refuse the keywords first.
    if len(required) > 1:
        message = call_error(make, name, **dict.fromkeys(required[1:], None))
        if name.startswith("add_branching_procedure"):
            assert message == (f"{owner}.{name}() got some positional-only arguments passed as keyword arguments: "
                               f"{quoted(required[1:])}")
        else:
            assert message == f"{owner}.{name}() missing 1 required positional argument: '{required[0]}'"
