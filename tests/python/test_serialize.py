"""Programs that travel: the vaskel package, Program.to_bytes/from_bytes, and
pickling and copying of every class.

Random programs of every kind (the generators of test_random_programs) go
through to_bytes/from_bytes, every pickle protocol (protocol 5 with its bytes
out of band), copy.copy, copy.deepcopy and cloudpickle; each copy must answer
every demand exactly as the original, bit for bit and with the same undefined
results, from the entry point and from every other procedure. Demands, rows,
matrices and external objects likewise. Damaged bytes raise ValueError and
nothing else.
"""

import copy
import datetime
import importlib.util
import pickle
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _lowlevel
import vaskel
from test_random_programs import (
    Model,
    apply_row,
    demands,
    model_matrix_row,
    same,
    step,
)
from vaskel import ExternalObject, MatrixProcedure, MatrixRow, NullDemand, Program, UnitaryDemand

D = datetime.datetime
UNDEF = object()
SETTINGS = settings(max_examples=60, deadline=None)


def copies(obj):
    """obj through every way of copying it, by name."""
    out = {"copy": copy.copy(obj), "deepcopy": copy.deepcopy(obj)}
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        out[f"pickle {protocol}"] = pickle.loads(pickle.dumps(obj, protocol=protocol))
    buffers = []
    data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
    out["pickle 5 out of band"] = pickle.loads(data, buffers=buffers)
    try:
        import cloudpickle
    except ImportError:
        pass
    else:
        out["cloudpickle"] = cloudpickle.loads(cloudpickle.dumps(obj))
    if isinstance(obj, Program):
        out["from_bytes"] = Program.from_bytes(obj.to_bytes())
        out["from_bytes of a memoryview"] = Program.from_bytes(memoryview(bytearray(obj.to_bytes())))
    return out


def prices(p, ds):
    return p.execute_many(ds, UNDEF) + [p.execute(d, UNDEF) for d in ds]


def assert_same_prices(a, b, what):
    assert len(a) == len(b)
    assert all(same(x, y) for x, y in zip(a, b)), (what, a, b)


def random_program(data):
    p, model, used = Program(), Model(), set()
    n = data.draw(st.integers(1, 14))
    for i in range(n):
        step(data.draw, p, model, used, last=i == n - 1)
    return p, sorted(model.table)


@SETTINGS
@given(st.data())
def test_random_programs_survive_every_copy(data):
    p, indexes = random_program(data)
    ds = [UnitaryDemand(*s) for s in data.draw(st.lists(demands(), min_size=1, max_size=6))]
    saved = p.to_bytes()
    want = prices(p, ds)
    # Each procedure as the entry point, through an identity on top of it.
    entries = data.draw(st.lists(st.sampled_from(indexes), max_size=3, unique=True))

    def from_each_entry(q):
        out = []
        for i in entries:
            r = q.copy()
            r.add_identity_procedure(1000, i)
            out.append(prices(r, ds))
        return out

    want_each = from_each_entry(p)
    for how, q in copies(p).items():
        assert type(q) is Program
        assert q.procedure_index == p.procedure_index, how
        assert q.to_bytes() == saved, how
        assert_same_prices(prices(q, ds), want, how)
        for got, expected in zip(from_each_entry(q), want_each):
            assert_same_prices(got, expected, how)
    # The copies share nothing with the original.
    q = Program.from_bytes(saved)
    q.add_constant_procedure(1001, 1.0)
    assert p.to_bytes() == saved
    assert Program.from_bytes(q.to_bytes()).procedure_index == 1001


@SETTINGS
@given(st.data())
def test_random_demands_rows_and_matrices_survive_every_copy(data):
    specs = data.draw(st.lists(demands(), min_size=1, max_size=5))
    ds = [UnitaryDemand(*s) for s in specs]
    m = MatrixProcedure()
    rows = []
    for _ in range(data.draw(st.integers(0, 4))):
        calls, _ = model_matrix_row(data.draw)
        row = apply_row(calls)
        rows.append(row)
        m.add_row(row, data.draw(st.sampled_from([1.5, -0.0, "x + y", "1 / 3", float("nan")])))

    def priced_by(matrix):
        p = Program()
        p.add_matrix_procedure(1, matrix)
        return prices(p, ds)

    def row_as_matrix(row):
        one = MatrixProcedure()
        one.add_row(row, "x")
        return priced_by(one)

    want = priced_by(m)
    for how, q in copies(m).items():
        assert type(q) is MatrixProcedure
        assert_same_prices(priced_by(q), want, how)
    for row in rows:
        want = row_as_matrix(row)
        for how, q in copies(row).items():
            assert type(q) is MatrixRow
            assert_same_prices(row_as_matrix(q), want, how)
    p = Program()
    p.add_getattr_procedure(1, data.draw(st.sampled_from(["a", "b", "nights"])))
    for spec, d in zip(specs, ds):
        for how, e in copies(d).items():
            assert type(e) is UnitaryDemand
            assert e.date == d.date
            for name in spec[3]:
                assert e.attr(name) == d.attr(name) or same(e.attr(name), d.attr(name)), (how, name)
            assert same(p.execute(e, UNDEF), p.execute(d, UNDEF)), how
            # A demand read by its attributes and by its dates and quantity.
            m = MatrixProcedure()
            r = MatrixRow()
            r.add_condition_demand_date_is(spec[0])
            r.add_condition_start_date_is(spec[2])
            r.add_condition_quantity_is(spec[1])
            m.add_row(r, 1.0)
            q = Program()
            q.add_matrix_procedure(1, m)
            assert same(q.execute(e, UNDEF), q.execute(d, UNDEF)), how


class LocalRef(ExternalObject):
    pass


class SlottedRef(ExternalObject):
    __slots__ = ("tag",)


class TaggedRef(ExternalObject):
    """A subclass whose constructor takes other arguments, and says which."""

    def __new__(cls, tag, name, id):
        self = super().__new__(cls, name, id)
        self.args = (tag, name, id)
        return self

    def __init__(self, *args):
        raise AssertionError("unpickling makes objects without calling __init__")

    def __getnewargs__(self):
        return self.args


class InitRef(ExternalObject):
    def __init__(self, name, id):
        raise AssertionError("unpickling makes objects without calling __init__")


def test_external_objects_come_back_as_their_class_with_their_state():
    plain = ExternalObject("res.partner", 2**64 - 1)
    local = LocalRef("stock.location", 7)
    local.note = ["kept"]
    slotted = SlottedRef("x", 0)
    slotted.tag = "t"
    for how, q in copies(plain).items():
        assert type(q) is ExternalObject and q == plain, how
    for how, q in copies(local).items():
        assert type(q) is LocalRef and q == local and q.note == ["kept"], how
    assert copy.deepcopy(local).note is not local.note
    assert copy.copy(local).note is local.note
    for how, q in copies(slotted).items():
        assert type(q) is SlottedRef and q == slotted and q.tag == "t", how
    tagged = TaggedRef.__new__(TaggedRef, "t", "y", 3)
    tagged.note = "kept"
    for how, q in copies(tagged).items():
        assert type(q) is TaggedRef and q == tagged and q.args == ("t", "y", 3) and q.note == "kept", how
    init = InitRef.__new__(InitRef, "z", 4)
    for how, q in copies(init).items():
        assert type(q) is InitRef and q == init, how
    for how, q in copies(NullDemand()).items():
        assert type(q) is NullDemand, how
    # An external object inside a demand comes back as the base class, as
    # UnitaryDemand.attr always answers.
    d = UnitaryDemand(D(2024, 1, 1), 1, D(2024, 1, 1), {"ref": local})
    assert type(pickle.loads(pickle.dumps(d)).attr("ref")) is ExternalObject


def test_pickles_name_the_package():
    assert vaskel.__version__
    for name in _lowlevel.__all__:
        assert getattr(vaskel, name) is getattr(_lowlevel, name)
    # The package adds the classes the module keeps beyond its public names,
    # and its Python helpers.
    more = ["PriceColumn", "Explanation", "Step", "MatrixFinding", "ProgramInputs", "ProgramFinding", "InputWarning"]
    assert vaskel.__all__ == [*_lowlevel.__all__, *more, "price_batches", "compare", "PriceComparison", "Coverage"]
    for name in more:
        assert getattr(vaskel, name) is _lowlevel._classes[name]
    data = pickle.dumps(Program(), protocol=2)
    assert b"vaskel" in data and b"_lowlevel" not in data
    # Another process loads it through the package alone.
    code = "import pickle, sys; p = pickle.loads(sys.stdin.buffer.read()); print(type(p).__module__, p.procedure_index)"
    p = Program()
    p.add_constant_procedure(5, 1.0)
    out = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(p), capture_output=True, check=True)
    assert out.stdout.split() == [b"vaskel", b"5"]


def test_protocol_5_passes_a_large_program_out_of_band():
    m = MatrixProcedure()
    for i in range(2000):
        row = MatrixRow()
        row.add_condition_attr_is("sku", i)
        m.add_row(row, i * 0.25)
    p = Program()
    p.add_matrix_procedure(1, m)
    buffers = []
    data = pickle.dumps(p, protocol=5, buffer_callback=buffers.append)
    assert len(buffers) == 1 and len(data) < 200
    assert bytes(buffers[0].raw()) == p.to_bytes()
    q = pickle.loads(data, buffers=buffers)
    d = UnitaryDemand(D(2024, 1, 1), 1, D(2024, 1, 1), {"sku": 1234})
    assert q.execute(d, None) == 308.5


def test_a_large_matrix_is_recorded_as_added():
    # Large enough for its record to be written while its rows compile.
    m = MatrixProcedure()
    for i in range(6000):
        row = MatrixRow()
        row.add_condition_attr_is("sku", f"S{i // 8}")
        row.add_condition_quantity_in_range(i % 8, i % 8 + 1)
        if i % 5 == 0:
            row.add_variable("x", i / 3)
        m.add_row(row, "x * 2" if i % 5 == 0 else i * 0.01)
    p = small_program()
    p.add_matrix_procedure(10, m)
    data = p.to_bytes()
    # The loader refuses a record not in the one form the writer gives.
    q = Program.from_bytes(data)
    assert q.to_bytes() == data
    d = UnitaryDemand(D(2024, 1, 1), 3.5, D(2024, 1, 1), {"sku": "S700"})
    assert p.execute(d, None) == q.execute(d, None) == 5603 * 0.01
    # A refused add, or the builder changed afterwards, leaves the program as it was.
    with pytest.raises(ValueError, match="Duplicated procedure index"):
        p.add_matrix_procedure(10, m)
    m.add_row(MatrixRow(), 1.0)
    assert p.to_bytes() == data
    assert p.procedure_index == 10


def test_copies_are_independent_and_copy_is_as_documented():
    p = Program()
    p.add_constant_procedure(1, 2.0)
    for q in (copy.copy(p), copy.deepcopy(p), p.copy()):
        q.add_constant_procedure(2, 3.0)
        assert p.procedure_index == 1 and q.procedure_index == 2
    row = MatrixRow()
    row.add_variable("x", 1.0)
    c = copy.copy(row)
    c.add_variable("x", 5.0)
    m = MatrixProcedure()
    m.add_row(row, "x")
    p.add_matrix_procedure(3, m)
    assert p.execute(UnitaryDemand.default(), None) == 1.0


def small_program():
    p = Program()
    p.add_constant_procedure(1, 2.5)
    p.add_getattr_procedure(2, "nights")
    p.add_formula_procedure(3, "#1 * #2 + x", [1, 2])
    row = MatrixRow()
    row.add_condition_attr_is("room", "double")
    row.add_condition_demand_date_in_range(D(2024, 1, 1), D(2024, 7, 1))
    row.add_default("x", 0.5)
    m = MatrixProcedure()
    m.add_row(row, 92.5)
    p.add_matrix_procedure(4, m)
    p.add_branching_procedure_with_match_attr_pred(5, [("room", "suite", 4)], 3, True)
    return p


def test_every_truncation_and_bit_flip_raises_value_error():
    data = small_program().to_bytes()
    for n in range(len(data)):
        with pytest.raises(ValueError, match="^Cannot load the program: "):
            Program.from_bytes(data[:n])
    for i in range(len(data)):
        for bit in range(8):
            damaged = bytearray(data)
            damaged[i] ^= 1 << bit
            with pytest.raises(ValueError, match="^Cannot load the program: "):
                Program.from_bytes(bytes(damaged))


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", "it does not start as serialised vaskel data"),
        (b"PK\x03\x04" + bytes(40), "it does not start as serialised vaskel data"),
        (b"VSKL\x03\x00" + bytes(12), "it has format version 3, newer than this version of vaskel reads (2); "
                                      "upgrade vaskel to load it"),
        (b"VSKL\x01\x00" + b"\xff" * 8 + bytes(4), "it is truncated (0 bytes of 18446744073709551615 after the header)"),
        (b"VSKL\x01\x00\x02" + bytes(7) + bytes(4) + b"\x00\x00", "its checksum does not match (the data is corrupted)"),
    ],
    ids=["empty", "zip", "newer version", "huge length", "bad checksum"],
)
def test_foreign_bytes_say_what_is_wrong(data, message):
    with pytest.raises(ValueError) as info:
        Program.from_bytes(data)
    assert str(info.value) == "Cannot load the program: " + message


@settings(max_examples=200, deadline=None)
@given(st.data())
def test_random_damage_raises_value_error_or_loads_the_same_program(data):
    saved = small_program().to_bytes()
    damaged = bytearray(saved)
    for _ in range(data.draw(st.integers(1, 4))):
        i = data.draw(st.integers(0, len(damaged) - 1))
        damaged[i] = data.draw(st.integers(0, 255))
    tail = data.draw(st.binary(max_size=8))
    try:
        q = Program.from_bytes(bytes(damaged) + tail)
    except ValueError:
        return
    assert q.to_bytes() == bytes(damaged) + tail == saved


def test_stub_of_the_package_names_what_it_exports():
    spec = importlib.util.find_spec("vaskel")
    stub = spec.origin.replace("__init__.py", "__init__.pyi")
    text = open(stub, encoding="utf-8").read()
    for name in _lowlevel.__all__:
        assert f"import {name} as {name}" in text, name
