"""Batches that behave: interpreter exit, signals, sharing of the pool, the
pool's size override, and running out of memory.

The exit and signal cases run in child processes: an abort or a stray
handler there cannot take the test session down.
"""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from _lowlevel import Program, UnitaryDemand

# A program whose cost per demand doubles with each level: "#1 + #1" prices
# its sub-procedure twice. Used to make batches that run for seconds
# without millions of demand objects.
SLOW_PROGRAM = textwrap.dedent(
    """
    import os, time
    from _lowlevel import Program, UnitaryDemand

    def slow_program(depth):
        p = Program()
        p.add_constant_procedure(0, 1.0)
        for k in range(1, depth + 1):
            p.add_formula_procedure(k, "#1 + #1", [k - 1])
        return p

    def batch_lasting(program, seconds):
        # Sized from what a demand costs in a batch on the pool, which prices
        # many demands at once far faster than execute prices one.
        probe = [UnitaryDemand.default()] * 20000
        program.execute_many(probe[:100], None)  # the pool started
        start = time.perf_counter()
        program.execute_many(probe, None)
        one = (time.perf_counter() - start) / len(probe)
        return probe[:1] * max(100, int(seconds / one))
    """
)


def run_child(code, timeout=120, env=None):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=full_env
    )


# ---------------------------------------------------------------------------
# Interpreter exit while daemon threads price batches.

EXIT_SCRIPT = textwrap.dedent(
    """
    import sys, threading, time
    from _lowlevel import Program, UnitaryDemand
    p = Program(); p.add_constant_procedure(1, 1.0)
    L = [UnitaryDemand.default()] * int(sys.argv[1])
    def loop():
        while True:
            p.execute_many(L, None)
    """
)
# Starts the daemon threads that run loop(), then ends the interpreter.
EXIT_TAIL = textwrap.dedent(
    """
    for _ in range(int(sys.argv[2])):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(float(sys.argv[3]))
    if sys.argv[4] == "exit":
        sys.exit(0)
    """
)


def assert_clean_exits(script, size, threads, ending):
    # Each run ends the interpreter at a different point of the daemon
    # threads' batches: before, during and after the pricing phase.
    for sleep in ("0.2", "0.35", "0.5"):
        r = subprocess.run(
            [sys.executable, "-c", script + EXIT_TAIL, str(size), str(threads), sleep, ending],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
        assert "terminate" not in r.stderr and "Fatal" not in r.stderr, r.stderr[-2000:]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("demands", [10, 100_000])
@pytest.mark.parametrize("ending", ["return", "exit"])
def test_interpreter_exit_while_daemon_threads_price(threads, demands, ending):
    assert_clean_exits(EXIT_SCRIPT, demands, threads, ending)


STREAM_EXIT_SCRIPT = textwrap.dedent(
    """
    import sys, threading, time, datetime
    import numpy as np, pyarrow as pa
    from _lowlevel import Program
    p = Program(); p.add_getattr_procedure(1, "x")
    rows = int(sys.argv[1])
    when = datetime.datetime(2024, 1, 1)
    table = pa.Table.from_batches(pa.table({"x": np.ones(rows)}).to_batches(max_chunksize=1000))
    # Exported here: pyarrow's own export cannot be left by a thread that
    # the interpreter ends.
    class Exported:
        def __init__(self, capsule):
            self.capsule = capsule
        def __arrow_c_stream__(self, requested_schema=None):
            return self.capsule
    streams = iter([Exported(table.__arrow_c_stream__()) for _ in range(2000)])
    def loop():
        for stream in streams:
            p.execute_table(stream, date=when, quantity=1, start_date=when)
    """
)


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("ending", ["return", "exit"])
def test_interpreter_exit_while_daemon_threads_price_streams(threads, ending):
    # Streams of batches priced while they are read: the interpreter ends
    # while threads read a stream, wait for its rows, or hand batches back.
    assert_clean_exits(STREAM_EXIT_SCRIPT, 200_000, threads, ending)


# ---------------------------------------------------------------------------
# Signals during a batch.

SIGNAL_SCRIPT = SLOW_PROGRAM + textwrap.dedent(
    """
    import signal, threading
    program = slow_program(14)
    batch = batch_lasting(program, 4.0)
    {setup}
    start = time.perf_counter()
    try:
        program.execute_many(batch, None)
        print("finished", time.perf_counter() - start)
    except {expected} as e:
        late = time.perf_counter() - start - 0.5
        print("interrupted", type(e).__name__, late)
    # The next batch on the same program is whole and right.
    small = [UnitaryDemand.default()] * 1000
    assert program.execute_many(small, None) == [16384.0] * 1000
    print("next batch ok")
    """
)

SIGNAL_CASES = {
    "sigint": (
        "threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()",
        "KeyboardInterrupt",
    ),
    "handler-raises": (
        "class Stop(Exception): pass\n"
        "def handler(signum, frame): raise Stop('stop')\n"
        "signal.signal(signal.SIGUSR1, handler)\n"
        "threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start()",
        "Stop",
    ),
    "alarm": (
        "def handler(signum, frame): raise TimeoutError('alarm')\n"
        "signal.signal(signal.SIGALRM, handler)\n"
        "signal.setitimer(signal.ITIMER_REAL, 0.5)",
        "TimeoutError",
    ),
}


@pytest.mark.parametrize("case", sorted(SIGNAL_CASES))
def test_signal_handler_stops_a_long_batch(case):
    setup, expected = SIGNAL_CASES[case]
    r = run_child(SIGNAL_SCRIPT.format(setup=setup, expected=expected))
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.split("\n")
    assert lines[0].startswith("interrupted " + expected), r.stdout
    assert float(lines[0].split()[-1]) < 0.2, r.stdout
    assert "next batch ok" in r.stdout


TABLE_SIGNAL_SCRIPT = SLOW_PROGRAM + textwrap.dedent(
    """
    import signal, threading, datetime
    # Blocks of rows priced quicker than the pool's own poll (20 ms), many
    # of them: the deepest program whose block takes under 10 ms (timed
    # after a first call, which also starts the pool), for about 1.5 s in all.
    import numpy as np
    when = datetime.datetime(2024, 1, 1)
    block = 1 << 16
    ones = np.ones(block)
    for depth in range(10, 0, -1):
        program = slow_program(depth)
        program.execute_table({{"x": ones}}, date=when, quantity=1, start_date=when)
        start = time.perf_counter()
        for _ in range(3):
            program.execute_table({{"x": ones}}, date=when, quantity=1, start_date=when)
        one = (time.perf_counter() - start) / 3
        if one < 0.01:
            break
    # A call has costs of its own: time a table of 40 blocks, then scale.
    start = time.perf_counter()
    program.execute_table({{"x": np.ones(40 * block)}}, date=when, quantity=1, start_date=when)
    forty = time.perf_counter() - start
    rows = block * min(400, max(40, int(40 * 1.5 / forty)))
    table = {{"x": np.ones(rows)}}
    {setup}
    start = time.perf_counter()
    try:
        program.execute_table(table, date=when, quantity=1, start_date=when)
        print("finished", time.perf_counter() - start)
    except {expected} as e:
        print("interrupted", type(e).__name__, time.perf_counter() - start - 0.5)
    column = program.execute_table({{"x": [1.0] * 1000}}, date=when, quantity=1, start_date=when)
    assert column.tolist() == [2.0 ** depth] * 1000
    print("next table ok")
    """
)


# The same rows as a mapping of a numpy column, or as a stream of batches,
# priced while they are read.
TABLE_SOURCES = {
    "mapping": 'table = {{"x": np.ones(rows)}}',
    "stream": 'import pyarrow as pa\n'
              'table = pa.Table.from_batches(pa.table({{"x": np.ones(rows)}}).to_batches(max_chunksize=4096))',
}


@pytest.mark.parametrize("source", sorted(TABLE_SOURCES))
def test_sigint_stops_a_long_table(source):
    setup, expected = SIGNAL_CASES["sigint"]
    code = TABLE_SIGNAL_SCRIPT.replace(TABLE_SOURCES["mapping"], TABLE_SOURCES[source])
    r = run_child(code.format(setup=setup, expected=expected))
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.split("\n")
    assert lines[0].startswith("interrupted KeyboardInterrupt"), r.stdout
    assert float(lines[0].split()[-1]) < 0.2, r.stdout
    assert "next table ok" in r.stdout


def test_handler_that_does_not_raise_lets_the_batch_finish():
    setup = (
        "seen = []\n"
        "signal.signal(signal.SIGUSR1, lambda s, f: seen.append(s))\n"
        "threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start()"
    )
    code = SIGNAL_SCRIPT.replace("batch_lasting(program, 4.0)", "batch_lasting(program, 1.0)")
    code = code.format(setup=setup, expected="KeyboardInterrupt")
    code += "\nassert seen == [signal.SIGUSR1], seen\nprint('handled')\n"
    r = run_child(code)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.startswith("finished") and "handled" in r.stdout, r.stdout


# ---------------------------------------------------------------------------
# A small batch does not wait for a large one to end.


def test_small_batch_is_not_held_behind_a_large_one():
    namespace = {}
    exec(SLOW_PROGRAM, namespace)
    slow = namespace["slow_program"](12)
    batch = namespace["batch_lasting"](slow, 6.0)
    quick = Program()
    quick.add_constant_procedure(1, 2.5)
    large_done = threading.Event()
    large_result = []

    def large():
        large_result.append(slow.execute_many(batch, None))
        large_done.set()

    thread = threading.Thread(target=large)
    thread.start()
    try:
        time.sleep(0.3)
        answers = [quick.execute_many([UnitaryDemand.default()], None) for _ in range(10)]
        # Every small batch was answered while the large one still ran.
        assert not large_done.is_set()
        assert answers == [[2.5]] * 10
    finally:
        thread.join()
    assert large_result[0] == [4096.0] * len(batch)


# ---------------------------------------------------------------------------
# The pool's size override.

WORKERS_SCRIPT = textwrap.dedent(
    """
    import os, warnings
    from _lowlevel import Program, UnitaryDemand
    p = Program(); p.add_constant_procedure(1, 3.0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert p.execute_many([UnitaryDemand.default()] * 1000, None) == [3.0] * 1000
        assert p.execute_many([UnitaryDemand.default()] * 1000, None) == [3.0] * 1000
    print(len(os.listdir("/proc/self/task")))
    for w in caught:
        print(w.category.__name__, w.message)
    """
)


@pytest.mark.parametrize(
    "value, warning",
    [
        ("0", "VASKEL_WORKERS must be a positive integer, got '0'"),
        ("-1", "VASKEL_WORKERS must be a positive integer, got '-1'"),
        ("abc", "VASKEL_WORKERS must be a positive integer, got 'abc'"),
        ("1e3", "VASKEL_WORKERS must be a positive integer, got '1e3'"),
        ("2000", "VASKEL_WORKERS=2000 is above the limit of 256 workers; using 256"),
        ("3", None),
        ("", None),
    ],
)
def test_worker_count_override(value, warning):
    r = run_child(WORKERS_SCRIPT, env={"VASKEL_WORKERS": value})
    assert r.returncode == 0, r.stderr[-2000:]
    threads, *warnings = r.stdout.strip().split("\n")
    if warning is None:
        assert warnings == []
    else:
        # Warned once, on the first batch; the batches are priced all the same.
        assert len(warnings) == 1 and warnings[0].startswith("RuntimeWarning " + warning), warnings
    if value == "2000":
        assert 256 < int(threads) <= 256 + 8
    if value == "3":
        assert int(threads) <= 3 + 8


def test_warning_turned_into_an_error_refuses_the_batch():
    code = textwrap.dedent(
        """
        import warnings
        from _lowlevel import Program, UnitaryDemand
        warnings.simplefilter("error")
        p = Program(); p.add_constant_procedure(1, 3.0)
        try:
            p.execute_many([UnitaryDemand.default()], None)
        except RuntimeWarning as e:
            print("refused", e)
        assert p.execute_many([UnitaryDemand.default()], None) == [3.0]
        """
    )
    r = run_child(code, env={"VASKEL_WORKERS": "x"})
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.startswith("refused VASKEL_WORKERS must be a positive integer")


def test_warning_turned_into_an_error_refuses_a_stream_as_a_table_read_whole():
    # The warning comes when the first rows of the stream are ready to
    # price; it is raised once the stream is read, unless the stream fails.
    code = textwrap.dedent(
        """
        import datetime, warnings
        import numpy as np, pyarrow as pa
        from _lowlevel import Program
        warnings.simplefilter("error")
        when = datetime.datetime(2024, 1, 1)
        p = Program(); p.add_getattr_procedure(1, "x")
        batches = pa.table({"x": np.ones(100_000)}).to_batches(max_chunksize=1000)
        def stream(fail_at):
            def produce():
                for k, b in enumerate(batches):
                    if k == fail_at:
                        raise RuntimeError("the producer gave up")
                    yield b
            return pa.RecordBatchReader.from_batches(batches[0].schema, produce())
        for fail_at in (90, None):
            try:
                p.execute_table(stream(fail_at), date=when, quantity=1, start_date=when)
            except (RuntimeWarning, ValueError) as e:
                print("refused", type(e).__name__, str(e).splitlines()[0])
        assert p.execute_table(stream(None), date=when, quantity=1, start_date=when).tolist() == [1.0] * 100_000
        """
    )
    r = run_child(code, env={"VASKEL_WORKERS": "x"})
    assert r.returncode == 0, r.stderr[-2000:]
    lines = r.stdout.split("\n")
    assert lines[0].startswith("refused ValueError table: the Arrow stream failed"), r.stdout
    assert lines[1].startswith("refused RuntimeWarning VASKEL_WORKERS must be a positive integer"), r.stdout


# ---------------------------------------------------------------------------
# Address-space limits: fewer workers than planned, then no memory at all.

MEMORY_SCRIPT = textwrap.dedent(
    """
    import resource, sys
    limit = int(sys.argv[1]) << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    from _lowlevel import Program, UnitaryDemand
    p = Program(); p.add_constant_procedure(1, 1.0)
    d = UnitaryDemand.default()
    for _ in range(3):
        assert p.execute_many([d] * 100_000, None) == [1.0] * 100_000
    if len(sys.argv) > 2:
        huge = [d] * int(sys.argv[2])
        try:
            p.execute_many(huge, None)
        except MemoryError as e:
            print("MemoryError:", e)
        del huge
    assert p.execute_many([d] * 1000, None) == [1.0] * 1000
    print("ok")
    """
)


@pytest.mark.skipif(os.environ.get("VASKEL_SANITIZED") == "1", reason="the sanitizer reserves address space")
@pytest.mark.parametrize(
    "args, expected",
    [
        # Room for a few workers only (a quarter of what the limit leaves):
        # the pool prices with those.
        (["1000"], "ok\n"),
        # The batch's arrays do not fit, though the list of demands does.
        (["400", "10000000"], "MemoryError: not enough memory to lay out the batch\nok\n"),
    ],
)
def test_batches_under_an_address_space_limit(args, expected):
    # One malloc arena: glibc reserves 64 MiB of address space for a worker's
    # own arena when the limit leaves room for it, which depends on timing and
    # on how much the loaded libraries map, and the room left for the list of
    # demands would vary with it.
    env = {**os.environ, "MALLOC_ARENA_MAX": "1"}
    r = subprocess.run(
        [sys.executable, "-c", MEMORY_SCRIPT, *args], capture_output=True, text=True, timeout=120, env=env
    )
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout == expected
