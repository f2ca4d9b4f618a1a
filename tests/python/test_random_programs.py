"""Random programs against a slow model of the documented semantics.

Hypothesis builds programs from every kind of procedure (constants, undefined,
attributes, variables, formulas, ceiling, floor, rounding, environments, the
five branching kinds with and without backtracking, matrices with every
condition kind, variables, defaults, formula and fixed results) through the
Python API, with now and then a call that must be refused, and random demands.
Each demand is priced three ways: execute, execute_many, and the model below.

The model is a direct recursive interpreter: frames hold real dicts copied on
every change, branch lists are walked as lists, a matrix row builds its two
dicts on every visit, formula trees are walked as trees. It knows nothing of
how the engine is built. For the decimal rounding of a Round procedure it
calls float_round, whose own tests check it against the worked table; the
model checks that the procedure applies it with the right digits and method.

VASKEL_RANDOM_PROFILE=thorough runs many more examples than the default.
"""

import datetime
import math
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _lowlevel import ExternalObject, MatrixProcedure, MatrixRow, Program, UnitaryDemand, float_round

settings.register_profile(
    "vaskel-default", max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
settings.register_profile(
    "vaskel-thorough", max_examples=5000, deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
PROFILE = settings.get_profile("vaskel-" + os.environ.get("VASKEL_RANDOM_PROFILE", "default"))

D = datetime.datetime
T = datetime.timedelta
UNDEF = object()
NAN, INF = math.nan, math.inf

# -- the model: values ------------------------------------------------------------------------

SIGNAL = "backtrack"  # the backtracking signal; every other outcome is a result
UNDEFINED = None  # an undefined result (annotations never reach Python)


def typed(v):
    """A Python value as the model's typed value: (kind rank, payload)."""
    if isinstance(v, tuple):
        return (4, (v[0], v[1]))
    if isinstance(v, ExternalObject):
        raise AssertionError("the generators hand tuples only")
    if isinstance(v, (bool, int, float)):
        return (0, float(v))
    if isinstance(v, T):
        return (2, v)
    if isinstance(v, D):
        return (3, v)
    if isinstance(v, str):
        return (1, v)
    raise AssertionError(v)


def cmp(a, b):
    """-1, 0 or 1: kinds first, then payloads; a NaN number equals every number."""
    if a[0] != b[0]:
        return -1 if a[0] < b[0] else 1
    x, y = a[1], b[1]
    if a[0] == 0 and (math.isnan(x) or math.isnan(y)):
        return 0
    return -1 if x < y else (1 if x > y else 0)


def in_range(x, lower, upper, less_or_equal, less):
    return (lower is None or less_or_equal(lower, x)) and (upper is None or less(x, upper))


def typed_in_range(x, lower, upper):
    return in_range(x, lower, upper, lambda a, b: cmp(a, b) <= 0, lambda a, b: cmp(a, b) < 0)


def plain_in_range(x, lower, upper):
    return in_range(x, lower, upper, lambda a, b: a <= b, lambda a, b: a < b)


def div(a, b):
    if b != 0:
        return a / b
    if a == 0 or math.isnan(a):
        return NAN
    return math.copysign(INF, a) * math.copysign(1.0, b)


OPS = {"+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b, "/": div}


def ceil(x):
    if not math.isfinite(x):
        return x
    r = float(math.ceil(x))
    return math.copysign(0.0, x) if r == 0 else r


def floor(x):
    if not math.isfinite(x):
        return x
    r = float(math.floor(x))
    return math.copysign(0.0, x) if r == 0 else r


# -- the model: formulas --------------------------------------------------------------------
# Trees: ("var", name) ("step", n) ("num", text) ("bin", op, left, right) ("neg", tree)

PRECEDENCE = {"+": 1, "-": 1, "*": 2, "/": 2}


def quote_name(name):
    if name.isidentifier() and name.isascii():
        return name
    return f"'{name}'" if "'" not in name else f'"{name}"'


def render(tree, extra=0):
    """The formula text with only the parentheses the grammar needs, plus
    redundant ones around some subtrees when `extra` is not 0."""
    kind = tree[0]
    if kind == "var":
        text = quote_name(tree[1])
    elif kind == "step":
        text = f"{'#$'[tree[1] % 2]}{tree[1]}"
    elif kind == "num":
        text = tree[1]
    elif kind == "neg":
        inner = tree[1]
        body = render(inner, extra)
        text = "-" + (body if inner[0] in ("var", "step", "num", "neg") else f"({body})")
    else:
        op, left, right = tree[1], tree[2], tree[3]
        lt, rt = render(left, extra), render(right, extra)
        if left[0] == "bin" and PRECEDENCE[left[1]] < PRECEDENCE[op]:
            lt = f"({lt})"
        if right[0] == "bin" and PRECEDENCE[right[1]] <= PRECEDENCE[op]:
            rt = f"({rt})"
        text = f"{lt} {op} {rt}"
    if extra and (len(text) + extra) % 4 == 0:
        text = f"( {text} )"
    return text


def eval_formula(tree, frame, demand, subs, program):
    kind = tree[0]
    if kind == "var":
        return frame[0].get(tree[1], UNDEFINED)
    if kind == "step":
        if tree[1] - 1 < len(subs):
            return program.run(subs[tree[1] - 1], frame, demand)
        return UNDEFINED
    if kind == "num":
        return float(tree[1])
    if kind == "neg":
        r = eval_formula(tree[1], frame, demand, subs, program)
        return r if r is SIGNAL or r is UNDEFINED else -r
    left = eval_formula(tree[2], frame, demand, subs, program)
    if left is SIGNAL:
        return left
    right = eval_formula(tree[3], frame, demand, subs, program)
    if right is SIGNAL:
        return right
    if left is UNDEFINED or right is UNDEFINED:
        return UNDEFINED
    return OPS[tree[1]](left, right)


# -- the model: demands, predicates, conditions --------------------------------------------


class ModelDemand:
    def __init__(self, date, quantity, start_date, attrs):
        self.date, self.quantity, self.start_date = date, float(quantity), start_date
        self.attrs = {k: typed(v) for k, v in attrs.items()}


def predicate_holds(pred, d):
    kind = pred[0]
    if kind == "validity":
        return plain_in_range(d.date, pred[1], pred[2])
    if kind == "execution":
        return plain_in_range(d.start_date, pred[1], pred[2])
    if kind == "quantity":
        return plain_in_range(d.quantity, pred[1], pred[2])
    if kind == "match_attr":
        return pred[1] in d.attrs and cmp(d.attrs[pred[1]], typed(pred[2])) == 0
    if kind == "attr_in_range":
        lower = None if pred[2] is None else typed(pred[2])
        upper = None if pred[3] is None else typed(pred[3])
        return pred[1] in d.attrs and typed_in_range(d.attrs[pred[1]], lower, upper)
    assert kind == "otherwise"
    return True


def condition_holds(cond, d):
    kind, args = cond[0], cond[1:]
    if kind == "add_condition_demand_date_in_range":
        return args[0] <= d.date < args[1]
    if kind == "add_condition_demand_date_is":
        return d.date == args[0]
    if kind == "add_condition_start_date_in_range":
        return args[0] <= d.start_date < args[1]
    if kind == "add_condition_start_date_is":
        return d.start_date == args[0]
    if kind == "add_condition_quantity_in_range":
        return args[0] <= d.quantity < args[1]
    if kind == "add_condition_quantity_is":
        return abs(args[0] - d.quantity) < 1e-9
    if kind == "add_condition_attr_in_range":
        return args[0] in d.attrs and typed_in_range(d.attrs[args[0]], typed(args[1]), typed(args[2]))
    assert kind == "add_condition_attr_is"
    return args[0] in d.attrs and cmp(d.attrs[args[0]], typed(args[1])) == 0


# -- the model: procedures ----------------------------------------------------------------------


class Internal(Exception):
    """The model's internal failure."""


class Model:
    def __init__(self):
        self.table = {}
        self.entry = 0
        self.named = set()  # indexes that some procedure names

    def add(self, index, procedure, subs):
        missing = [i for i in subs if i not in self.table]
        if missing:
            return f"Missing procedure index {missing[0]}"
        if index in self.table:
            return "Duplicated procedure index"
        self.table[index] = procedure
        self.entry = index
        self.named.update(subs)
        return None

    def price(self, demand):
        if self.entry not in self.table:
            return UNDEFINED
        r = self.run(self.entry, ({}, 0), demand)
        if r is SIGNAL:
            raise Internal("a backtracking signal reached the top")
        return r

    def run(self, index, frame, d):
        proc = self.table[index]
        kind = proc[0]
        env, level = frame
        if kind == "constant":
            return proc[1]
        if kind == "undefined":
            return UNDEFINED
        if kind == "getattr":
            v = d.attrs.get(proc[1])
            return v[1] if v is not None and v[0] == 0 else UNDEFINED
        if kind == "varname":
            return env.get(proc[1], proc[2])
        if kind in ("ceil", "floor", "round", "identity"):
            r = self.run(proc[-1], frame, d)
            if r is SIGNAL or r is UNDEFINED or kind == "identity":
                return r
            if kind == "ceil":
                return ceil(r)
            if kind == "floor":
                return floor(r)
            return float_round(r, proc[1], proc[2])
        if kind == "setenv":
            return self.run(proc[2], ({**env, **proc[1]}, level), d)
        if kind == "setfallback":
            return self.run(proc[2], ({**proc[1], **env}, level), d)
        if kind == "formula":
            return eval_formula(proc[1], frame, d, proc[2], self)
        if kind == "branch":
            return self.branch(list(proc[1]), proc[2], frame, d)
        assert kind == "matrix"
        return self.matrix(proc[1], frame, d)

    def branch(self, branches, backtrack, frame, d):
        if not backtrack:
            for pred, index in branches:
                if predicate_holds(pred, d):
                    return self.run(index, frame, d)
            return UNDEFINED
        env, level = frame
        if level == 255:
            raise Internal("too many nested backtracking levels")
        inner = (dict(env), level + 1)
        for pred, index in branches:
            if predicate_holds(pred, d):
                r = self.run(index, inner, d)
                if r is not SIGNAL:
                    return r
        return SIGNAL if inner[1] > 1 else UNDEFINED

    def matrix(self, rows, frame, d):
        env, level = frame
        for cells, result in rows:
            # Both dicts are built for every row visited; a later cell wins.
            variables = {c[1]: c[2] for c in cells if c[0] == "variable"}
            defaults = {c[1]: c[2] for c in cells if c[0] == "default"}
            if all(condition_holds(c[1], d) for c in cells if c[0] == "condition"):
                if not isinstance(result, tuple):
                    return float(result)
                spawned = {**defaults, **{**env, **variables}}
                return eval_formula(result, (spawned, level), d, [], self)
        return SIGNAL if level > 0 else UNDEFINED


# -- generators ---------------------------------------------------------------------------

DATES = [D(2023, 12, 31, 23, 59, 59, 999999), D(2024, 1, 1), D(2024, 1, 15, 12), D(2024, 2, 1), D(2024, 3, 1)]
QUANTITIES = [0.0, 0.5, 1.0, 2.0, 3.0, 10.0, 10.0000000005, -1.0, NAN, INF]
NAMES = ["a", "b", "nights", "unit price"]
VARIABLES = ["x", "y", "unit price", "a b"]
NUMBERS = ["0", "1", "2", "2.5", "10", "0.1", "1e3", "3.75"]
VALUES = [0, 1, 1.0, 2.5, -3, NAN, INF, True, "", "1", "a", "b", T(0), T(days=1), T(microseconds=-1),
          D(2024, 1, 1), D(2024, 2, 1), ("m", 1), ("m", 2), ("n", 0)]
FLOATS = [0.0, 1.0, 2.0, 2.5, -1.0, 0.1, 7.0, 1e300, NAN, INF, -INF]

dates = st.sampled_from(DATES)
opt_dates = st.one_of(st.none(), dates)
values = st.sampled_from(VALUES)
opt_values = st.one_of(st.none(), values)
floats = st.sampled_from(FLOATS)
env_dicts = st.dictionaries(st.sampled_from(VARIABLES), floats, max_size=3)


@st.composite
def demands(draw):
    attrs = draw(st.dictionaries(st.sampled_from(NAMES), values, max_size=4))
    return draw(dates), draw(st.sampled_from(QUANTITIES)), draw(dates), attrs


def formula_trees(nsubs, with_steps=True):
    leaves = [st.sampled_from(VARIABLES).map(lambda n: ("var", n)), st.sampled_from(NUMBERS).map(lambda t: ("num", t))]
    if with_steps:
        leaves.append(st.integers(1, nsubs + 1).map(lambda n: ("step", n)))
    return st.recursive(
        st.one_of(leaves),
        lambda inner: st.one_of(
            st.tuples(st.just("bin"), st.sampled_from("+-*/"), inner, inner),
            st.tuples(st.just("neg"), inner),
        ),
        max_leaves=8,
    )


def model_matrix_row(draw):
    """Calls on a MatrixRow and the model's cells, in the order they become cells."""
    calls = []
    n = draw(st.integers(0, 4))
    for _ in range(n):
        kind = draw(st.sampled_from([
            "add_condition_demand_date_in_range", "add_condition_demand_date_is",
            "add_condition_start_date_in_range", "add_condition_start_date_is",
            "add_condition_quantity_in_range", "add_condition_quantity_is",
            "add_condition_attr_in_range", "add_condition_attr_is", "variable", "default",
        ]))
        if kind.endswith("date_in_range"):
            call = (kind, draw(dates), draw(dates))
        elif kind.endswith("date_is"):
            call = (kind, draw(dates))
        elif kind == "add_condition_quantity_in_range":
            call = (kind, draw(st.sampled_from(QUANTITIES)), draw(st.sampled_from(QUANTITIES)))
        elif kind == "add_condition_quantity_is":
            call = (kind, draw(st.sampled_from(QUANTITIES)))
        elif kind == "add_condition_attr_in_range":
            call = (kind, draw(st.sampled_from(NAMES)), draw(values), draw(values))
        elif kind == "add_condition_attr_is":
            call = (kind, draw(st.sampled_from(NAMES)), draw(values))
        else:
            call = (kind, draw(st.sampled_from(VARIABLES)), draw(floats))
        calls.append(call)
    conditions = [("condition", c) for c in calls if c[0].startswith("add_condition")]
    variables = [c for c in calls if c[0] == "variable"]
    defaults = [c for c in calls if c[0] == "default"]
    return calls, conditions + variables + defaults


def apply_row(calls):
    row = MatrixRow()
    for call in calls:
        name = {"variable": "add_variable", "default": "add_default"}.get(call[0], call[0])
        getattr(row, name)(*call[1:])
    return row


BRANCH_METHODS = {
    "validity": "add_branching_procedure_with_validity_pred",
    "execution": "add_branching_procedure_with_execution_pred",
    "quantity": "add_branching_procedure_with_quantity_pred",
    "match_attr": "add_branching_procedure_with_match_attr_pred",
    "attr_in_range": "add_branching_procedure_with_attr_in_range_pred",
}


LEAVES = ["constant", "undefined", "getattr", "getattr", "varname", "matrix", "matrix", "formula"]
# Weighted towards the kinds that combine others, so that the entry point is
# usually a composite over several levels.
COMPOSITES = ["ceil", "floor", "round", "round", "identity", "setenv", "setfallback", "setfallback",
              "formula", "formula", "formula", "branch", "branch", "branch", "branch", "branch", "mistake"]


def step(draw, p, model, used, last=False):
    """Adds one random procedure to both the program and the model."""
    existing = sorted(model.table)
    # Mostly procedures that nothing names yet, so that most of the program
    # is reachable from the entry point.
    roots = sorted(set(existing) - model.named) or existing
    known = st.one_of(st.sampled_from(roots), st.sampled_from(roots), st.sampled_from(existing)) if existing else st.nothing()
    if not existing:
        kinds = LEAVES
    elif last:
        kinds = ["branch", "formula"]
    else:
        kinds = LEAVES + COMPOSITES
    kind = draw(st.sampled_from(kinds))
    index = draw(st.integers(0, 60).filter(lambda i: i not in used))
    if kind == "mistake":
        # A used index, or a sub-procedure that does not exist: refused, nothing changes.
        if draw(st.booleans()):
            proc = draw(known)
            target, sub = draw(known), proc
        else:
            target, sub = index, draw(st.integers(61, 70))
        expected = model.add(target, ("identity", sub), [sub])
        with pytest.raises(ValueError) as info:
            p.add_identity_procedure(target, sub)
        assert str(info.value) == expected
        return
    subs = []
    if kind == "constant":
        value = draw(floats)
        p.add_constant_procedure(index, value)
        proc = ("constant", value)
    elif kind == "undefined":
        p.add_undefined_procedure(index, draw(st.one_of(st.none(), st.just("why"))))
        proc = ("undefined",)
    elif kind == "getattr":
        name = draw(st.sampled_from(NAMES))
        p.add_getattr_procedure(index, name)
        proc = ("getattr", name)
    elif kind == "varname":
        name, default = draw(st.sampled_from(VARIABLES)), draw(floats)
        p.add_varname_procedure(index, name, default)
        proc = ("varname", name, default)
    elif kind in ("ceil", "floor", "identity"):
        sub = draw(known)
        getattr(p, f"add_{kind}_procedure")(index, sub)
        proc, subs = (kind, sub), [sub]
    elif kind == "round":
        sub, digits, method = draw(known), draw(st.integers(0, 4)), draw(st.sampled_from(["UP", "DOWN", "HALF-UP"]))
        p.add_round_procedure(index, digits, method, sub)
        proc, subs = ("round", digits, method, sub), [sub]
    elif kind in ("setenv", "setfallback"):
        sub, env = draw(known), draw(env_dicts)
        getattr(p, f"add_{kind}_procedure")(index, env, sub)
        proc, subs = (kind, dict(env), sub), [sub]
    elif kind == "formula":
        subs = draw(st.lists(known, max_size=3)) if existing else []
        tree = draw(formula_trees(len(subs)))
        p.add_formula_procedure(index, render(tree, draw(st.integers(0, 3))), subs)
        proc = ("formula", tree, list(subs))
    elif kind == "matrix":
        m = MatrixProcedure()
        rows = []
        for _ in range(draw(st.integers(0, 3))):
            calls, cells = model_matrix_row(draw)
            if draw(st.booleans()):
                result = draw(floats)
                m.add_row(apply_row(calls), result)
            else:
                result = draw(formula_trees(0, with_steps=False))
                m.add_row(apply_row(calls), render(result))
            rows.append((cells, result))
        p.add_matrix_procedure(index, m)
        proc = ("matrix", rows)
    else:
        method = draw(st.sampled_from(sorted(BRANCH_METHODS)))
        tuples = []
        for _ in range(draw(st.integers(0, 4))):
            target = draw(known)
            if method in ("validity", "execution"):
                tuples.append((draw(opt_dates), draw(opt_dates), target))
            elif method == "quantity":
                q = st.one_of(st.none(), st.sampled_from(QUANTITIES))
                tuples.append((draw(q), draw(q), target))
            elif method == "match_attr":
                tuples.append((draw(st.sampled_from(NAMES)), draw(values), target))
            else:
                tuples.append((draw(st.sampled_from(NAMES)), draw(opt_values), draw(opt_values), target))
        otherwise = draw(st.one_of(st.none(), known))
        backtrack = draw(st.sampled_from([False, True, True]))
        getattr(p, BRANCH_METHODS[method])(index, tuples, otherwise, backtrack)
        branches = [((method,) + t[:-1], t[-1]) for t in tuples]
        if otherwise is not None:
            branches.append((("otherwise",), otherwise))
        proc, subs = ("branch", branches, backtrack), [b[1] for b in branches]
    assert model.add(index, proc, subs) is None
    used.add(index)


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    return a is b


def to_python(r):
    return UNDEF if r is UNDEFINED else r


@PROFILE
@given(st.data())
def test_engine_matches_the_model(data):
    p, model, used = Program(), Model(), set()
    n = data.draw(st.integers(1, 16))
    for i in range(n):
        step(data.draw, p, model, used, last=i == n - 1)
    assert p.procedure_index == model.entry
    specs = data.draw(st.lists(demands(), min_size=1, max_size=8))
    ds = [UnitaryDemand(*s) for s in specs]
    want = [to_python(model.price(ModelDemand(*s))) for s in specs]
    one_by_one = [p.execute(d, UNDEF) for d in ds]
    batch = p.execute_many(ds, UNDEF)
    assert all(same(a, b) for a, b in zip(one_by_one, want)), (one_by_one, want)
    assert all(same(a, b) for a, b in zip(batch, want)), (batch, want)
    q = p.copy()
    assert all(same(a, b) for a, b in zip(q.execute_many(ds, UNDEF), want))


# -- formula texts that may not parse ----------------------------------------------------------

TOKENS = ["x", "y", "'unit price'", '"a b"', "#1", "$2", "#3", "1", "2.5", "1e3", "(", ")", "+", "-", "*", "/", " ",
          "%", ".", "#0", "é", "'", '"', "_x", "1.", "٣"]


@PROFILE
@given(st.lists(st.sampled_from(TOKENS), max_size=12), st.lists(st.sampled_from([1, 2]), max_size=3),
       st.lists(demands(), min_size=1, max_size=4))
def test_random_formula_texts(tokens, subs, specs):
    """Any text either builds a formula or is refused with ValueError; either
    way the program prices the same one by one and in a batch, and a refused
    text leaves it as it was."""
    text = "".join(tokens)
    p = Program()
    p.add_constant_procedure(1, 3.0)
    p.add_getattr_procedure(2, "a")
    p.add_setenv_procedure(3, {"x": 2.0, "unit price": 0.5}, 2)
    ds = [UnitaryDemand(*s) for s in specs]
    before = p.execute_many(ds, UNDEF)
    try:
        p.add_formula_procedure(4, text, subs)
    except ValueError:
        assert p.procedure_index == 3
        assert all(same(a, b) for a, b in zip(p.execute_many(ds, UNDEF), before))
    else:
        assert p.procedure_index == 4
    assert all(same(a, b) for a, b in zip(p.execute_many(ds, UNDEF), [p.execute(d, UNDEF) for d in ds]))
    row = MatrixRow()
    row.add_variable("y", 4.0)
    try:
        MatrixProcedure().add_row(row, text)
    except ValueError:
        pass
