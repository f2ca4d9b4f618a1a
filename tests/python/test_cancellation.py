"""A raising signal handler stops pricing within one demand: programs of a
few hundred bytes that would run for longer than the universe lasts, in
execute, execute_many, execute_table and explain. Each case runs in a child
process with an alarm, so that a hang fails the test instead of holding it."""

import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

PROGRAMS = """
    import datetime, signal, time
    from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand

    def doubling():
        # 2^60 steps: each formula adds the one before to itself.
        p = Program()
        p.add_constant_procedure(0, 1.0)
        for i in range(1, 61):
            p.add_formula_procedure(i, "#1 + #2", [i - 1, i - 1])
        return p

    def backtracking():
        # 2^200 paths: nested two-way backtracking branches over a matrix
        # that never matches.
        p = Program()
        m = MatrixProcedure()
        row = MatrixRow()
        row.add_condition_quantity_is(-1.0)
        m.add_row(row, 1.0)
        p.add_matrix_procedure(0, m)
        for i in range(1, 201):
            p.add_branching_procedure_with_quantity_pred(i, [(None, None, i - 1), (None, None, i - 1)], None, True)
        return p

    class Stop(Exception):
        pass

    def on_alarm(signum, frame):
        raise Stop

    signal.signal(signal.SIGALRM, on_alarm)
    day = datetime.datetime(2024, 1, 1)
    demand = UnitaryDemand(day, 1.0, day, {})
"""

CALLS = {
    "execute": "p.execute(demand, None)",
    "execute_many": "p.execute_many([demand] * 8, None)",
    "execute_table": "p.execute_table({'x': [1.0] * 8}, date=day, start_date=day, quantity=1.0)",
    "explain": "p.explain(demand)",
}


@pytest.mark.parametrize("program", ["doubling", "backtracking"])
@pytest.mark.parametrize("call", sorted(CALLS))
def test_a_raising_handler_stops_one_endless_demand(program, call):
    code = textwrap.dedent(PROGRAMS) + textwrap.dedent(f"""
        p = {program}()
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        start = time.monotonic()
        try:
            {CALLS[call]}
        except Stop:
            late = time.monotonic() - start - 0.3
            print("stopped", "late" if late > 0.2 else "in time", round(late, 3))
        # The program and the module still work afterwards.
        p.add_constant_procedure(1000, 2.0)
        print(p.execute(demand, None))
        """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30, cwd=HERE)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[0].startswith("stopped in time"), r.stdout
    assert lines[1:] == ["2.0", ""]


def test_a_raising_handler_stops_the_serial_steps_of_a_huge_batch():
    # Taking in millions of demands and building the answers' list run on
    # the calling thread, and take most of a batch of a constant program; a
    # handler that raises there stops the call soon, not when the step ends.
    code = textwrap.dedent(PROGRAMS) + textwrap.dedent(f"""
        n = 6_000_000
        demands = [demand] * n
        p = Program()
        p.add_constant_procedure(1, 1.0)
        # How long the step takes, unhindered; the alarm goes off in its middle.
        start = time.monotonic()
        p.execute_many(demands, None)
        whole = time.monotonic() - start
        signal.setitimer(signal.ITIMER_REAL, whole / 2)
        start = time.monotonic()
        try:
            p.execute_many(demands, None)
            print("not stopped")
        except Stop:
            late = time.monotonic() - start - whole / 2
            print("stopped", "late" if late > 0.2 else "in time", round(late, 3))
        print(p.execute_many([demand] * 3, None))
        """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd=HERE)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert lines[0].startswith("stopped in time"), r.stdout
    assert lines[1:] == ["[1.0, 1.0, 1.0]", ""]
