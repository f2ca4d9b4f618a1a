"""Every class, method, parameter and property of the module, used as typed code.

test_stubs.py checks this file with mypy --strict against the module's stub:
the calls must type-check, and each line marked with an ignore comment must
really be an error for mypy (--strict warns about ignores that are not
needed). It also runs the file, so every call here behaves at run time as
the stub says: the marked lines must fail there too.
"""

from __future__ import annotations

import datetime
from collections.abc import Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING

from _lowlevel import (
    ExternalObject,
    MatrixProcedure,
    MatrixRow,
    NullDemand,
    Program,
    UnitaryDemand,
    float_round,
)

if TYPE_CHECKING:
    # Not names of the module: PriceColumn is exported by the vaskel package,
    # MatrixFinding is reached through a finding.
    from _lowlevel import MatrixFinding, PriceColumn, ProgramFinding, ProgramInputs

JAN1 = datetime.datetime(2024, 1, 1)
FEB1 = datetime.datetime(2024, 2, 1)
HOUR = datetime.timedelta(hours=1)


@contextmanager
def refused(kind: type[BaseException]) -> Iterator[None]:
    try:
        yield
    except kind:
        return
    raise AssertionError(f"expected {kind.__name__}")


class Product(ExternalObject):
    pass


def matrix() -> MatrixProcedure:
    row = MatrixRow()
    row.add_condition_demand_date_in_range(JAN1, FEB1)
    row.add_condition_demand_date_is(date=JAN1)
    row.add_condition_start_date_in_range(start=JAN1, end=FEB1)
    row.add_condition_start_date_is(JAN1)
    row.add_condition_quantity_in_range(min=1, max=10.5)
    row.add_condition_quantity_is(quantity=2)
    row.add_condition_attr_in_range("nights", lower=1, upper=30)
    row.add_condition_attr_is(attr="ref", value=("catalog", 3))
    row.add_variable("rate", 10.0)
    row.add_default(variable="season", value=1)
    m = MatrixProcedure()
    m.add_row(row, "rate * season")
    m.add_row(row=MatrixRow(), code=99)
    return m


def build() -> Program:
    p = Program(capacity=32)
    p.add_constant_procedure(1, 12.5)
    p.add_constant_procedure(index=2, value=3)
    p.add_getattr_procedure(3, attr="nights")
    p.add_varname_procedure(4, "season", default=1)
    p.add_formula_procedure(5, "#1 * #2 * season", procedures=[1, 3, 4])
    p.add_undefined_procedure(6)
    p.add_undefined_procedure(7, title="no price")
    p.add_identity_procedure(8, proc=5)
    p.add_ceil_procedure(9, 8)
    p.add_floor_procedure(index=10, proc=8)
    p.add_round_procedure(11, digits=2, method="HALF-UP", proc=8)
    p.add_setenv_procedure(12, environment={"season": 1.5}, proc=11)
    p.add_setfallback_procedure(13, {"season": 2}, 12)
    p.add_matrix_procedure(14, matrix=matrix())
    p.add_branching_procedure_with_validity_pred(15, [(JAN1, FEB1, 13), (None, None, 6)], None, False)
    p.add_branching_procedure_with_execution_pred(16, ((None, FEB1, 15),), 7, True)
    p.add_branching_procedure_with_quantity_pred(17, [(1, 10.5, 16), (None, None, 7)], None, False)
    p.add_branching_procedure_with_match_attr_pred(
        18,
        [("room", "double", 17), ("ref", ("catalog", 3), 14), ("ext", Product("catalog", 4), 6)],
        None,
        True,
    )
    p.add_branching_procedure_with_attr_in_range_pred(
        19,
        [("nights", 1, None, 18), ("when", JAN1, FEB1, 6), ("stay", None, HOUR, 6), ("x", 1.5, "a", 6)],
        7,
        False,
    )
    return p


def main() -> None:
    p = build()
    entry: int = p.procedure_index
    assert entry == 19
    q: Program = p.copy()

    d = UnitaryDemand(JAN1, 2, start_date=JAN1, attrs={"nights": 3, "room": "double", "when": JAN1})
    other = UnitaryDemand(
        date=FEB1,
        quantity=1.0,
        start_date=JAN1,
        attrs={"ref": ("catalog", 3), "ext": ExternalObject("catalog", 4), "stay": HOUR},
    )
    price: float | None = p.execute(d, None)
    assert price == 56.25
    prices: list[float | str] = q.execute_many([d, other, UnitaryDemand.default()], undefined="n/a")
    assert prices == [56.25, "n/a", "n/a"]
    assert p.execute_many(demands=(d,), undefined=0) == [56.25]
    assert p.execute(demand=d, undefined=None) == 56.25
    why = p.explain(d)
    assert why.price == 56.25 and why.annotation is None and str(why).startswith("price: 56.25")
    root = why.steps
    assert root is not None and root.procedure == 19 and root.value == 56.25 and root.annotation is None
    kinds: list[str] = [s.kind for s in root.steps]
    assert kinds and isinstance(root.detail, dict) and why.to_dict()["price"] == 56.25
    q.name_procedure(19, "stay")
    named = q.explain(d).steps
    name: str | None = None if named is None else named.name
    assert name == "stay" and root.name is None
    because: str | None = q.explain(UnitaryDemand.default()).reason
    assert because is not None and why.reason is None
    asked: dict[str, object] = why.demand
    html: str = why._repr_html_()
    assert asked["quantity"] == 2.0 and html.startswith("<div")

    table = {"nights": [3, None], "room": ["double", "double"], "when": [JAN1, JAN1]}
    column: PriceColumn = p.execute_table(table, date=JAN1, quantity=2, start_date="when", attrs=["nights", "room"])
    assert len(column) == 2 and column.null_count == 1
    first: float | None = column[0]
    assert first == 56.25 and list(column) == column.tolist() == [56.25, None]
    assert column.tolist(undefined="n/a") == [56.25, "n/a"]
    assert p.execute_table(table, date=JAN1, quantity=2, start_date=JAN1, attrs={"nights": "nights"})[1] is None
    explained = p.explain_table(table, [1, 0], date=JAN1, quantity=2, start_date="when", attrs=["nights", "room"])
    assert [e.price for e in explained] == [None, 56.25]
    covered = p.coverage(table, date=JAN1, quantity=2, start_date="when", attrs=["nights", "room"])
    assert (covered.priced, covered.unpriced) == (1, 1)
    tail: PriceColumn = column[1:]
    assert tail.tolist() == [None] and column[::-1].tolist() == [None, 56.25]
    values = column.to_numpy()
    assert values.dtype.name == "float64" and values[0] == 56.25 and values.shape == (2,)
    assert column.to_pandas().isna().tolist() == [False, True]
    assert column.to_polars().to_list() == [56.25, None]
    assert p.execute_table(table, date=JAN1, quantity=2, start_date="when", check="ignore")[0] == 56.25
    with refused(ValueError):
        p.execute_table(table, check="loudly")  # type: ignore[arg-type]
    reads: ProgramInputs = p.inputs()
    room_kinds: frozenset[str] = reads.attributes["room"]
    assert room_kinds == {"string"} and isinstance(reads.fields, frozenset) and isinstance(reads.variables, frozenset)
    program_findings: list[ProgramFinding] = p.check()
    assert all(f.name is None or isinstance(f.name, str) for f in program_findings)

    nights: float | str | datetime.timedelta | datetime.datetime | ExternalObject | None = d.attr("nights")
    assert nights == 3.0
    moved: UnitaryDemand = d.replace_attr("nights", value=4)
    assert moved.attr(attr="nights") == 4.0 and d.date == JAN1

    ref = ExternalObject.from_tuple(("catalog", 3))
    same: bool = ref == ExternalObject.from_reference_string("catalog, 3")
    assert same and ref != ExternalObject(name="catalog", id=4)
    assert isinstance(NullDemand(), NullDemand)
    rounded: float = float_round(2.675, 2, "HALF-UP")
    assert rounded == 2.68
    assert float_round(value=2.675, precision_digits=2, rounding_method="DOWN") == 2.67

    catalog = MatrixProcedure()
    catalog.add_rows(
        {"sku": ["a", "a", None], "low": (0, 10, 0), "high": (10, 5, 100), "price": [5, "rate * 2", 1], "rate": [None, 3.0, 1.0]},
        [("attr_is", "sku", "sku"), ("quantity_in_range", "low", "high")],
        "price",
        variables={"rate": "rate"},
        defaults=None,
    )
    findings: list[MatrixFinding] = catalog.check()
    assert [(f.kind, f.row, f.by) for f in findings] == [("never-matches", 1, None)]
    reason: str = findings[0].reason
    assert reason.startswith("condition 1 (quantity in range)")

    # What the stub must refuse, and the module refuses too.
    with refused(TypeError):
        p.add_branching_procedure_with_quantity_pred(20, [], None, backtrack=False)  # type: ignore[call-arg]
    with refused(TypeError):
        p.add_setenv_procedure(20, env={"season": 1.0}, proc=1)  # type: ignore[call-arg]
    with refused(TypeError):
        p.add_constant_procedure(20, "1.5")  # type: ignore[arg-type]
    with refused(TypeError):
        p.add_branching_procedure_with_match_attr_pred(20, [("x", None, 1)], None, False)  # type: ignore[list-item]
    with refused(TypeError):
        p.execute(NullDemand(), None)  # type: ignore[arg-type]
    with refused(TypeError):
        p.execute_many([d, NullDemand()], None)  # type: ignore[list-item]
    with refused(TypeError):
        p.explain(demand=d)  # type: ignore[call-arg]
    with refused(TypeError):
        p.name_procedure(19, None)  # type: ignore[arg-type]
    with refused(TypeError):
        p.explain_table(table, [0], JAN1)  # type: ignore[call-arg]
    with refused(AttributeError):
        p.procedure_index = 3  # type: ignore[misc]
    with refused(TypeError):
        UnitaryDemand(JAN1, 1, JAN1, {"x": None})  # type: ignore[dict-item]
    with refused(TypeError):
        ref < ref  # type: ignore[operator]
    with refused(TypeError):
        float_round(2.675)  # type: ignore[call-arg]
    with refused(TypeError):
        catalog.add_rows([("sku", ["a"])], [], "price")  # type: ignore[arg-type]
    # A misspelt rounding method, and condition tuples of add_rows of the
    # wrong length for their kind or of no kind at all.
    with refused(ValueError):
        p.add_round_procedure(20, 2, "HALF_UP", 11)  # type: ignore[arg-type]
    with refused(ValueError):
        float_round(2.675, 2, rounding_method="half-up")  # type: ignore[arg-type]
    rows = {"sku": ["a"], "low": [0], "high": [10], "price": [5]}
    with refused(ValueError):
        catalog.add_rows(rows, [("attr_is", "sku")], "price")  # type: ignore[list-item]
    with refused(ValueError):
        catalog.add_rows(rows, [("attr_in_range", "sku", "low")], "price")  # type: ignore[list-item]
    with refused(ValueError):
        catalog.add_rows(rows, [("quantity_in_range", "low")], "price")  # type: ignore[list-item]
    with refused(ValueError):
        catalog.add_rows(rows, [("quantity_is", "low", "high")], "price")  # type: ignore[list-item]
    with refused(ValueError):
        catalog.add_rows(rows, [("sku_is", "sku", "sku")], "price")  # type: ignore[list-item]
    with refused(TypeError):

        class MyProgram(Program):  # type: ignore[misc]
            pass


if __name__ == "__main__":
    main()
    print("ok")
