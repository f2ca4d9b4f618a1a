"""Programs nested deeper than a thread's stack holds price the same
whatever the call and whatever the thread: an execution too deep for its
thread's stack moves to a deep stack of its own, the same everywhere. And
the workers' stacks leave the process most of its address space."""

import datetime
import os
import subprocess
import sys
import textwrap

import pytest

from _lowlevel import Program, UnitaryDemand

DAY = datetime.datetime(2024, 1, 1)
DEMAND = UnitaryDemand(DAY, 1.0, DAY, {})
DEPTH = 100_000


def chain(code, procedures):
    p = Program()
    p.add_constant_procedure(0, 0.5)
    for i in range(1, DEPTH + 1):
        if code is None:
            p.add_identity_procedure(i, i - 1)
        else:
            p.add_formula_procedure(i, code, [i - 1] * procedures)
    return p


def every_call(p):
    """The price of DEMAND by execute, execute_many, execute_table and
    explain, each on the calling thread and on a thread of small stack."""
    import threading
    calls = {
        "execute": lambda: p.execute(DEMAND, None),
        "execute_many": lambda: p.execute_many([DEMAND] * 3, None)[1],
        "execute_table": lambda: p.execute_table({"x": [1, 2, 3]}, date=DAY, start_date=DAY, quantity=1.0)[1],
        "explain": lambda: p.explain(DEMAND).price,
    }
    got = {}
    for name, call in calls.items():
        got[name] = call()
        out = []
        previous = threading.stack_size(256 * 1024)
        try:
            t = threading.Thread(target=lambda: out.append(call()))
            t.start()
            t.join()
        finally:
            threading.stack_size(previous)
        got[name + " on a small stack"] = out[0]
    return got


@pytest.mark.parametrize("code, procedures, price", [("#1 + 1", 1, DEPTH + 0.5), (None, 0, 0.5)])
def test_deep_chains_price_the_same_on_every_path(code, procedures, price):
    got = every_call(chain(code, procedures))
    assert got == dict.fromkeys(got, price)


@pytest.mark.skipif(os.environ.get("VASKEL_SANITIZED") == "1", reason="the sanitizer reserves address space")
def test_the_pool_leaves_most_of_a_limited_address_space():
    # 256 MiB a worker took 2 GB with eight: after one batch, the process
    # could no longer allocate 400 MB. Deep programs still price.
    code = textwrap.dedent("""
        import datetime, resource
        from _lowlevel import Program, UnitaryDemand
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        day = datetime.datetime(2024, 1, 1)
        d = UnitaryDemand(day, 1.0, day, {})
        p = Program()
        p.add_constant_procedure(0, 0.5)
        for i in range(1, 100_001):
            p.add_formula_procedure(i, "#1 + 1", [i - 1])
        print(p.execute_many([d] * 8, None)[0], p.execute(d, None))
        block = bytearray(400_000_000)
        print(len(block))
        """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, VASKEL_WORKERS="8"))
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout == "100000.5 100000.5\n400000000\n"
