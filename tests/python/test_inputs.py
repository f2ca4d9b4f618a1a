"""What a program reads (Program.inputs), what is wrong with it whatever the
demand (Program.check), and execute_table's check of a table against it:
each silent way of pricing nothing gives one warning naming what is wrong."""

import datetime
import math
import warnings

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import vaskel
from vaskel import MatrixProcedure, MatrixRow, Program, UnitaryDemand

D = datetime.datetime
DAY = D(2024, 1, 1)


def mrow(*cells):
    """A MatrixRow of (method suffix, arguments...) cells: ("attr_is", "sku", 7)."""
    row = MatrixRow()
    for name, *args in cells:
        getattr(row, name if name.startswith("add_") else "add_condition_" + name)(*args)
    return row


def catalog_program(key=1):
    """A catalog keyed by the attribute sku (compared with `key`), times nights."""
    m = MatrixProcedure()
    m.add_row(mrow(("attr_is", "sku", key)), 5.0)
    p = Program()
    p.add_matrix_procedure(1, m)
    p.add_getattr_procedure(2, "nights")
    p.add_formula_procedure(3, "#1 * #2", [1, 2])
    return p


def warned(p, table, **kwargs):
    """The answers, and the texts of the InputWarnings, of one call."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        prices = p.execute_table(table, **kwargs).tolist()
    assert all(w.category is vaskel.InputWarning for w in caught), [w.category for w in caught]
    return prices, [str(w.message) for w in caught]


def test_inputs_list_what_every_procedure_reads():
    p = Program()
    p.add_getattr_procedure(1, "nights")
    p.add_varname_procedure(2, "rate", 1.0)
    p.add_formula_procedure(3, "#1 * #2 * vat", [1, 2])
    p.add_branching_procedure_with_match_attr_pred(4, [("room", "suite", 3), ("ref", vaskel.ExternalObject("c", 1), 3)],
                                                   None, False)
    p.add_branching_procedure_with_attr_in_range_pred(5, [("stay", datetime.timedelta(0), None, 4),
                                                          ("since", DAY, None, 4), ("any", None, None, 4)], None, False)
    p.add_branching_procedure_with_quantity_pred(6, [(1, 5, 5)], None, False)
    p.add_branching_procedure_with_validity_pred(7, [(DAY, None, 6)], None, False)
    m = MatrixProcedure()
    m.add_row(mrow(("attr_is", "sku", 7), ("attr_in_range", "sku", "A", "B"),
                   ("start_date_in_range", DAY, D(2025, 1, 1)), ("add_variable", "p", 2.0)), "p * q")
    p.add_matrix_procedure(8, m)  # unreachable: still read
    inputs = p.inputs()
    assert isinstance(inputs, vaskel.ProgramInputs)
    assert dict(inputs.attributes) == {
        "nights": {"number"}, "room": {"string"}, "ref": {"reference"}, "stay": {"duration"},
        "since": {"datetime"}, "any": frozenset(), "sku": {"number", "string"}}
    assert inputs.variables == {"rate", "vat", "p", "q"}
    assert inputs.fields == {"date", "start_date", "quantity"}
    assert Program().inputs() == ({}, frozenset(), frozenset())
    # A loaded program and a copy read the same; a procedure added is counted at once.
    assert Program.from_bytes(p.to_bytes()).inputs() == inputs == p.copy().inputs()
    p.add_getattr_procedure(9, "late")
    assert "late" in p.inputs().attributes and "late" not in inputs.attributes
    # Kept up to date procedure by procedure, they are what the procedures read afresh.
    m = MatrixProcedure()
    m.add_row(mrow(("attr_is", "late", "x"), ("quantity_is", 2)), "late_rate")
    p.add_matrix_procedure(10, m)
    p.add_varname_procedure(11, "later", 0.0)
    p.add_constant_procedure(12, 1.0)
    kept = p.inputs()
    assert kept == Program.from_bytes(p.to_bytes()).inputs()
    assert kept.attributes["late"] == {"number", "string"} and {"late_rate", "later"} <= kept.variables


def test_a_fitting_table_gives_no_warning_extra_columns_included():
    table = pa.table({"sku": [1, 2], "nights": [2, 3], "date": [DAY, DAY], "notes": ["a", "b"],
                      "tags": pa.array([[1], [2]])})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert catalog_program().execute_table(table, check="raise").tolist() == [10.0, None]
        assert catalog_program().execute_table(table).tolist() == [10.0, None]


# (program, table, keyword arguments, the one warning's fragments)
WHY = [
    # Integer SKUs in the catalog, strings in the order lines.
    (catalog_program(1), pa.table({"sku": ["1", "2"], "nights": [2, 3]}), {},
     ["column 'sku' holds string values (u)", "compares the attribute 'sku' with number values only",
      "no row can match"]),
    # The same through pandas and polars, whose strings are other Arrow types.
    (catalog_program(1), pd.DataFrame({"sku": ["1", "2"], "nights": [2, 3]}), {},
     ["column 'sku' holds string values", "no row can match"]),
    (catalog_program("A1"), pl.DataFrame({"sku": [1, 2], "nights": [2, 3]}), {},
     ["column 'sku' holds number values (l)", "with string values only"]),
    # A column mapped under another name says both.
    (catalog_program(1), {"code": ["1"], "nights": [2]}, {"attrs": {"sku": "code", "nights": "nights"}},
     ["column 'code' (attribute 'sku') holds string values (values of str)"]),
    # Timestamps against numbers.
    (catalog_program(1), {"sku": np.array(["2024-01-01"], "datetime64[s]"), "nights": [1]}, {},
     ["column 'sku' holds datetime values", "no row can match"]),
    # The attribute SKU tested, the column named sku.
    (catalog_program(1).copy(), pa.table({"SKU": [1], "nights": [2]}), {},
     ["the program reads the attribute 'sku', which no column provides", "the closest columns are 'SKU'"]),
    # A misspelt attribute.
    (catalog_program(1), pa.table({"sku": [1], "nigths": [2]}), {},
     ["attribute 'nights', which no column provides", "closest columns are 'nigths'"]),
    # A column left out of attrs.
    (catalog_program(1), pa.table({"sku": [1], "nights": [2]}), {"attrs": ["sku"]},
     ["attribute 'nights'", "the table has a column 'nights', which attrs leaves out"]),
]


@pytest.mark.parametrize("program,table,kwargs,fragments", WHY)
def test_each_silent_case_gives_one_warning_naming_it(program, table, kwargs, fragments):
    prices, texts = warned(program, table, **kwargs)
    assert len(texts) == 1, texts
    for fragment in fragments:
        assert fragment in texts[0], texts[0]
    # check="raise" refuses the same, check="ignore" prices in silence.
    with pytest.raises(ValueError) as info:
        program.execute_table(table, check="raise", **kwargs)
    assert str(info.value) == texts[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert program.execute_table(table, check="ignore", **kwargs).tolist() == prices


def test_raise_refuses_a_stream_too():
    batches = [pa.record_batch({"sku": pa.array([str(i)] * 1000), "nights": pa.array([1] * 1000)}) for i in range(40)]
    reader = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    with pytest.raises(ValueError, match="column 'sku' holds string values"):
        catalog_program(1).execute_table(reader, check="raise")
    reader = pa.RecordBatchReader.from_batches(batches[0].schema, batches)
    assert catalog_program(1).execute_table(reader, check="ignore").null_count == 40000


@pytest.mark.parametrize("check,exc", [("loud", ValueError), ("WARN", ValueError), (None, TypeError), (1, TypeError)])
def test_a_bad_check_value_is_refused(check, exc):
    assert issubclass(vaskel.InputWarning, UserWarning)
    with pytest.raises(exc, match="check must be 'warn', 'raise' or 'ignore'"):
        catalog_program().execute_table({"sku": [1], "nights": [1]}, check=check)


def test_a_field_the_program_never_tests_needs_no_column():
    assert catalog_program().execute_table({"sku": [1], "nights": [2]}, check="raise").tolist() == [10.0]
    # Named explicitly, the column must be there.
    for name in ("date", "quantity", "start_date"):
        with pytest.raises(ValueError, match=f"column '{name}' not found in the table"):
            catalog_program().execute_table({"sku": [1], "nights": [2]}, **{name: name})
    # A program that tests the field still needs it.
    p = Program()
    p.add_constant_procedure(1, 1.0)
    p.add_branching_procedure_with_quantity_pred(2, [(None, 5, 1)], None, False)
    p.add_branching_procedure_with_execution_pred(3, [(DAY, None, 2)], None, False)
    p.add_branching_procedure_with_validity_pred(4, [(DAY, None, 3)], None, False)
    for missing in ("date", "quantity", "start_date"):
        table = {k: v for k, v in {"date": [DAY], "quantity": [1], "start_date": [DAY]}.items() if k != missing}
        with pytest.raises(ValueError, match=f"column '{missing}' not found in the table"):
            p.execute_table(table)
    # The quantity mapping forgotten: the program tests the quantity, so that is said.
    with pytest.raises(ValueError, match="column 'quantity' not found in the table; its columns are: 'date', 'qty'"):
        p.execute_table({"date": [DAY], "qty": [1], "start_date": [DAY]})


def test_a_column_the_program_never_reads_is_never_refused():
    table = pl.DataFrame({"sku": [1, 2], "nights": [2, 3], "tags": [["a"], []], "meta": [{"x": 1}, {"x": 2}]})
    assert catalog_program().execute_table(table, check="raise").tolist() == [10.0, None]
    # Named in attrs, it is read, and refused as before.
    with pytest.raises(TypeError, match="column 'tags': unsupported Arrow type"):
        catalog_program().execute_table(table, attrs=["sku", "nights", "tags"])
    # A column the program does read is decoded and refused as before.
    with pytest.raises(TypeError, match="column 'nights': unsupported Arrow type"):
        catalog_program().execute_table(table.with_columns(nights=pl.col("tags")))


def test_a_nan_quantity_prices_as_unitary_demand_takes_it_whatever_the_producer():
    p = Program()
    p.add_constant_procedure(1, 1.0)
    p.add_constant_procedure(2, 2.0)
    p.add_branching_procedure_with_quantity_pred(3, [(None, 5, 1)], 2, False)
    expected = [p.execute(UnitaryDemand(DAY, q, DAY, {}), None) for q in (1.0, math.nan)]
    assert expected == [1.0, 2.0]
    q = np.array([1.0, np.nan])
    frame = {"date": [DAY, DAY], "start_date": [DAY, DAY]}
    producers = {
        "numpy": {**frame, "quantity": q},
        "list": {**frame, "quantity": [1.0, None]},
        "pandas": pd.DataFrame({**frame, "quantity": q}),  # NaN arrives as null
        "polars": pl.DataFrame({**frame, "quantity": q}),  # NaN stays NaN
        "pyarrow null": pa.table({**frame, "quantity": pa.array([1.0, None])}),
        "float32": pa.table({**frame, "quantity": pa.array([1.0, math.nan], pa.float32())}),
    }
    for name, table in producers.items():
        prices, texts = warned(p, table)
        assert prices == expected, name
        assert texts == ["column 'quantity': 1 row has no number for a quantity (NaN, or null, which pandas makes of "
                         "NaN): no quantity test holds for them, as for a UnitaryDemand of quantity NaN"], name
    for check in ("raise", "warn"):  # counted before pricing, and while pricing on the workers
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises((ValueError, vaskel.InputWarning), match="column 'quantity': 1 row has no number"):
                p.execute_table(producers["pandas"], check=check)
    # Counted over every span and batch of a large table.
    many = np.ones(50_000)
    many[np.random.default_rng(3).choice(50_000, 1234, replace=False)] = np.nan
    stream = pa.Table.from_pydict({"quantity": many}).to_reader(max_chunksize=7_000)
    prices, texts = warned(p, stream)
    assert texts[0].startswith("column 'quantity': 1234 rows have no number") and prices.count(2.0) == 1234
    with pytest.raises(ValueError, match="1234 rows have no number"):
        p.execute_table({"quantity": many}, check="raise")
    prices, texts = warned(p, frame, quantity=math.nan)
    assert prices == [2.0, 2.0] and texts[0].startswith("the quantity: 2 rows have no number")
    # A program that never tests the quantity has nothing to say of it.
    assert warned(catalog_program(), {"sku": [1], "nights": [2], "quantity": [None]}) == ([10.0], [])


def findings(p):
    return [(f.kind, f.procedure, f.name) for f in p.check()]


def test_a_sound_program_has_no_finding():
    p = Program()
    p.add_constant_procedure(1, 10.0)
    p.add_getattr_procedure(2, "nights")
    p.add_varname_procedure(3, "discount", 0.0)
    p.add_formula_procedure(4, "#1 * #2 * (1 - #3) * (1 + vat)", [1, 2, 3])
    p.add_setenv_procedure(5, {"vat": 0.2}, 4)
    m = MatrixProcedure()
    m.add_row(mrow(("attr_is", "room", "suite")), "base * 2")
    m.add_row(mrow(("attr_is", "room", "double"), ("add_default", "base", 1.0)), "base")
    p.add_setfallback_procedure(6, {"base": 3.0}, 5)
    p.add_matrix_procedure(7, m)
    p.add_branching_procedure_with_match_attr_pred(8, [("room", "single", 6)], 7, True)
    assert p.check() == []
    assert catalog_program().check() == []


def test_each_finding_kind_names_the_procedure_and_what_is_at_fault():
    p = Program()
    p.add_constant_procedure(1, 12.5)
    p.add_getattr_procedure(2, "nights")
    p.add_formula_procedure(3, "#1 * #2 * (1 + vat_rate) * #3", [1, 2])
    p.add_setenv_procedure(4, {"vat": 0.2}, 3)
    p.add_branching_procedure_with_match_attr_pred(5, [("sku", "A1", 4)], None, False)
    p.add_branching_procedure_with_match_attr_pred(6, [("sku", 7, 5)], None, False)
    m = MatrixProcedure()
    m.add_row(mrow(("quantity_in_range", 5, 1)), 1.0)
    m.add_row(mrow(("attr_is", "room", "a")), 2.0)
    m.add_row(mrow(("attr_is", "room", "a")), 3.0)
    p.add_matrix_procedure(7, m)
    p.add_constant_procedure(8, 0.0)
    p.add_branching_procedure_with_quantity_pred(9, [(None, 5, 6)], 7, False)
    found = p.check()
    assert all(isinstance(f, vaskel.ProgramFinding) for f in found)
    assert [(f.kind, f.procedure, f.name) for f in found] == [
        ("unset-variable", 3, "vat_rate"),
        ("missing-sub-procedure", 3, "#3"),
        ("never-matches", 7, None),
        ("shadowed", 7, None),
        ("unreachable", 8, None),
        ("mixed-kinds", 6, "sku"),
    ]
    reasons = {f.kind: f.reason for f in found}
    assert "did you mean 'vat'?" in reasons["unset-variable"]
    assert "refers to #3 but has 2 sub-procedures" in reasons["missing-sub-procedure"]
    assert reasons["never-matches"].startswith("row 0: ")
    assert reasons["shadowed"].startswith("row 2: ") and reasons["shadowed"][len("row 2: "):] == m.check()[1].reason
    assert reasons["unreachable"] == "the entry procedure 9 never runs procedure 8"
    assert reasons["mixed-kinds"] == (
        "the attribute 'sku' is compared with a string in procedure 5 and with a number in procedure 6: a demand's "
        "value is of one kind, so one of them never holds")
    # Every finding is true of every demand: the formula is undefined whatever the demand.
    assert p.execute(UnitaryDemand(DAY, 1, DAY, {"sku": "A1", "nights": 2}), "U") == "U"
