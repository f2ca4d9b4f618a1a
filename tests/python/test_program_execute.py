"""Program.execute and Program.execute_many.

execute_many prices on the process-wide worker pool with the interpreter
lock released; the concurrency cases below use real threads, the fork and
deep-recursion cases real child processes.
"""

import datetime
import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from _lowlevel import MatrixProcedure, NullDemand, Program, UnitaryDemand

D = datetime.datetime
JAN1 = D(2024, 1, 1)
UNDEF = object()


def demand(quantity=1.0, **attrs):
    return UnitaryDemand(JAN1, quantity, JAN1, attrs)


def typical_program():
    """A constant, an attribute and their product; the product is the entry."""
    p = Program()
    p.add_constant_procedure(1, 12.5)
    p.add_getattr_procedure(2, "nights")
    p.add_formula_procedure(3, "#1 * #2", [1, 2])
    return p


def typical_demands(n):
    """Every 7th demand lacks the attribute, every 11th has it as a string."""
    out = []
    for i in range(n):
        if i % 7 == 0:
            attrs = {}
        elif i % 11 == 0:
            attrs = {"nights": str(i)}
        else:
            attrs = {"nights": i % 30}
        out.append(UnitaryDemand(JAN1 + datetime.timedelta(hours=i), i % 5, JAN1, attrs))
    return out


def test_constant():
    p = Program()
    p.add_constant_procedure(1, 2.5)
    d = demand()
    assert p.execute(d, None) == 2.5
    assert p.execute_many([d, d, d], None) == [2.5, 2.5, 2.5]
    assert p.execute(demand=d, undefined=None) == 2.5
    assert p.execute_many(undefined=None, demands=(d,)) == [2.5]


@pytest.mark.parametrize("undefined", [None, "n/a", UNDEF, 0, float("nan"), [1, 2]])
def test_undefined_object_is_returned_itself(undefined):
    p = Program()
    p.add_undefined_procedure(1, "why")
    d1, d2 = demand(), demand(2.0)
    assert p.execute(d1, undefined) is undefined
    got = p.execute_many([d1, d2], undefined)
    assert len(got) == 2 and got[0] is undefined and got[1] is undefined


def test_empty_program_answers_undefined():
    p = Program()
    assert p.execute(demand(), UNDEF) is UNDEF
    assert p.execute_many([demand(), demand()], UNDEF) == [UNDEF, UNDEF]


@pytest.mark.parametrize("demands", [[], ()])
def test_empty_batch(demands):
    p = typical_program()
    got = p.execute_many(demands, UNDEF)
    assert got == [] and type(got) is list


def test_results_are_floats_in_input_order():
    p = Program()
    p.add_getattr_procedure(1, "x")
    values = [0.0, -0.0, 1e308, float("inf"), -float("inf"), 5e-324, 3]
    got = p.execute_many([demand(x=v) for v in values], UNDEF)
    assert all(type(x) is float for x in got)
    assert [repr(x) for x in got] == [repr(float(v)) for v in values]
    nan = p.execute_many([demand(x=float("nan"))], UNDEF)[0]
    assert nan != nan


def test_equal_prices_share_a_float_and_others_stay_apart():
    p = Program()
    p.add_getattr_procedure(1, "x")
    # Signed zeros alternate, so a table keyed on equality rather than bits
    # would hand back the wrong sign; 5,000 distinct values collide in any
    # small table and must each come back exactly.
    values = [0.0, -0.0] * 50 + [i / 7 for i in range(5_000)] * 2 + [-0.0, 0.0]
    got = p.execute_many([demand(x=v) for v in values], UNDEF)
    assert [repr(x) for x in got] == [repr(v) for v in values]
    assert got[0] is got[2] and got[1] is got[3]
    assert got[0] is not got[1]

def test_typical_request_matches_one_by_one():
    p = typical_program()
    demands = typical_demands(10_000)
    many = p.execute_many(demands, None)
    one_by_one = [p.execute(d, None) for d in demands]
    assert many == one_by_one
    assert many[0] is None and many[11 * 2] is None  # 22: a string attribute
    assert many[1] == 12.5 and many[29] == 12.5 * 29
    assert sum(x is None for x in many) == sum(1 for i in range(10_000) if i % 7 == 0 or i % 11 == 0)


def test_batch_reads_demands_that_are_referenced_only_by_the_batch():
    p = typical_program()
    demands = typical_demands(2000)
    expected = [p.execute(d, None) for d in demands]
    # A generator-built tuple: the demands live only inside the tuple.
    assert p.execute_many(tuple(UnitaryDemand(JAN1, 1, JAN1, {"nights": i % 30}) for i in range(2000)), None) == [
        12.5 * (i % 30) for i in range(2000)
    ]
    assert p.execute_many(demands, None) == expected


def test_sequence_kinds():
    class Demands:
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

    class ListOfDemands(list):
        pass

    p = typical_program()
    ds = typical_demands(50)
    expected = [p.execute(d, None) for d in ds]
    for seq in [ds, tuple(ds), Demands(ds), ListOfDemands(ds)]:
        assert p.execute_many(seq, None) == expected


def test_batch_priced_by_a_finalizer_while_another_batch_is_handed_out():
    """The collector runs finalizers when the result list is allocated; one
    that prices a batch on the same thread leaves both batches whole."""
    p = typical_program()
    inner = typical_demands(300)
    inner_expected = [p.execute(d, None) for d in inner]
    outer = typical_demands(2000)
    outer_expected = [p.execute(d, None) for d in outer]
    inner_results = []

    class PricesWhenCollected:
        def __del__(self):
            inner_results.append(p.execute_many(inner, None))

    threshold = gc.get_threshold()
    gc.collect()
    try:
        gc.set_threshold(1)
        for _ in range(5):
            garbage = PricesWhenCollected()
            garbage.cycle = garbage
            del garbage
            assert p.execute_many(outer, None) == outer_expected
    finally:
        gc.set_threshold(*threshold)
    gc.collect()
    assert len(inner_results) == 5
    assert all(r == inner_expected for r in inner_results)


def test_batches_of_changing_sizes_in_a_row():
    p = typical_program()
    demands = typical_demands(5000)
    expected = [p.execute(d, None) for d in demands]
    for n in [5000, 3, 4999, 0, 1, 5000, 17]:
        assert p.execute_many(demands[:n], None) == expected[:n]
    # After a refused element, the next batch is not affected.
    with pytest.raises(TypeError):
        p.execute_many(demands[:100] + [1.5], None)
    assert p.execute_many(demands[:200], None) == expected[:200]


@pytest.mark.parametrize(
    "demands",
    [
        "abc",
        "",
        42,
        None,
        iter([]),
        (d for d in [demand()]),
        {1: 2},
        [demand(), NullDemand(), demand()],
        (demand(), "x"),
        [demand(), None],
    ],
)
def test_demands_errors(demands):
    p = typical_program()
    with pytest.raises(TypeError) as info:
        p.execute_many(demands, None)
    assert str(info.value).startswith("argument 'demands': ")


def test_demand_errors():
    p = typical_program()
    for bad in [NullDemand(), None, "d", MatrixProcedure()]:
        with pytest.raises(TypeError) as info:
            p.execute(bad, None)
        assert str(info.value).startswith("argument 'demand': ")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.execute(demand()), "Program.execute() missing 1 required positional argument: 'undefined'"),
        (lambda p: p.execute_many(), "Program.execute_many() missing 2 required positional arguments: "
                                     "'demands' and 'undefined'"),
        (lambda p: p.execute_many([], None, 1), "Program.execute_many() takes 2 positional arguments but 3 were given"),
        (lambda p: p.execute_many([], undef=None), "Program.execute_many() got an unexpected keyword argument 'undef'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(typical_program())
    assert str(info.value) == message


def test_element_errors_come_from_the_first_offender():
    p = typical_program()
    with pytest.raises(TypeError) as info:
        p.execute_many([demand(), 1.5, NullDemand()], None)
    assert "float" in str(info.value) and "NullDemand" not in str(info.value)


def test_sequence_that_fails_while_iterating():
    class Broken:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i == 1:
                raise KeyError("boom")
            return demand()

    with pytest.raises(KeyError):
        typical_program().execute_many(Broken(), None)


def test_many_threads_share_the_pool():
    p = typical_program()
    demands = typical_demands(20_000)
    expected = [p.execute(d, None) for d in demands]
    results = [None] * 8
    errors = []

    def work(k):
        try:
            results[k] = p.execute_many(demands, None)
        except BaseException as e:  # noqa: B902 -- reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert all(r == expected for r in results)


def test_building_is_refused_while_a_batch_runs_and_reading_works():
    """Another thread's add_ fails with "Already borrowed" while execute_many
    holds the program; its execute and copy work. The batch thread runs
    batches back to back until the main thread has seen the refusal, so the
    test does not depend on timing; each successful add_ (between two batches)
    wraps the entry point in an identity procedure, which prices the same."""
    p = typical_program()
    demands = typical_demands(50_000)
    expected = [p.execute(d, None) for d in demands]
    stop = threading.Event()
    batches = []

    def batch_loop():
        while not stop.is_set():
            batches.append(p.execute_many(demands, None) == expected)

    worker = threading.Thread(target=batch_loop)
    worker.start()
    refused = 0
    next_index = 100
    deadline = time.monotonic() + 120
    try:
        while refused < 3 and time.monotonic() < deadline:
            try:
                p.add_identity_procedure(next_index, p.procedure_index)
                next_index += 1
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                refused += 1
                # Reading holds are shared with the running batch.
                assert p.execute(demands[1], None) == expected[1]
                assert p.copy().execute(demands[29], None) == expected[29]
    finally:
        stop.set()
        worker.join()
    assert refused >= 3, "never saw a batch running"
    assert batches and all(batches)
    assert p.execute(demands[2], None) == expected[2]


def test_batch_keeps_its_demands_alive():
    """The caller drops its references to the demands while the batch may be
    running: the batch holds its own. The replacements price the same, so the
    answer does not depend on when the swap happens."""
    p = typical_program()
    demands = typical_demands(50_000)
    expected = [p.execute(d, None) for d in demands]
    out = []
    t = threading.Thread(target=lambda: out.append(p.execute_many(demands, None)))
    t.start()
    demands[:] = typical_demands(50_000)
    t.join()
    assert out[0] == expected


def run_python(code, timeout=300, env=None):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_pool_survives_fork():
    p = typical_program()
    demands = typical_demands(5000)
    expected = p.execute_many(demands, None)  # the pool is running in this process now
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            signal.alarm(120)  # a child that hangs dies instead of hanging the test
            ok = p.execute_many(demands, None) == expected
            ok = ok and p.execute_many(demands[:3], None) == expected[:3]
            status = 0 if ok else 2
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert p.execute_many(demands, None) == expected


def test_deep_chain_never_crashes():
    """100,000 identity procedures on top of a constant: the pool's big
    stacks price it; the calling thread prices it or raises the internal
    failure. Run in a child so that a crash fails the test cleanly."""
    result = run_python(
        """
        import datetime
        from _lowlevel import Program, UnitaryDemand
        p = Program(100_001)
        p.add_constant_procedure(0, 4.25)
        for i in range(1, 100_001):
            p.add_identity_procedure(i, i - 1)
        d = UnitaryDemand(datetime.datetime(2024, 1, 1), 1, datetime.datetime(2024, 1, 1), {})
        assert p.execute_many([d] * 16, None) == [4.25] * 16
        try:
            got = p.execute(d, None)
        except BaseException as e:
            assert not isinstance(e, Exception), repr(e)
            print("internal failure:", e)
        else:
            assert got == 4.25, got
            print("value")
        q = p.copy()  # copying and freeing a deep program must not recurse either
        del p
        assert q.execute_many([d], None) == [4.25]
        print("done")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip().endswith("done")


def test_pool_size_override():
    """VASKEL_WORKERS=1 prices on a single worker, with the same results."""
    code = """
        import datetime
        from _lowlevel import Program, UnitaryDemand
        p = Program()
        p.add_constant_procedure(1, 12.5)
        p.add_getattr_procedure(2, "nights")
        p.add_formula_procedure(3, "#1 * #2", [1, 2])
        ds = [UnitaryDemand(datetime.datetime(2024, 1, 1), 1, datetime.datetime(2024, 1, 1),
                            {"nights": i % 30} if i % 7 else {}) for i in range(3000)]
        assert p.execute_many(ds, None) == [p.execute(d, None) for d in ds]
        print("ok")
    """
    for workers in ["1", "3", "not a number"]:
        result = run_python(code, env={**os.environ, "VASKEL_WORKERS": workers})
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "ok"
