"""Program.explain: the price is execute's, bit for bit, and the trace says
what ran.

Random programs of every kind (the generators and the slow model of
test_random_programs) are explained and the price compared with execute; the
tree is checked against the rules each kind of procedure follows. Programs
whose structure names the answer (matrix rows returning their own position,
branches returning theirs, nested backtracking over such matrices) check that
the row chosen and the branches taken are the ones the model picks. A table of
hand-made programs checks each annotation of the engine at the top of the
explanation, the backtracking story, the details of every kind, the cap, and
the refusals.
"""

import datetime
import json
import math
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _lowlevel import MatrixProcedure, MatrixRow, NullDemand, Program, UnitaryDemand
from test_random_programs import (
    NAMES,
    QUANTITIES,
    Model,
    ModelDemand,
    condition_holds,
    demands,
    model_matrix_row,
    apply_row,
    predicate_holds,
    step,
    values,
)

SETTINGS = settings(max_examples=150, deadline=None)
D = datetime.datetime
JAN = D(2024, 1, 1)
UNDEF = object()
SIGNAL = "Backtracking signal"


def bits(x):
    return None if x is None else struct.pack("<d", x)


def demand(quantity=1.0, date=JAN, **attrs):
    return UnitaryDemand(date, quantity, date, attrs)


def walk(step):
    """Every step of the tree, parents before children."""
    todo = [step]
    while todo:
        s = todo.pop()
        yield s
        todo.extend(reversed(s.steps))


def as_dict(step):
    """What strip_detail gives for a step, rebuilt from the Step API."""
    return {"procedure": step.procedure, "name": step.name, "kind": step.kind, "value": bits(step.value),
            "annotation": step.annotation, "steps": [as_dict(s) for s in step.steps]}


def header(e):
    """The lines of str() above the tree: the price, the demand and, for an
    undefined price, the reason."""
    return 2 if e.reason is None else 3


def tree(e):
    """The lines of str() that show the steps."""
    return str(e).splitlines()[header(e):]


def strip_detail(d):
    """A to_dict step without details, its floats as bits (NaN equals NaN)."""
    return {k: ([strip_detail(s) for s in v] if k == "steps" else bits(v) if isinstance(v, float) else v)
            for k, v in d.items() if k != "detail"}


def same_float(a, b):
    return bits(a) == bits(b)


def check_rules(explanation):
    """The rules every step follows, by kind, whatever the program."""
    root = explanation.steps
    assert (explanation.reason is None) == (explanation.price is not None)
    assert str(explanation).splitlines()[1].startswith("demand: date ")
    if root is None:
        assert explanation.annotation == "An error occurred"
        return
    assert same_float(root.value, explanation.price)
    if root.value is not None:
        assert root.annotation is None and explanation.annotation is None
    else:
        assert root.annotation == explanation.annotation
    for s in walk(root):
        kids = s.steps
        assert s.annotation != SIGNAL or s.value is None
        if s.kind in ("constant", "undefined", "getattr", "variable", "matrix"):
            assert kids == []
        if s.kind in ("identity", "setenv", "setfallback", "ceil", "floor", "round"):
            (kid,) = kids
            if kid.value is None:
                assert (s.value, s.annotation) == (None, kid.annotation)
            elif s.kind in ("identity", "setenv", "setfallback"):
                assert same_float(s.value, kid.value)
            elif s.kind == "ceil":
                assert same_float(s.value, float(math.ceil(kid.value)) if math.isfinite(kid.value) else kid.value) or s.value == 0
            elif s.kind == "floor":
                assert same_float(s.value, float(math.floor(kid.value)) if math.isfinite(kid.value) else kid.value) or s.value == 0
        if s.kind in ("branching", "backtracking-branching"):
            tests = s.detail["branches"]
            assert [t["position"] for t in tests] == list(range(len(tests)))
            held = [t for t in tests if t["held"]]
            assert [k.procedure for k in kids] == [t["procedure"] for t in held]
            assert all(t["outcome"] == "not held" for t in tests if not t["held"])
            if s.kind == "branching":
                assert len(held) <= 1 and [t["outcome"] for t in held] in ([], ["taken"])
                if held:
                    assert (s.value, s.annotation) == (kids[0].value, kids[0].annotation) or same_float(s.value, kids[0].value)
                else:
                    assert s.annotation == "No branch matched"
            else:
                for t, k in zip(held, kids):
                    assert (t["outcome"] == "backtracked") == (k.annotation == SIGNAL)
                assert all(t["outcome"] == "backtracked" for t in held[:-1])
                if held and held[-1]["outcome"] == "taken":
                    assert same_float(s.value, kids[-1].value) and s.annotation == kids[-1].annotation
                else:
                    assert s.value is None and s.annotation in ("No matching branch", SIGNAL)
        if s.kind == "matrix":
            d = s.detail
            assert d["row"] is None or 0 <= d["row"] < d["rows"]
            if d["row"] is None:
                assert s.annotation in ("Not matched row in matrix", SIGNAL)
            elif isinstance(d["result"], float):
                assert same_float(s.value, d["result"])
        if s.kind == "formula" and s.annotation != SIGNAL:
            assert isinstance(s.detail["formula"], str)
    assert strip_detail(explanation.to_dict()["steps"]) == as_dict(root)
    json.dumps(explanation.to_dict())
    assert len(tree(explanation)) == sum(1 for _ in walk(root))


# -- differential -------------------------------------------------------------------------------


@SETTINGS
@given(st.data())
def test_random_programs_explain_at_execute_price(data):
    p, model, used = Program(), Model(), set()
    n = data.draw(st.integers(1, 16))
    for i in range(n):
        step(data.draw, p, model, used, last=i == n - 1)
    for spec in data.draw(st.lists(demands(), min_size=1, max_size=4)):
        d = UnitaryDemand(*spec)
        e = p.explain(d)
        assert bits(e.price) == bits(p.execute(d, None))
        assert e.steps.procedure == p.procedure_index
        check_rules(e)


conditions = st.sampled_from([
    ("add_condition_quantity_in_range", 0.0, 2.0), ("add_condition_quantity_in_range", 1.0, 10.0),
    ("add_condition_quantity_is", 1.0), ("add_condition_quantity_is", 3.0),
    ("add_condition_attr_is", "a", "x"), ("add_condition_attr_is", "b", 1),
    ("add_condition_attr_in_range", "b", 0, 5),
])


@st.composite
def matrices(draw, tag):
    """A matrix whose row r answers tag * 100 + r, and the model's rows."""
    rows = []
    for r in range(draw(st.integers(0, 4))):
        conds = draw(st.lists(conditions, max_size=2))
        rows.append((conds, tag * 100 + r, draw(st.booleans())))
    return rows


def add_matrix(p, index, rows):
    m = MatrixProcedure()
    for conds, result, as_formula in rows:
        row = MatrixRow()
        for c in conds:
            getattr(row, c[0])(*c[1:])
        row.add_variable("r", result)
        m.add_row(row, "r" if as_formula else float(result))
    p.add_matrix_procedure(index, m)


def first_row(rows, d):
    md = ModelDemand(JAN, d[0], JAN, d[1])
    for conds, result, _ in rows:
        if all(condition_holds(c, md) for c in conds):
            return result
    return None


predicates = st.sampled_from([(None, 2.0), (1.0, None), (0.0, 10.0), (3.0, 4.0), (None, None)])
demand_specs = st.tuples(st.sampled_from([0.5, 1.0, 3.0, 20.0]),
                         st.dictionaries(st.sampled_from(["a", "b"]), st.sampled_from(["x", 1, 7, "y"]), max_size=2))


@SETTINGS
@given(st.data())
def test_nested_backtracking_takes_the_branches_and_rows_the_model_picks(data):
    """An outer backtracking branching over matrices and inner backtracking
    branchings over matrices; every row answers its tag, so the price names
    the branch path and the row, which the explanation must show."""
    p = Program()
    outer = []  # (predicate bounds, ("matrix", rows) | ("inner", [(bounds, rows)]))
    index = 1
    for b in range(data.draw(st.integers(1, 3))):
        bounds = data.draw(predicates)
        if data.draw(st.booleans()):
            rows = data.draw(matrices(b + 1))
            add_matrix(p, index, rows)
            outer.append((bounds, ("matrix", rows), index))
            index += 1
        else:
            inner = []
            for k in range(data.draw(st.integers(1, 3))):
                rows = data.draw(matrices(10 * (b + 1) + k + 1))
                add_matrix(p, index, rows)
                inner.append((data.draw(predicates), rows, index))
                index += 1
            p.add_branching_procedure_with_quantity_pred(index, [(lo, hi, i) for (lo, hi), _, i in inner], None, True)
            outer.append((bounds, ("inner", inner), index))
            index += 1
    p.add_branching_procedure_with_quantity_pred(index, [(lo, hi, i) for (lo, hi), _, i in outer], None, True)
    spec = data.draw(demand_specs)
    d = demand(spec[0], **spec[1])
    e = p.explain(d)
    assert bits(e.price) == bits(p.execute(d, None))
    check_rules(e)

    # The model: the first held branch whose target finds a row.
    def holds(bounds):
        return predicate_holds(("quantity",) + bounds, ModelDemand(JAN, spec[0], JAN, {}))

    want = None
    for bounds, (kind, body), _ in outer:
        if not holds(bounds):
            continue
        if kind == "matrix":
            want = first_row(body, spec)
        else:
            want = next((r for b2, rows, _ in body if holds(b2) and (r := first_row(rows, spec)) is not None), None)
        if want is not None:
            break
    assert e.price == want
    # The path of the explanation: the last child of each backtracking step, then the matrix's row.
    s = e.steps
    while s.kind == "backtracking-branching" and s.steps:
        s = s.steps[-1]
    if want is None:
        assert e.annotation == "No matching branch"
    else:
        assert s.kind == "matrix" and s.value == want and s.detail["row"] == want % 100


@SETTINGS
@given(st.lists(st.tuples(st.sampled_from(NAMES), values), max_size=5), st.booleans(), demands())
def test_the_taken_branch_is_the_first_that_holds(tuples, backtrack, spec):
    """Branch k leads to a constant k: the price names the branch taken."""
    p = Program()
    for k in range(len(tuples)):
        p.add_constant_procedure(100 + k, float(k))
    p.add_branching_procedure_with_match_attr_pred(1, [(n, v, 100 + k) for k, (n, v) in enumerate(tuples)], None,
                                                   backtrack)
    d = UnitaryDemand(*spec)
    e = p.explain(d)
    md = ModelDemand(*spec)
    held = [k for k, (n, v) in enumerate(tuples) if predicate_holds(("match_attr", n, v), md)]
    assert e.price == (float(held[0]) if held else None)
    tests = e.steps.detail["branches"]
    assert [t["position"] for t in tests] == list(range(held[0] + 1 if held else len(tuples)))
    assert [t["held"] for t in tests] == [k in held for k in range(len(tests))]
    assert [s.procedure for s in e.steps.steps] == ([100 + held[0]] if held else [])
    check_rules(e)


# -- hand-made cases -------------------------------------------------------------------------------


def p_getattr():
    p = Program()
    p.add_getattr_procedure(1, "nights")
    return p


def p_branch(backtrack):
    p = Program()
    p.add_constant_procedure(1, 1.0)
    p.add_branching_procedure_with_quantity_pred(2, [(5.0, None, 1)], None, backtrack)
    return p


def p_matrix():
    p = Program()
    m = MatrixProcedure()
    row = MatrixRow()
    row.add_condition_attr_is("room", "suite")
    m.add_row(row, 10.0)
    p.add_matrix_procedure(1, m)
    return p


def p_formula(code, subs=2):
    p = Program()
    p.add_constant_procedure(1, 100.0)
    p.add_constant_procedure(2, 2.0)
    p.add_formula_procedure(3, code, [1, 2][:subs])
    p.add_setenv_procedure(4, {"rate": 0.5}, 3)
    return p


def p_undefined(title):
    p = Program()
    p.add_undefined_procedure(1, title)
    p.add_identity_procedure(2, 1)
    return p


ANNOTATIONS = [
    ("missing attribute", p_getattr(), demand(), "Missing attribute nights", 1),
    ("wrong type", p_getattr(), demand(nights="three"), "Attribute nights had the wrong type", 1),
    ("no branch matched", p_branch(False), demand(1.0), "No branch matched", 2),
    ("no matching branch", p_branch(True), demand(1.0), "No matching branch", 2),
    ("no row", p_matrix(), demand(room="double"), "Not matched row in matrix", 1),
    ("variable missing in a formula", p_formula("#1 * vat + rate"), demand(), "Varible vat is missing", 3),
    ("sub-step beyond the list", p_formula("#1 + #3"), demand(), "IndexError 3", 3),
    ("undefined with a title", p_undefined("closed"), demand(), "closed", 1),
    ("undefined without one", p_undefined(None), demand(), None, 1),
]


@pytest.mark.parametrize("program, d, annotation, origin", [c[1:] for c in ANNOTATIONS],
                         ids=[c[0] for c in ANNOTATIONS])
def test_each_engine_annotation_is_at_the_top(program, d, annotation, origin):
    e = program.explain(d)
    assert e.price is None and program.execute(d, UNDEF) is UNDEF
    assert e.annotation == annotation
    assert e.steps.value is None and e.steps.annotation == annotation
    # The step where it arose carries it too, and no child of it does.
    (source,) = [s for s in walk(e.steps) if s.procedure == origin]
    assert source.annotation == annotation
    assert all(k.annotation != annotation for k in source.steps)
    assert (f"undefined ({annotation})" if annotation else ": undefined") in tree(e)[0]
    check_rules(e)


def test_an_empty_program_has_no_steps():
    e = Program().explain(demand())
    assert (e.price, e.annotation, e.steps) == (None, "An error occurred", None)
    assert e.to_dict() == {"price": None, "annotation": "An error occurred",
                           "reason": "the program has no procedure 0 (its entry point)",
                           "demand": {"date": "2024-01-01T00:00:00", "quantity": 1.0,
                                      "start_date": "2024-01-01T00:00:00", "attributes": {}},
                           "steps": None}
    assert str(e).splitlines() == ["price: None (An error occurred)",
                                   "demand: date 2024-01-01, quantity 1.0, start date 2024-01-01",
                                   "reason: the program has no procedure 0 (its entry point)"]


def test_backtracking_past_a_matrix_without_a_row():
    """The first branch's matrix has no row for a double: backtrack, then
    the second branch (a season's rate) is taken."""
    p = Program()
    festival = MatrixProcedure()
    row = MatrixRow()
    row.add_condition_attr_is("room", "suite")
    festival.add_row(row, 329.0)
    p.add_matrix_procedure(1, festival)
    p.add_constant_procedure(2, 92.0)
    p.add_branching_procedure_with_validity_pred(3, [(D(2024, 8, 10), D(2024, 8, 17), 1), (D(2024, 7, 1), None, 2)],
                                                 None, True)
    e = p.explain(demand(date=D(2024, 8, 12), room="double"))
    assert e.price == 92.0 and e.annotation is None
    assert [(t["position"], t["procedure"], t["held"], t["outcome"]) for t in e.steps.detail["branches"]] == [
        (0, 1, True, "backtracked"), (1, 2, True, "taken")]
    assert e.steps.detail["branches"][0]["predicate"] == "date in [2024-08-10 00:00:00, 2024-08-17 00:00:00)"
    assert e.steps.detail["branches"][1]["predicate"] == "date >= 2024-07-01 00:00:00"
    matrix, season = e.steps.steps
    assert (matrix.kind, matrix.value, matrix.annotation, matrix.detail) == (
        "matrix", None, SIGNAL, {"rows": 1, "row": None, "near": []})
    assert (season.kind, season.value) == ("constant", 92.0)
    assert str(e).splitlines() == [
        "price: 92.0",
        "demand: date 2024-08-12, quantity 1.0, start date 2024-08-12; room = 'double'",
        "#3 backtracking-branching = 92.0  [branch 0 (date in [2024-08-10 00:00:00, 2024-08-17 00:00:00)):"
        " date 2024-08-12 00:00:00 is inside: taken, then backtracked from;"
        " branch 1 (date >= 2024-07-01 00:00:00): date 2024-08-12 00:00:00 is inside: taken]",
        "  #1 matrix: backtracks  [no row of 1 has room = 'double']",
        "  #2 constant = 92.0",
    ]
    # Before the summer: no predicate holds, nothing runs.
    e = p.explain(demand(date=D(2024, 6, 1), room="double"))
    assert str(e).splitlines() == [
        "price: None (No matching branch)",
        "demand: date 2024-06-01, quantity 1.0, start date 2024-06-01; room = 'double'",
        "reason: no branch of #3 holds: date in [2024-08-10 00:00:00, 2024-08-17 00:00:00)"
        " (demand: 2024-06-01 00:00:00); date >= 2024-07-01 00:00:00 (demand: 2024-06-01 00:00:00)",
        "#3 backtracking-branching: undefined (No matching branch)"
        "  [branch 0 (date in [2024-08-10 00:00:00, 2024-08-17 00:00:00)): date 2024-06-01 00:00:00 is outside:"
        " not taken; branch 1 (date >= 2024-07-01 00:00:00): date 2024-06-01 00:00:00 is outside: not taken]",
    ]
    # A suite during the festival: the first branch is taken, the other not tested.
    e = p.explain(demand(date=D(2024, 8, 12), room="suite"))
    assert tree(e) == [
        "#3 backtracking-branching = 329.0  [branch 0 (date in [2024-08-10 00:00:00, 2024-08-17 00:00:00)):"
        " date 2024-08-12 00:00:00 is inside: taken]",
        "  #1 matrix = 329.0  [row 0 of 1 where room = 'suite': 329.0]",
    ]


def test_details_of_every_kind():
    p = Program()
    p.add_constant_procedure(1, 2.0)
    p.add_getattr_procedure(2, "nights")
    p.add_varname_procedure(3, "vat", 0.1)
    p.add_varname_procedure(4, "season", 1.0)
    p.add_varname_procedure(5, "nope", 7.0)
    p.add_formula_procedure(6, "#1 * #2 * (1 + #3) * #4 + #5", [1, 2, 3, 4, 5])
    p.add_setfallback_procedure(7, {"season": 1.5}, 6)
    p.add_setenv_procedure(8, {"vat": 0.2}, 7)
    p.add_ceil_procedure(9, 8)
    p.add_floor_procedure(10, 9)
    p.add_round_procedure(11, 1, "UP", 10)
    m = MatrixProcedure()
    first = MatrixRow()
    first.add_condition_attr_in_range("nights", 10, 20)
    m.add_row(first, 1.0)
    second = MatrixRow()
    second.add_variable("x", 3.0)
    second.add_variable("x", 4.0)
    second.add_default("y", 0.5)
    m.add_row(second, "x * y")
    p.add_matrix_procedure(12, m)
    p.add_identity_procedure(13, 12)
    p.add_formula_procedure(14, "#1 + #2", [11, 13])
    p.add_branching_procedure_with_attr_in_range_pred(15, [("room", "a", "c", 14)], None, False)
    d = demand(nights=3, room="b")
    e = p.explain(d)
    assert e.price == p.execute(d, None) == 20.0
    steps = {s.procedure: s for s in walk(e.steps)}
    assert [(s.procedure, s.kind) for s in walk(e.steps)] == [
        (15, "branching"), (14, "formula"), (11, "round"), (10, "floor"), (9, "ceil"), (8, "setenv"),
        (7, "setfallback"), (6, "formula"), (1, "constant"), (2, "getattr"), (3, "variable"), (4, "variable"),
        (5, "variable"), (13, "identity"), (12, "matrix")]
    assert steps[15].detail == {"branches": [
        {"position": 0, "procedure": 14, "predicate": "attribute room in ['a', 'c')", "held": True,
         "outcome": "taken", "value": "'b'", "text": "branch 0 (attribute room in ['a', 'c')): room 'b' is inside: taken"}]}
    assert steps[14].detail == {"formula": "#1 + #2"}
    assert steps[11].detail == {"digits": 1, "method": "UP"}
    assert steps[10].detail == steps[9].detail == steps[13].detail == steps[1].detail == {}
    assert steps[8].detail == {"bindings": {"vat": 0.2}}
    assert steps[7].detail == {"bindings": {"season": 1.5}}
    assert steps[2].detail == {"attribute": "nights", "value": 3.0}
    assert [(steps[i].detail, steps[i].value) for i in (3, 4, 5)] == [
        ({"variable": "vat", "source": "override"}, 0.2), ({"variable": "season", "source": "default"}, 1.5),
        ({"variable": "nope", "source": "missing"}, 7.0)]
    assert steps[12].detail == {"rows": 2, "row": 1, "variables": {"x": 4.0}, "defaults": {"y": 0.5}, "result": "x * y",
                                "conditions": []}
    assert steps[6].value == 2.0 * 3.0 * 1.2 * 1.5 + 7.0
    # A detail is a new dict on every read: changing one changes nothing.
    steps[12].detail["rows"] = 99
    assert e.steps.steps[0].steps[1].steps[0].detail["rows"] == 2
    # Absent attribute: None, as UnitaryDemand.attr answers.
    assert p_getattr().explain(demand()).steps.detail == {"attribute": "nights", "value": None}


def test_to_dict_is_plain_json_with_typed_values_in_json_terms():
    p = Program()
    for i, name in enumerate(["when", "span", "ref", "text"], start=1):
        p.add_getattr_procedure(i, name)
    p.add_formula_procedure(5, "#1 + #2 + #3 + #4", [1, 2, 3, 4])
    d = demand(when=D(2024, 3, 4, 5, 6, 7, 8), span=datetime.timedelta(days=1, microseconds=5), ref=("m", 7),
               text="x")
    e = p.explain(d)
    values = [s["detail"]["value"] for s in e.to_dict()["steps"]["steps"]]
    assert values == ["2024-03-04T05:06:07.000008", 86400.000005, ["m", 7], "x"]
    assert [s.detail["value"] for s in e.steps.steps] == [d.attr(n) for n in ("when", "span", "ref", "text")]
    assert json.loads(json.dumps(e.to_dict())) == e.to_dict()


def test_the_trace_is_capped():
    """A formula naming another k times, three levels up: 50 * (50 * 51 + 1)
    + 1 = 127,551 steps, of which 100,000 are kept."""
    p = Program()
    p.add_constant_procedure(1, 1.0)
    code = " + ".join(["#1"] * 50)
    for level in (2, 3, 4):
        p.add_formula_procedure(level, code, [level - 1])
    e = p.explain(demand())
    assert e.price == p.execute(demand(), None) == 125_000.0
    kept = list(walk(e.steps))
    assert len(kept) == 100_001
    last = e.steps.steps[-1]
    assert (last.procedure, last.kind, last.value, last.annotation, last.detail) == (
        None, "truncated", None, "27551 steps left out", {"left_out": 27_551})
    assert str(e).splitlines()[-1] == "  truncated: 27551 steps left out"
    assert e.to_dict()["steps"]["steps"][-1]["kind"] == "truncated"


def test_a_deep_program_renders_without_recursion():
    p = Program()
    p.add_constant_procedure(0, 4.0)
    for i in range(1, 3000):
        p.add_identity_procedure(i, i - 1)
    e = p.explain(demand())
    lines = str(e).splitlines()
    assert len(lines) == 3002 and lines[-1] == " " * 2 * 2999 + "#0 constant = 4.0"
    d = e.to_dict()["steps"]
    depth = 0
    while d["steps"]:
        (d,) = d["steps"]
        depth += 1
    assert depth == 2999


# -- refusals and the classes -----------------------------------------------------------------------


def test_refuses_what_execute_refuses():
    p = p_getattr()
    with pytest.raises(TypeError) as want:
        p.execute(NullDemand(), None)
    with pytest.raises(TypeError) as got:
        p.explain(NullDemand())
    assert str(got.value) == str(want.value)
    assert type(got.value.__cause__) is type(want.value.__cause__)
    for call in (lambda: p.explain(), lambda: p.explain(demand(), demand()), lambda: p.explain(demand=demand())):
        with pytest.raises(TypeError):
            call()


def test_internal_failure_as_execute():
    p = Program()
    p.add_matrix_procedure(0, MatrixProcedure())
    for i in range(1, 257):
        p.add_branching_procedure_with_quantity_pred(i, [(None, None, i - 1)], None, True)
    with pytest.raises(BaseException) as want:
        p.execute(demand(), None)
    with pytest.raises(BaseException) as got:
        p.explain(demand())
    assert type(got.value) is type(want.value) and str(got.value) == str(want.value)
    assert not isinstance(got.value, Exception)


def test_while_held_exclusively_as_execute():
    p = Program()

    class Sneaky:
        def __float__(self):
            for call in (lambda: p.execute(demand(), None), lambda: p.explain(demand())):
                with pytest.raises(RuntimeError, match="Already mutably borrowed"):
                    call()
            return 1.0

    p.add_constant_procedure(1, Sneaky())
    assert p.explain(demand()).price == 1.0


def test_classes_come_from_explain_only():
    e = p_getattr().explain(demand(nights=2))
    for cls, name in ((type(e), "Explanation"), (type(e.steps), "Step")):
        assert cls.__module__ == "vaskel" and cls.__name__ == name
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        e.price = 1.0
    assert repr(e) == "<vaskel.Explanation price=2.0>"
    assert repr(e.steps) == "<vaskel.Step #1 getattr = 2.0  [nights = 2.0]>"
    assert str(e.steps) == "#1 getattr = 2.0  [nights = 2.0]"
    assert e.steps is not e.steps and e.steps.procedure == 1


def test_formula_steps_in_evaluation_order_and_none_after_a_signal():
    """Sub-steps computed in place (constant, variable, attribute) and
    called ones (here a matrix) appear in the order the formula evaluates
    them, repeats included; after a backtracking signal, none."""
    p = Program()
    p.add_constant_procedure(1, 3.0)
    rows = MatrixProcedure()
    row = MatrixRow()
    row.add_condition_attr_is("room", "double")
    rows.add_row(row, 10.0)
    p.add_matrix_procedure(2, rows)
    p.add_getattr_procedure(3, "nights")
    p.add_formula_procedure(4, "#2 * (#1 + #3) - #2 / #1", [1, 2, 3])
    p.add_constant_procedure(5, -1.0)
    p.add_branching_procedure_with_quantity_pred(6, [(None, None, 4)], 5, True)
    e = p.explain(demand(room="double", nights=2))
    assert e.price == 10.0 * 5.0 - 10.0 / 3.0
    (formula,) = e.steps.steps
    assert [s.procedure for s in formula.steps] == [2, 1, 3, 2, 1]
    e = p.explain(demand(room="single", nights=2))
    assert e.price == -1.0
    formula, fallback = e.steps.steps
    assert (formula.annotation, [s.procedure for s in formula.steps]) == (SIGNAL, [2])
    assert [t["outcome"] for t in e.steps.detail["branches"]] == ["backtracked", "taken"]
