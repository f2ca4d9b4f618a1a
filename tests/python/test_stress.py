"""Stress: many Python threads pricing, copying and building shared programs at
once; a fork while a batch runs; inputs at the depth limits.

VASKEL_STRESS_SECONDS sets how long the threads run (default 5). The figures
are printed (run pytest with -s to see them); nothing here is timed against a
limit.
"""

import datetime
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand

D = datetime.datetime
JAN = D(2024, 1, 1)
UNDEF = object()
SECONDS = float(os.environ.get("VASKEL_STRESS_SECONDS", "5"))
THREADS = 8


def demand(quantity=1.0, date=JAN, **attrs):
    return UnitaryDemand(date, quantity, date, attrs)


def table_program():
    """Formulas, environments, rounding, a matrix and both kinds of branching."""
    p = Program()
    p.add_constant_procedure(1, 12.5)
    p.add_getattr_procedure(2, "nights")
    p.add_formula_procedure(3, "#1 * #2 * (1 - discount)", [1, 2])
    p.add_setfallback_procedure(4, {"discount": 0.1}, 3)
    p.add_round_procedure(5, 2, "HALF-UP", 4)
    cheap = MatrixRow()
    cheap.add_condition_attr_is("room", "single")
    cheap.add_condition_quantity_in_range(0, 3)
    cheap.add_variable("rate", 40)
    any_room = MatrixRow()
    any_room.add_condition_attr_in_range("nights", 1, 10)
    any_room.add_default("rate", 55)
    m = MatrixProcedure()
    m.add_row(cheap, "rate * nights")
    m.add_row(any_room, "rate * nights + 5")
    p.add_varname_procedure(6, "nights", 0)
    p.add_matrix_procedure(7, m)
    p.add_branching_procedure_with_match_attr_pred(8, [("room", "suite", 5)], 7, True)
    p.add_branching_procedure_with_quantity_pred(9, [(None, 2, 8), (2, None, 5)], None, False)
    return p


def nights_env_program():
    """The matrix reads nights from the environment that a SetEnv builds."""
    p = table_program()
    p.add_setenv_procedure(10, {"nights": 3}, 9)
    return p


def demands(n, seed):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        attrs = {}
        if rng.random() < 0.9:
            attrs["nights"] = rng.randrange(0, 12)
        attrs["room"] = rng.choice(["single", "double", "suite", 7])
        out.append(demand(quantity=rng.choice([0.5, 1, 2, 2.5, 4]), **attrs))
    return out


class HeldWindow:
    """The demands of a batch as a sequence that is not a list, so that
    execute_many iterates it while converting its arguments, which it does
    after taking its hold on the program: from the first item to the end of
    the iteration the program is certainly held. Halfway the iteration sleeps,
    releasing the interpreter lock, so that other threads run then."""

    def __init__(self, items, marks):
        self.items, self.marks = items, marks

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        self.marks["held_from"] += 1
        for j, d in enumerate(self.items):
            if j == len(self.items) // 2:
                time.sleep(0.0005)
            yield d
        self.marks["held_until"] += 1


MARKS = ("entered", "left", "held_from", "held_until")


def test_threads_share_programs():
    """Eight threads run execute_many, execute and copy on two shared programs
    while a ninth keeps wrapping a third program's entry in identity
    procedures (which price the same): every answer is always right, and the
    building thread is refused exactly while a batch holds its program.

    Each reader counts, for its batches on the growing program, the calls
    entered and left (the hold lies between them) and the iterations of a
    HeldWindow begun and ended (the hold certainly covers them). The counters
    only grow and each has one writer, so when the builder reads the same
    counters before and after an attempt, they held those values when the
    attempt ran (an attempt does not release the interpreter lock): a reader
    inside a window means the attempt must be refused, no reader inside a call
    means it must succeed, and anything between is not judged."""
    programs = [table_program(), nights_env_program(), table_program()]
    growing = programs[2]
    batch = demands(2000, seed=1)
    expected = [[p.execute(d, UNDEF) for d in batch] for p in programs]
    deadline = time.monotonic() + SECONDS
    counts = [dict(batches=0, single=0, copies=0) for _ in range(THREADS)]
    marks = [dict.fromkeys(MARKS, 0) for _ in range(THREADS)]
    errors = []
    building = dict(added=0, refused=0, refused_while_held=0, added_while_free=0)

    def reader(k):
        rng = random.Random(k)
        try:
            while time.monotonic() < deadline:
                i = rng.randrange(len(programs))
                p, want = programs[i], expected[i]
                choice = rng.random()
                if choice < 0.5:
                    lo = rng.randrange(len(batch))
                    hi = rng.randrange(lo, len(batch) + 1)
                    if p is growing:
                        m = marks[k]
                        items = HeldWindow(batch[lo:hi], m) if rng.random() < 0.25 else batch[lo:hi]
                        m["entered"] += 1
                        try:
                            got = p.execute_many(items, UNDEF)
                        finally:
                            m["left"] += 1
                    else:
                        got = p.execute_many(batch[lo:hi], UNDEF)
                    assert got == want[lo:hi]
                    counts[k]["batches"] += 1
                elif choice < 0.8:
                    j = rng.randrange(len(batch))
                    assert p.execute(batch[j], UNDEF) == want[j]
                    counts[k]["single"] += 1
                else:
                    q = p.copy()
                    q.add_identity_procedure(10_000 + k, q.procedure_index)
                    assert q.execute_many(batch[:50], UNDEF) == want[:50]
                    counts[k]["copies"] += 1
        except BaseException as e:  # noqa: BLE001 -- reported by the test
            errors.append(e)

    def snapshot():
        return [tuple(m[key] for key in MARKS) for m in marks]

    def builder():
        index = 100
        try:
            while time.monotonic() < deadline:
                before = snapshot()
                try:
                    growing.add_identity_procedure(index, growing.procedure_index)
                    refused = False
                    index += 1
                    building["added"] += 1
                except RuntimeError as e:
                    assert str(e) == "Already borrowed"
                    refused = True
                    building["refused"] += 1
                if snapshot() == before:
                    if any(held_from > held_until for _, _, held_from, held_until in before):
                        assert refused, "a building call succeeded while a batch held the program"
                        building["refused_while_held"] += 1
                    elif all(entered == left for entered, left, _, _ in before):
                        assert not refused, "a building call was refused while no batch held the program"
                        building["added_while_free"] += 1
                time.sleep(0.001)
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(THREADS)]
    threads.append(threading.Thread(target=builder))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert all(sum(c.values()) > 0 for c in counts)
    assert building["added"] > 0
    # Both sides of the rule were seen at least once.
    assert building["refused_while_held"] > 0 and building["added_while_free"] > 0, building
    for p, want in zip(programs, expected):
        assert p.execute_many(batch, UNDEF) == want
    total = {key: sum(c[key] for c in counts) for key in counts[0]}
    print(f"\nstress {SECONDS}s: {total}, building {building}")


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
@pytest.mark.skipif(bool(os.environ.get("VASKEL_SANITIZED")),
                    reason="AddressSanitizer's allocator is not fork-safe in a threaded process")
def test_fork_while_a_batch_runs():
    """Another thread prices batches back to back while this one forks. The
    child prices, copies and builds with the module and exits with a status;
    an alarm kills a child that hangs."""
    p = table_program()
    batch = demands(20_000, seed=2)
    expected = p.execute_many(batch, UNDEF)
    stop = threading.Event()
    running = threading.Event()
    failures = []

    def loop():
        while not stop.is_set():
            running.set()
            if p.execute_many(batch, UNDEF) != expected:
                failures.append("wrong batch")

    t = threading.Thread(target=loop)
    t.start()
    statuses = []
    try:
        assert running.wait(60)
        for _ in range(4):
            pid = os.fork()
            if pid == 0:
                status = 1
                try:
                    signal.alarm(60)
                    ok = p.execute_many(batch[:500], UNDEF) == expected[:500]
                    ok = ok and p.execute(batch[7], UNDEF) == expected[7]
                    q = p.copy()
                    q.add_identity_procedure(500, q.procedure_index)
                    ok = ok and q.execute_many(batch, UNDEF) == expected
                    status = 0 if ok else 2
                finally:
                    os._exit(status)
            _, raw = os.waitpid(pid, 0)
            statuses.append(os.waitstatus_to_exitcode(raw))
            time.sleep(0.01)
    finally:
        stop.set()
        t.join()
    assert statuses == [0] * 4
    assert failures == []


# -- depth ---------------------------------------------------------------------------------

LIMIT = 10_000


@pytest.mark.parametrize(
    "text, offset",
    [
        ("(" * (LIMIT - 1) + "x" + ")" * (LIMIT - 1), None),
        ("(" * LIMIT + "x" + ")" * LIMIT, LIMIT - 1),
        ("+".join(["x"] * LIMIT), None),  # 9,999 operators
        ("+".join(["x"] * (LIMIT + 1)), None),  # a chain is one level, however long
        ("-(" * (LIMIT // 2 - 1) + "x" + ")" * (LIMIT // 2 - 1), None),
        ("-(" * (LIMIT // 2) + "x" + ")" * (LIMIT // 2), LIMIT - 1),
    ],
)
def test_formula_depth_limit(text, offset):
    """At the limit a formula is accepted, evaluated on the calling thread and
    on the pool, copied with its program; one level more is refused."""
    p = Program()
    m = MatrixProcedure()
    if offset is not None:
        message = f"Formula nested deeper than {LIMIT} levels at offset {offset}"
        with pytest.raises(ValueError) as info:
            p.add_formula_procedure(1, text, [])
        assert str(info.value) == message
        with pytest.raises(ValueError) as info:
            m.add_row(MatrixRow(), text)
        assert str(info.value) == message
        assert p.procedure_index == 0 and p.execute(demand(), UNDEF) is UNDEF
        return
    p.add_formula_procedure(1, text, [])
    p.add_setenv_procedure(2, {"x": 1.0}, 1)
    x_count = text.count("x")
    sign = -1.0 if text.startswith("-") and (LIMIT // 2 - 1) % 2 else 1.0
    want = sign * x_count
    d = demand()
    assert p.execute(d, UNDEF) == want
    assert p.execute_many([d] * 8, UNDEF) == [want] * 8
    row = MatrixRow()
    row.add_variable("x", 1.0)
    m.add_row(row, text)
    q = p.copy()
    q.add_matrix_procedure(3, m)
    q.add_formula_procedure(4, "#1 - #2", [2, 3])
    assert q.execute_many([d] * 4, UNDEF) == [0.0] * 4


def run_python(code, timeout=600):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def test_deep_chain_of_every_wrapping_kind():
    """100,000 procedures, each wrapping the one below in another kind
    (formula, environments, rounding, plain branching, identity). Batches
    price it exactly; the calling thread prices it or raises the internal
    failure. In a child, so that a crash fails the test cleanly."""
    result = run_python(
        """
        import datetime
        from _lowlevel import Program, UnitaryDemand
        n = 100_000
        p = Program(n + 1)
        p.add_constant_procedure(0, 1.0)
        formulas = 0
        for i in range(1, n + 1):
            kind = i % 8
            if kind == 0:
                p.add_formula_procedure(i, "#1 + 1", [i - 1])
                formulas += 1
            elif kind == 1:
                p.add_setenv_procedure(i, {"k": float(i)}, i - 1)
            elif kind == 2:
                p.add_setfallback_procedure(i, {"j": 1.0}, i - 1)
            elif kind == 3:
                p.add_round_procedure(i, 2, "HALF-UP", i - 1)
            elif kind == 4:
                p.add_ceil_procedure(i, i - 1)
            elif kind == 5:
                p.add_floor_procedure(i, i - 1)
            elif kind == 6:
                p.add_branching_procedure_with_quantity_pred(i, [(5, None, 0)], i - 1, False)
            else:
                p.add_identity_procedure(i, i - 1)
        want = 1.0 + formulas
        d = UnitaryDemand(datetime.datetime(2024, 1, 1), 1, datetime.datetime(2024, 1, 1), {})
        assert p.execute_many([d] * 8, None) == [want] * 8
        try:
            got = p.execute(d, None)
        except BaseException as e:
            assert not isinstance(e, Exception), repr(e)
            print("internal failure:", e)
        else:
            assert got == want, got
        q = p.copy()
        del p
        assert q.execute_many([d], None) == [want]
        print("done")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip().endswith("done")
