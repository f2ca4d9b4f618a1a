"""Long formula chains and deep formula nesting.

A chain of operators of one precedence (``1+1+...``, ``#1*#1*...``, or a
sum of products) is one level of nesting however long it is; it builds,
prices exactly as the left fold of its terms, and is copied and freed
without recursion. Parentheses, unary minus signs and right-nested
operators are genuine nesting: 10,000 levels are accepted and one more is
refused with the documented message.
"""

import datetime
import math
import operator
import pickle
import subprocess
import sys
import textwrap

import pytest

from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand

JAN = datetime.datetime(2024, 1, 1)
UNDEF = object()
LIMIT = 10_000

# Operand values near 1, so that a million products or quotients stay finite
# and every step rounds: any other order of evaluation gives another value.
A = 1.0000003  # procedure 1 (a constant) / the row variable a
B = 0.9999998  # procedure 2 (the attribute b) / the frame's b
X = 1.0000001  # the frame's x
LIT = 1.0000004

# (text in a formula procedure, text in a matrix row, value)
TERMS = [("#1", "a", A), ("x", "x", X), ("1.0000004", "1.0000004", LIT), ("$2", "b", B)]
OPS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv}


def demand():
    return UnitaryDemand(JAN, 1.0, JAN, {"b": B})


def chain(sign, n):
    """A chain of n terms with one operator: (formula text, row text, left fold)."""
    apply = OPS[sign]
    texts, row_texts = [TERMS[0][0]], [TERMS[0][1]]
    value = TERMS[0][2]
    for i in range(1, n):
        text, row_text, v = TERMS[i % 4]
        texts.append(text)
        row_texts.append(row_text)
        value = apply(value, v)
    return sign.join(texts), sign.join(row_texts), value


def mixed_chain(n):
    """a-b+c*d/e...: a sum chain whose every other term is a product chain of
    three, n terms in all."""
    text, row_text, value = [TERMS[0][0]], [TERMS[0][1]], TERMS[0][2]
    i = 1
    while i + 3 < n:
        t = [TERMS[(i + k) % 4] for k in range(4)]
        text += ["-", t[0][0], "+", t[1][0], "*", t[2][0], "/", t[3][0]]
        row_text += ["-", t[0][1], "+", t[1][1], "*", t[2][1], "/", t[3][1]]
        value = value - t[0][2] + t[1][2] * t[2][2] / t[3][2]
        i += 4
    return "".join(text), "".join(row_text), value


def chain_program(text, row_text):
    """Formula procedure 4 over the constant 1 and the attribute b under x at
    5; the row formula as a matrix under a and x (row variable, row default)
    and b (the frame) at 7."""
    p = Program()
    p.add_constant_procedure(1, A)
    p.add_getattr_procedure(2, "b")
    p.add_formula_procedure(3, text, [1, 2])
    p.add_setenv_procedure(4, {"x": X}, 3)
    row = MatrixRow()
    row.add_variable("a", A)
    row.add_default("x", X)
    m = MatrixProcedure()
    m.add_row(row, row_text)
    p.add_matrix_procedure(5, m)
    p.add_setenv_procedure(6, {"b": B}, 5)
    p.add_formula_procedure(7, "#1 - #2", [4, 6])  # entry point: the two must agree
    return p


CASES = [(sign, n) for n in (LIMIT + 1, 1_000_000) for sign in OPS] + [("mixed", 1_000_000)]


@pytest.mark.parametrize("sign, n", CASES)
def test_long_chains_price_as_the_left_fold(sign, n):
    text, row_text, want = mixed_chain(n) if sign == "mixed" else chain(sign, n)
    assert math.isfinite(want) and want != 0  # else order would not matter
    p = chain_program(text, row_text)
    d = demand()
    assert p.execute(d, UNDEF) == 0.0
    q = p.copy()
    for entry in (4, 6):
        q.add_identity_procedure(100 + entry, entry)
        assert q.execute(d, UNDEF) == want  # exactly, not approximately
        assert q.execute_many([d] * 16, UNDEF) == [want] * 16
    del p
    # Without sub-procedures and x, most terms are undefined: so is the chain.
    r = Program()
    r.add_formula_procedure(1, text, [])
    assert r.execute(d, UNDEF) is UNDEF


@pytest.mark.parametrize("sign", ["/", "mixed"])
def test_long_chains_survive_bytes_and_pickling(sign):
    """A saved program keeps a formula as its text and parses it again on
    loading: a million-term chain loads and prices the same, in a program and
    in a pickled matrix."""
    text, row_text, want = mixed_chain(1_000_000) if sign == "mixed" else chain(sign, 1_000_000)
    p = chain_program(text, row_text)
    loaded = Program.from_bytes(p.to_bytes())
    again = pickle.loads(pickle.dumps(p))
    d = demand()
    for q in (loaded, again):
        for entry in (4, 6):
            q.add_identity_procedure(100 + entry, entry)
            assert q.execute(d, UNDEF) == want
    row = MatrixRow()
    row.add_variable("a", A)
    row.add_default("x", X)
    m = MatrixProcedure()
    m.add_row(row, row_text)
    r = Program()
    r.add_matrix_procedure(1, pickle.loads(pickle.dumps(m)))
    r.add_setenv_procedure(2, {"b": B}, 1)
    assert r.execute(d, UNDEF) == want


@pytest.mark.parametrize(
    "text, value",
    [
        # 9,999 parentheses around x: 10,000 levels; one more is refused at
        # the last "(".
        ("(" * (LIMIT - 1) + "x" + ")" * (LIMIT - 1), 1.0),
        ("(" * LIMIT + "x" + ")" * LIMIT, LIMIT - 1),
        # 9,999 unary minus signs before x: 10,000 levels.
        ("-" * (LIMIT - 1) + "x", -1.0),
        ("-" * LIMIT + "x", LIMIT - 1),
        ("-(" * (LIMIT // 2 - 1) + "-x" + ")" * (LIMIT // 2 - 1), 1.0),
        ("-(" * (LIMIT // 2) + "x" + ")" * (LIMIT // 2), LIMIT - 1),
        # Right-nested operators: each is a level. x-(x-(...(x-x))).
        ("x-(" * (LIMIT // 2 - 1) + "x-x" + ")" * (LIMIT // 2 - 1), 1.0),
        ("x-(" * (LIMIT // 2 - 1) + "x-(x)" + ")" * (LIMIT // 2 - 1), 3 * (LIMIT // 2 - 1) + 2),
        # A long chain is one level, inside or around genuine nesting.
        ("(" * (LIMIT - 2) + "x" + "+x" * 100_000 + ")" * (LIMIT - 2), 100_001.0),
        ("(" * (LIMIT - 1) + "x" + "+x" * 100_000 + ")" * (LIMIT - 1), LIMIT),
        ("x*" * 100_000 + "(" * (LIMIT - 2) + "x" + ")" * (LIMIT - 2) + "*x" * 100_000, 1.0),
        ("x*" * 100_000 + "(" * (LIMIT - 1) + "x" + ")" * (LIMIT - 1), 2 * 100_000 + LIMIT - 2),
    ],
)
def test_nesting_limit(text, value):
    """At 10,000 levels a formula builds and prices (in a procedure and in a
    matrix row); at 10,001 both refuse it with the same message (value is then
    the offset it names) and the program and the matrix stay as they were."""
    p = Program()
    p.add_constant_procedure(1, 2.0)
    m = MatrixProcedure()
    if isinstance(value, int):
        message = f"Formula nested deeper than {LIMIT} levels at offset {value}"
        with pytest.raises(ValueError) as info:
            p.add_formula_procedure(2, text, [])
        assert str(info.value) == message
        with pytest.raises(ValueError) as info:
            m.add_row(MatrixRow(), text)
        assert str(info.value) == message
        assert p.procedure_index == 1 and p.execute(demand(), UNDEF) == 2.0
        p.add_matrix_procedure(2, m)  # still empty: no row matches
        assert p.execute(demand(), UNDEF) is UNDEF
        return
    p.add_formula_procedure(2, text, [])
    p.add_setenv_procedure(3, {"x": 1.0}, 2)
    assert p.execute(demand(), UNDEF) == value
    row = MatrixRow()
    row.add_variable("x", 1.0)
    m.add_row(row, text)
    p.add_matrix_procedure(4, m)
    assert p.execute_many([demand()] * 4, UNDEF) == [value] * 4


def test_huge_chains_are_copied_and_freed_on_a_small_stack():
    """A thread with a 512 KiB stack builds a program and a matrix holding
    million-term chains, copies them (the matrix's formula is copied into each
    program it is added to), saves and loads the program, and frees them all;
    a recursive walk of a chain would
    need tens of megabytes. In a child process, so that a crash fails this
    test cleanly."""
    script = textwrap.dedent(
        """
        import datetime, threading
        from _lowlevel import MatrixProcedure, MatrixRow, Program, UnitaryDemand
        jan = datetime.datetime(2024, 1, 1)
        d = UnitaryDemand(jan, 1.0, jan, {})
        n = 1_000_000
        errors = []

        def work():
            try:
                for sign in "+-*/":
                    text = sign.join(["x"] * n)
                    p = Program()
                    p.add_formula_procedure(1, text, [])
                    m = MatrixProcedure()
                    row = MatrixRow()
                    row.add_variable("x", 1.0)
                    m.add_row(row, text)
                    p.add_matrix_procedure(2, m)
                    q = Program.from_bytes(p.copy().to_bytes())
                    r = Program()
                    r.add_matrix_procedure(1, m)
                    del m, row
                    want = {"+": float(n), "-": 2.0 - n, "*": 1.0, "/": 1.0}[sign]
                    for prog in (p, q, r):
                        got = prog.execute_many([d], None)
                        if got != [want]:
                            errors.append((sign, got, want))
                    del p, q, r
            except BaseException as e:
                errors.append(repr(e))

        threading.stack_size(512 * 1024)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        assert not errors, errors
        print("done")
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
