"""Leaks: every public call, on its success path and on its error paths, run
many times over. Resident memory (read from /proc/self/statm) and the
reference counts of the objects handed in, the undefined object included,
must not grow beyond a small fixed tolerance.

Each case first runs a tenth of its calls to fill the caches and free lists
that a steady state has, then measures. The memory tolerance is well below
what one lost object per call would add over the number of calls made.

Under a sanitizer build (VASKEL_SANITIZED set) resident memory means nothing
(the sanitizer's own shadow memory and quarantine grow), so only the reference
counts are checked there.
"""

import datetime
import gc
import os
import pickle
import sys

import pytest

from _lowlevel import ExternalObject, MatrixProcedure, MatrixRow, NullDemand, Program, UnitaryDemand, float_round

SANITIZED = bool(os.environ.get("VASKEL_SANITIZED"))
PAGE = os.sysconf("SC_PAGE_SIZE")
RSS_TOLERANCE = 1 << 20  # one MiB: 100,000 calls losing 11 bytes each exceed it
REF_TOLERANCE = 1  # a reference lost per call shows as the number of calls

D = datetime.datetime
T = datetime.timedelta
JAN = D(2024, 1, 1)
UTC = datetime.timezone.utc


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


# Objects handed to the module, created here so that nothing else refers to
# them and their reference counts move only with the module's own references.
UNDEF = object()
NAME = "".join(["nig", "hts"])
TEXT = "".join(["dou", "ble"])
VALUE = float("2.5")
BIG = int("1000003")
REF = ("".join(["cat", "alog"]), BIG)
WHEN = D(2024, 3, 4, 5, 6, 7, 8)
SPAN = T(days=2, seconds=7)
ATTRS = {NAME: 3, "room": TEXT, "ref": REF, "when": WHEN, "span": SPAN, "rate": VALUE}
ENV = {NAME: VALUE, "y": 1.0}
AWARE = D(2024, 1, 1, tzinfo=UTC)
CODE = "".join(["#1 * ", "#2 + x"])
BAD_CODE = "".join(["(a ", "+"])
SUR = "a\udc80"


def demand(**attrs):
    return UnitaryDemand(JAN, 2.0, JAN, attrs)


DEMAND = UnitaryDemand(WHEN, VALUE, WHEN, ATTRS)
DEMANDS = [demand(nights=i % 9) if i % 5 else demand() for i in range(64)]
EXTERNAL = ExternalObject(REF[0], BIG)
NIGHTS_PROGRAM = Program()
NIGHTS_PROGRAM.add_getattr_procedure(1, NAME)
COLUMN = NIGHTS_PROGRAM.execute_table({NAME: [1.5, None, 3] * 30}, date=JAN, quantity=1, start_date=JAN)
PICKLED_VALUES = bytes(8 * 90)


class Index:
    def __index__(self):
        return 3


class Floaty:
    def __float__(self):
        return 4.5


INDEX, FLOATY = Index(), Floaty()


def pricing_program():
    p = Program()
    p.add_constant_procedure(1, VALUE)
    p.add_getattr_procedure(2, NAME)
    p.add_formula_procedure(3, CODE, [1, 2])
    p.add_setfallback_procedure(4, ENV, 3)
    p.add_round_procedure(5, 2, "HALF-UP", 4)
    p.add_branching_procedure_with_match_attr_pred(6, [("room", TEXT, 5), ("ref", REF, 1)], 2, True)
    return p


PROGRAM = pricing_program()


def full_row():
    row = MatrixRow()
    row.add_condition_demand_date_in_range(JAN, WHEN)
    row.add_condition_demand_date_is(WHEN)
    row.add_condition_start_date_in_range(JAN, WHEN)
    row.add_condition_start_date_is(WHEN)
    row.add_condition_quantity_in_range(0, VALUE)
    row.add_condition_quantity_is(VALUE)
    row.add_condition_attr_in_range(NAME, 1, REF)
    row.add_condition_attr_is("room", TEXT)
    row.add_variable(NAME, VALUE)
    row.add_default("y", FLOATY)
    return row


ROW = full_row()
MATRIX = MatrixProcedure()
MATRIX.add_row(ROW, CODE.replace("#1", "y").replace("#2", NAME))
MATRIX.add_row(MatrixRow(), VALUE)


def every_kind_of_program():
    """A program with every kind of procedure, built and dropped."""
    p = Program(BIG)
    p.add_constant_procedure(1, VALUE)
    p.add_undefined_procedure(2, TEXT)
    p.add_getattr_procedure(3, NAME)
    p.add_varname_procedure(4, NAME, VALUE)
    p.add_formula_procedure(5, CODE, [1, 3])
    p.add_ceil_procedure(6, 5)
    p.add_floor_procedure(7, 6)
    p.add_round_procedure(8, INDEX, "UP", 7)
    p.add_setenv_procedure(9, ENV, 8)
    p.add_setfallback_procedure(10, ENV, 9)
    p.add_identity_procedure(11, 10)
    p.add_branching_procedure_with_validity_pred(12, [(JAN, WHEN, 11), (None, None, 2)], 1, False)
    p.add_branching_procedure_with_execution_pred(13, [(None, WHEN, 12)], None, True)
    p.add_branching_procedure_with_quantity_pred(14, [(0, VALUE, 13), (FLOATY, None, 4)], None, False)
    p.add_branching_procedure_with_match_attr_pred(15, [("room", TEXT, 14), ("ref", EXTERNAL, 1)], 2, True)
    p.add_branching_procedure_with_attr_in_range_pred(16, [(NAME, 1, SPAN, 15), ("when", None, WHEN, 2)], 3, False)
    p.add_matrix_procedure(17, MATRIX)
    p.add_formula_procedure(18, "#1 + #2", [16, 17])
    return p


EVERY_KIND = every_kind_of_program()
EVERY_KIND.name_procedure(18, TEXT)
TABLE = {"date": [WHEN] * 3, "quantity": [1.0, 2.0, 3.0], "start_date": [WHEN] * 3, "nights": [1, None, 3]}
ROWS = [2, 0, 1]


def read_explanation(e):
    """Reads every member of an explanation and of each of its steps."""
    str(e), repr(e), e.price, e.annotation, e.to_dict(), e.reason, e.demand, e._repr_html_()
    todo = [e.steps]
    while todo:
        step = todo.pop()
        str(step), repr(step), step.procedure, step.name, step.kind, step.value, step.annotation, step.detail
        todo.extend(step.steps)


def raises(exc, f, *args):
    def call():
        try:
            f(*args)
        except exc:
            return
        raise AssertionError(f"{f!r} did not raise {exc.__name__}")

    return call


def nested_backtracking(levels):
    p = Program()
    p.add_matrix_procedure(0, MatrixProcedure())
    for i in range(1, levels + 1):
        p.add_branching_procedure_with_quantity_pred(i, [(None, None, i - 1)], None, True)
    return p


TOO_DEEP = nested_backtracking(256)
class Reenter:
    """Its conversion calls add_ on the program being added to: refused
    with "Already borrowed"."""

    program = None

    def __float__(self):
        try:
            Reenter.program.add_constant_procedure(2, VALUE)
        except RuntimeError:
            pass
        return VALUE


REENTER = Reenter()


def call_while_held():
    Reenter.program = Program()
    Reenter.program.add_constant_procedure(1, REENTER)


# (name, call, number of calls, objects whose reference counts are watched)
CASES = [
    # Program: building, success and errors.
    ("build every kind", every_kind_of_program, 20_000, [VALUE, TEXT, NAME, CODE, ENV, REF, EXTERNAL, MATRIX, WHEN]),
    ("copy", PROGRAM.copy, 100_000, [PROGRAM]),
    ("procedure_index", lambda: PROGRAM.procedure_index, 100_000, [PROGRAM]),
    ("duplicated index", raises(ValueError, PROGRAM.add_constant_procedure, 1, VALUE), 100_000, [PROGRAM, VALUE]),
    ("missing procedure", raises(ValueError, PROGRAM.add_formula_procedure, 99, CODE, [1, 98]), 100_000, [CODE]),
    ("formula that does not parse", raises(ValueError, PROGRAM.add_formula_procedure, 99, BAD_CODE, []), 100_000,
     [BAD_CODE]),
    ("unknown rounding method", raises(ValueError, PROGRAM.add_round_procedure, 99, 2, TEXT, 1), 100_000, [TEXT]),
    ("prefixed TypeError", raises(TypeError, PROGRAM.add_constant_procedure, 99, TEXT), 100_000, [TEXT]),
    ("lone surrogate", raises(UnicodeEncodeError, PROGRAM.add_getattr_procedure, 99, SUR), 100_000, [SUR]),
    ("binding error", raises(TypeError, PROGRAM.add_identity_procedure, 1, 2, 3), 100_000, [PROGRAM]),
    ("environment error", raises(TypeError, PROGRAM.add_setenv_procedure, 99, {NAME: TEXT}, 1), 100_000, [TEXT, NAME]),
    ("tuple of the wrong length", raises(ValueError, PROGRAM.add_branching_procedure_with_quantity_pred, 99,
                                         [(1, 2)], None, False), 100_000, [PROGRAM]),
    ("tz-aware bound", raises(ValueError, PROGRAM.add_branching_procedure_with_validity_pred, 99,
                              [(AWARE, None, 1)], None, False), 100_000, [AWARE]),
    ("already borrowed", call_while_held, 100_000, [VALUE, REENTER]),
    # Program: pricing.
    ("execute", lambda: PROGRAM.execute(DEMAND, UNDEF), 100_000, [PROGRAM, DEMAND, UNDEF]),
    ("execute undefined", lambda: PROGRAM.execute(DEMANDS[0], UNDEF), 100_000, [DEMANDS[0], UNDEF]),
    ("execute_many", lambda: PROGRAM.execute_many(DEMANDS, UNDEF), 20_000, [DEMANDS, DEMANDS[1], UNDEF]),
    ("execute_many of a tuple", lambda: PROGRAM.execute_many(tuple(DEMANDS), UNDEF), 20_000, [DEMANDS[1], UNDEF]),
    ("execute_many refused", raises(TypeError, PROGRAM.execute_many, DEMANDS + [NullDemand()], UNDEF), 20_000,
     [DEMANDS[1], UNDEF]),
    ("execute refused", raises(TypeError, PROGRAM.execute, NullDemand(), UNDEF), 100_000, [UNDEF]),
    ("internal failure", raises(BaseException, TOO_DEEP.execute, DEMAND, UNDEF), 20_000, [DEMAND, UNDEF]),
    ("internal failure in a batch", raises(BaseException, TOO_DEEP.execute_many, DEMANDS, UNDEF), 5_000,
     [DEMANDS[1], UNDEF]),
    ("explain and read every member", lambda: read_explanation(EVERY_KIND.explain(DEMAND)), 5_000,
     [EVERY_KIND, DEMAND]),
    ("explain refused", raises(TypeError, PROGRAM.explain, NullDemand()), 100_000, [PROGRAM]),
    ("explain internal failure", raises(BaseException, TOO_DEEP.explain, DEMAND), 5_000, [TOO_DEEP, DEMAND]),
    ("explain a missed row", lambda: read_explanation(EVERY_KIND.explain(DEMANDS[0])), 5_000, [EVERY_KIND, TEXT]),
    ("explain_table", lambda: [read_explanation(e) for e in EVERY_KIND.explain_table(TABLE, ROWS)], 2_000,
     [TABLE, ROWS, WHEN]),
    ("explain_table refused", raises(IndexError, PROGRAM.explain_table, TABLE, [3]), 20_000, [TABLE, PROGRAM]),
    ("name_procedure", lambda: PROGRAM.copy().name_procedure(1, TEXT), 50_000, [PROGRAM, TEXT]),
    ("name_procedure refused", raises(ValueError, PROGRAM.name_procedure, 999, TEXT), 100_000, [PROGRAM, TEXT]),
    ("named program through bytes", lambda: type(EVERY_KIND).from_bytes(EVERY_KIND.to_bytes()), 5_000, [EVERY_KIND]),
    # Demands.
    ("UnitaryDemand", lambda: UnitaryDemand(WHEN, VALUE, WHEN, ATTRS), 100_000, [WHEN, VALUE, ATTRS, REF, TEXT, SPAN]),
    ("UnitaryDemand refused value", raises(TypeError, UnitaryDemand, WHEN, VALUE, WHEN, {NAME: None}), 100_000,
     [WHEN, VALUE, NAME]),
    ("UnitaryDemand tz-aware", raises(ValueError, UnitaryDemand, AWARE, VALUE, WHEN, ATTRS), 100_000, [AWARE, ATTRS]),
    ("default", UnitaryDemand.default, 100_000, []),
    ("attr", lambda: [DEMAND.attr(k) for k in ATTRS], 50_000, [DEMAND, NAME]),
    ("attr absent", lambda: DEMAND.attr(TEXT), 100_000, [DEMAND, TEXT]),
    ("replace_attr", lambda: DEMAND.replace_attr(NAME, REF), 100_000, [DEMAND, NAME, REF]),
    ("replace_attr refused", raises(ValueError, DEMAND.replace_attr, NAME, (TEXT,)), 100_000, [DEMAND, TEXT]),
    ("date", lambda: DEMAND.date, 100_000, [DEMAND]),
    ("NullDemand", NullDemand, 100_000, []),
    # External objects.
    ("ExternalObject", lambda: ExternalObject(TEXT, BIG), 100_000, [TEXT, BIG]),
    ("ExternalObject subclass", lambda: Local(TEXT, BIG), 100_000, [TEXT, BIG]),
    ("from_tuple", lambda: ExternalObject.from_tuple(REF), 100_000, [REF]),
    ("from_tuple refused", raises(TypeError, ExternalObject.from_tuple, (BIG, BIG)), 100_000, [BIG]),
    ("from_reference_string", lambda: ExternalObject.from_reference_string(" (catalog.item, 12)"), 100_000, []),
    ("from_reference_string refused", raises(ValueError, ExternalObject.from_reference_string, TEXT), 100_000,
     [TEXT]),
    ("compare", lambda: EXTERNAL == ExternalObject(REF[0], BIG), 100_000, [EXTERNAL]),
    ("ordering refused", raises(TypeError, lambda: EXTERNAL < EXTERNAL), 100_000, [EXTERNAL]),
    # Matrices.
    ("MatrixRow with every method", full_row, 20_000, [WHEN, VALUE, NAME, TEXT, REF, FLOATY]),
    ("MatrixRow refused", raises(ValueError, ROW.add_condition_attr_is, NAME, (TEXT, BIG, BIG)), 100_000,
     [ROW, NAME, TEXT]),
    ("add_row", lambda: MatrixProcedure().add_row(ROW, CODE.replace("#1 *", "x +").replace("#2", NAME)), 50_000,
     [ROW, NAME]),
    ("add_row refused", raises(ValueError, MATRIX.add_row, ROW, CODE), 100_000, [MATRIX, ROW, CODE]),
    ("add_matrix_procedure", lambda: Program().add_matrix_procedure(1, MATRIX), 50_000, [MATRIX]),
    # Price columns.
    ("pickle a column", lambda: pickle.loads(pickle.dumps(COLUMN, 5)), 50_000, [COLUMN]),
    ("pickle a column out of band", lambda: pickle_out_of_band(COLUMN), 50_000, [COLUMN]),
    ("unpickle altered data", raises(ValueError, type(COLUMN)._from_buffers, PICKLED_VALUES, TEXT.encode()), 100_000,
     [PICKLED_VALUES]),
    ("slice a column", lambda: (COLUMN[1:], COLUMN[::-3]), 50_000, [COLUMN]),
    ("slice step refused", raises(ValueError, lambda: COLUMN[::0]), 100_000, [COLUMN]),
    ("column to numpy", lambda: COLUMN.to_numpy(), 100_000, [COLUMN]),
    ("column to pandas and polars", lambda: (COLUMN.to_pandas(), COLUMN.to_polars()), 5_000, [COLUMN]),
    # float_round.
    ("float_round", lambda: float_round(VALUE, 2, "HALF-UP"), 100_000, [VALUE]),
    ("float_round refused", raises(ValueError, float_round, VALUE, 2, TEXT), 100_000, [VALUE, TEXT]),
]


class Local(ExternalObject):
    pass


def pickle_out_of_band(obj):
    buffers = []
    data = pickle.dumps(obj, 5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=buffers)


def measure(call, n, watched):
    for _ in range(n // 10):
        call()
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    before = rss()
    for _ in range(n):
        call()
    gc.collect()
    grown = rss() - before
    after = [sys.getrefcount(o) for o in watched]
    return grown, [a - b for a, b in zip(after, refs)]


@pytest.mark.parametrize("call, n, watched", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_repeated_calls_do_not_grow(call, n, watched):
    grown, ref_growth = measure(call, n, watched + [UNDEF, Local])
    assert all(abs(g) <= REF_TOLERANCE for g in ref_growth), ref_growth
    if not SANITIZED:
        assert grown <= RSS_TOLERANCE, f"{grown} bytes after {n} calls"
