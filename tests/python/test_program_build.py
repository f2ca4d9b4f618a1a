"""Program: construction, copy, the entry point and the simple add_ methods.

Procedures can only be observed by running them, so most checks build a
small program and price a demand with it.
"""

import datetime
import math

import pytest

from _lowlevel import Program, UnitaryDemand

D = datetime.datetime
UNDEF = object()


def demand(**attrs):
    return UnitaryDemand(D(2024, 1, 1), 1.0, D(2024, 1, 1), attrs)


def run(p, d=None):
    return p.execute(demand() if d is None else d, UNDEF)


# -- the class and its documentation ------------------------------------------

CLASS_DOC_PARAGRAPHS = [
    "A representation of a pricing program.",
    "This class has a very *delicate* API, so you might want to use\n`create_program`:func: instead.",
    "You must comply with the following rules:",
    "- For procedures that take sub-procedures, you must first add the\n"
    "  sub-procedures and use the given identifiers to refer to them.",
    "- The last procedure added to the program is the entry point of the pricing\n  program.",
    "The API has two broad groups of methods:",
    "- The methods ``add_`` to create the program (though you should use\n"
    "  `create_program`:func:), which update the Program's default the procedure.",
    "- The methods that execute the program for a given demand.",
]


def full_doc(name, obj):
    """The docstring as written: Python splits the signature line off."""
    return f"{name}{obj.__text_signature__}\n--\n\n{obj.__doc__ or ''}"


def test_class_docstring_and_signature():
    assert Program.__text_signature__ == "(capacity: int = None)"
    paragraphs = Program.__doc__.rstrip("\n").split("\n\n")
    assert paragraphs[0] == CLASS_DOC_PARAGRAPHS[0]
    assert paragraphs[1].count("\n") == 1  # the free sentence, wrapped over two lines
    assert paragraphs[2:4] == CLASS_DOC_PARAGRAPHS[1:3]
    # The free list item, then its indented paragraph.
    assert paragraphs[4].startswith("- ") and "index" in paragraphs[4]
    assert paragraphs[5] == "  Trying to reuse an index will raise a ValueError."
    assert paragraphs[6:] == CLASS_DOC_PARAGRAPHS[3:]


METHOD_DOCS = {
    "copy": "copy($self)\n--\n\nMake a deep copy of the program.\n\nYou can use this to cache programs "
    "that need further procedures.\nAfter you created a program, you may want enclose its top procedure\n"
    "as the sup-procedure, but keep the original program unaffected.\n",
    "add_identity_procedure": "add_identity_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
    "Add an IdentityProcedure to the current program with the given `index`",
    "add_undefined_procedure": "add_undefined_procedure(index: int, title: str = None)\n--\n\n"
    "Add an UndefinedProcedure to the current program with the given `index`.",
    "add_constant_procedure": "add_constant_procedure(index: int, value: float)\n--\n\n"
    "Add a ConstantProcedure to the current program with the given `index`.",
    "add_getattr_procedure": "add_getattr_procedure(index: int, attr: str)\n--\n\n"
    "Add a GetAttributeProcedure to the current program with the given\n`index`.",
    "add_formula_procedure": "add_formula_procedure(index: ProcedureIndex, code: str, "
    "procedures: List[ProcedureIndex])\n--\n\nAdd a FormulaProcedure to the current program with the "
    "given `index`.\n\nAll sub-procedures must have been already added to the program.\n"
    "Otherwise, raise a ValueError.",
    "add_ceil_procedure": "add_ceil_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
    "Add a CeilRoundingProcedure to the current program with the given\n`index`.",
    "add_floor_procedure": "add_floor_procedure(index: ProcedureIndex, proc: ProcedureIndex, /)\n--\n\n"
    "Add a FloorRoundingProcedure to the current program with the given\n`index`.",
    "add_round_procedure": "add_round_procedure(index: ProcedureIndex, digits: int, method: str, "
    "proc: ProcedureIndex, /)\n--\n\nAdd a RoundProcedure to the current program with the given\n`index`.",
    "add_setenv_procedure": "add_setenv_procedure(index: ProcedureIndex, env: Mapping[str, float],  "
    "proc: ProcedureIndex, /)\n--\n\nAdd a SetEnvProcedure to the current program with the given `index`.",
    "add_setfallback_procedure": "add_setfallback_procedure(index: ProcedureIndex, env: Mapping[str, float],  "
    "proc: ProcedureIndex, /)\n--\n\nAdd a SetFallbackEnvProcedure to the current program with the given\n"
    "`index`.",
    "add_matrix_procedure": "add_matrix_procedure($self, index, matrix)\n--\n\nAdd a matrix procedure to the program.",
    "execute": "execute($self, demand, undefined)\n--\n\nExecute the program on a given unitary demand.  "
    "The value of `undefined`\nis any Python object which is passed back when the program returns\nUndefined.",
    "execute_many": "execute_many($self, demands, undefined)\n--\n\n",
}


@pytest.mark.parametrize("name", sorted(METHOD_DOCS))
def test_method_docstrings(name):
    assert full_doc(name, getattr(Program, name)) == METHOD_DOCS[name]


def test_varname_docstring():
    doc = full_doc("add_varname_procedure", Program.add_varname_procedure)
    head = "add_varname_procedure(index: ProcedureIndex, varname: str, default: float, /)\n--\n\n"
    assert doc.startswith(head)
    assert "`index`" in doc[len(head):]


def test_method_table_order():
    names = [n for n in vars(Program) if n.startswith(("add_", "copy", "execute"))]
    assert names == [
        "copy",
        "add_identity_procedure",
        "add_undefined_procedure",
        "add_constant_procedure",
        "add_getattr_procedure",
        "add_varname_procedure",
        "add_formula_procedure",
        "add_ceil_procedure",
        "add_floor_procedure",
        "add_round_procedure",
        "add_setenv_procedure",
        "add_setfallback_procedure",
        "add_branching_procedure_with_validity_pred",
        "add_branching_procedure_with_execution_pred",
        "add_branching_procedure_with_quantity_pred",
        "add_branching_procedure_with_match_attr_pred",
        "add_branching_procedure_with_attr_in_range_pred",
        "add_matrix_procedure",
        "execute",
        "execute_many",
        "execute_table",  # beyond the original API: after it
    ]


# -- constructor, entry point, copy -------------------------------------------


@pytest.mark.parametrize(
    "make",
    [Program, lambda: Program(None), lambda: Program(capacity=100), lambda: Program(0), lambda: Program(True)],
)
def test_new_program_is_empty(make):
    p = make()
    assert p.procedure_index == 0
    assert run(p) is UNDEF  # entry 0 is not in the table


@pytest.mark.parametrize("capacity", [2**40, 2**63, 2**64 - 1])
def test_huge_capacity_is_only_a_hint(capacity):
    p = Program(capacity)
    p.add_constant_procedure(1, 1.5)
    assert run(p) == 1.5


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        (("ten",), {}, TypeError, "argument 'capacity': "),
        ((1.5,), {}, TypeError, "argument 'capacity': "),
        ((-1,), {}, OverflowError, ""),
        ((2**64,), {}, OverflowError, ""),
        ((1, 2), {}, TypeError, "Program.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        ((), {"size": 3}, TypeError, "Program.__new__() got an unexpected keyword argument 'size'"),
        ((1,), {"capacity": 3}, TypeError, "Program.__new__() got multiple values for argument 'capacity'"),
    ],
)
def test_constructor_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        Program(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value).startswith(message)
    if exc is OverflowError:
        assert "argument" not in str(info.value)


def test_entry_point_is_last_successful_addition():
    p = Program()
    p.add_constant_procedure(5, 2.0)
    assert p.procedure_index == 5
    p.add_identity_procedure(7, 5)
    assert p.procedure_index == 7
    p.add_constant_procedure(0, 3.0)  # index 0 is an ordinary index
    assert p.procedure_index == 0
    assert run(p) == 3.0
    with pytest.raises(ValueError):
        p.add_identity_procedure(8, 99)
    with pytest.raises(ValueError):
        p.add_constant_procedure(5, 4.0)
    with pytest.raises(TypeError):
        p.add_constant_procedure(9, "x")
    assert p.procedure_index == 0


def test_procedure_index_is_read_only():
    p = Program()
    p.add_constant_procedure(2**64 - 1, 1.0)
    assert p.procedure_index == 2**64 - 1
    assert type(p.procedure_index) is int
    with pytest.raises(AttributeError):
        p.procedure_index = 3
    with pytest.raises(AttributeError):
        del p.procedure_index
    assert p.procedure_index == 2**64 - 1


def test_copy_is_deep_and_independent():
    p = Program()
    p.add_constant_procedure(1, 2.0)
    p.add_constant_procedure(2, 3.0)
    p.add_formula_procedure(3, "#1 * #2", [1, 2])
    p.add_identity_procedure(4, 1)
    q = p.copy()
    assert type(q) is Program
    assert q.procedure_index == p.procedure_index == 4

    q.add_formula_procedure(5, "#1 + 10", [3])
    assert (q.procedure_index, run(q)) == (5, 16.0)
    assert (p.procedure_index, run(p)) == (4, 2.0)
    # The index used in the copy is still free in the original, and the other way round.
    p.add_constant_procedure(5, -1.0)
    assert run(p) == -1.0
    assert run(q) == 16.0
    with pytest.raises(ValueError, match="^Duplicated procedure index$"):
        q.add_constant_procedure(5, 0.0)

    del p  # the copy owns everything it needs
    assert run(q) == 16.0
    assert run(Program().copy()) is UNDEF


def test_copy_takes_no_arguments():
    with pytest.raises(TypeError):
        Program().copy(1)


# -- table errors -----------------------------------------------------------


def program_with(*indexes):
    p = Program()
    for i in indexes:
        p.add_constant_procedure(i, float(i))
    return p


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.add_identity_procedure(7, 5), "Missing procedure index 5"),
        (lambda p: p.add_identity_procedure(5, 5), "Missing procedure index 5"),  # its own index
        (lambda p: p.add_ceil_procedure(8, 6), "Missing procedure index 6"),
        (lambda p: p.add_floor_procedure(8, 6), "Missing procedure index 6"),
        (lambda p: p.add_round_procedure(8, 2, "UP", 6), "Missing procedure index 6"),
        (lambda p: p.add_setenv_procedure(8, {}, 6), "Missing procedure index 6"),
        (lambda p: p.add_setfallback_procedure(8, {}, 6), "Missing procedure index 6"),
        (lambda p: p.add_formula_procedure(4, "#1", [1, 2, 1]), "Missing procedure index 2"),
        (lambda p: p.add_formula_procedure(4, "#1", [9, 2]), "Missing procedure index 9"),
        (lambda p: p.add_identity_procedure(8, 2**64 - 1), f"Missing procedure index {2**64 - 1}"),
        # A reused index that also names a missing sub-procedure reports the missing one.
        (lambda p: p.add_identity_procedure(1, 5), "Missing procedure index 5"),
        (lambda p: p.add_formula_procedure(1, "#1", [1, 4]), "Missing procedure index 4"),
        (lambda p: p.add_constant_procedure(1, 0.0), "Duplicated procedure index"),
        (lambda p: p.add_undefined_procedure(3), "Duplicated procedure index"),
        (lambda p: p.add_getattr_procedure(1, "a"), "Duplicated procedure index"),
        (lambda p: p.add_varname_procedure(1, "a", 0.0), "Duplicated procedure index"),
        (lambda p: p.add_identity_procedure(1, 3), "Duplicated procedure index"),
        (lambda p: p.add_formula_procedure(3, "#1", [1, 1]), "Duplicated procedure index"),
    ],
)
def test_table_errors_leave_program_unchanged(call, message):
    p = program_with(1, 3)
    with pytest.raises(ValueError) as info:
        call(p)
    assert type(info.value) is ValueError
    assert str(info.value) == message
    assert p.procedure_index == 3
    assert run(p) == 3.0
    p.add_identity_procedure(10, 1)  # the index that failed is usable afterwards
    assert run(p) == 1.0


def test_malformed_formula_is_reported_before_the_table_is_consulted():
    p = program_with(1)
    with pytest.raises(ValueError) as info:
        p.add_formula_procedure(1, "(a", [7, 8])
    assert str(info.value) == 'UnrecognizedEof { location: 2, expected: ["\\")\\""] }'
    assert p.procedure_index == 1


def test_unknown_rounding_method_is_reported_before_the_table_is_consulted():
    p = program_with(1)
    for method in ["half-up", "HALF_UP", " UP", ""]:
        with pytest.raises(ValueError) as info:
            p.add_round_procedure(1, 2, method, 7)
        assert str(info.value) == "Invalid rounding method " + method


# -- what each simple procedure computes ----------------------------------------


def test_constant_accepts_anything_float_like():
    class F:
        def __float__(self):
            return 0.25

    for value, expected in [(2, 2.0), (True, 1.0), (F(), 0.25), (-0.0, -0.0), (math.inf, math.inf)]:
        p = Program()
        p.add_constant_procedure(1, value=value)
        got = run(p)
        assert type(got) is float and got == expected and math.copysign(1, got) == math.copysign(1, expected)
    p = Program()
    p.add_constant_procedure(1, math.nan)
    assert math.isnan(run(p))


@pytest.mark.parametrize("title", [(), (None,), ("why",), ("",)])
def test_undefined_returns_the_undefined_object(title):
    p = Program()
    p.add_undefined_procedure(9, *title)
    assert run(p) is UNDEF
    p.add_ceil_procedure(10, 9)  # undefined passes through rounding unchanged
    assert run(p) is UNDEF


def test_getattr_reads_numeric_attributes_only():
    p = Program()
    p.add_getattr_procedure(1, "nights")
    cases = [({"nights": 3}, 3.0), ({"nights": 2.5}, 2.5), ({"nights": True}, 1.0), ({}, UNDEF),
             ({"nights": "3"}, UNDEF), ({"nights": ("n", 3)}, UNDEF), ({"Nights": 3}, UNDEF)]
    for attrs, expected in cases:
        got = run(p, demand(**attrs))
        assert got is expected if expected is UNDEF else got == expected


def test_round_ceil_floor():
    p = Program()
    p.add_constant_procedure(1, 2.675)
    p.add_constant_procedure(2, -1.2)
    p.add_round_procedure(10, 2, "HALF-UP", 1)
    assert run(p) == 2.68
    p.add_round_procedure(11, digits=2, method="DOWN", proc=1)
    assert run(p) == 2.67
    p.add_round_procedure(12, 255, "UP", 1)
    assert run(p) == 2.675
    p.add_ceil_procedure(13, 2)
    assert run(p) == -1.0
    p.add_floor_procedure(14, 2)
    assert run(p) == -2.0


@pytest.mark.parametrize(
    "digits, exc, prefix",
    [(256, OverflowError, "out of range integral type conversion attempted"),
     (-1, OverflowError, "out of range integral type conversion attempted"),
     (2**70, OverflowError, ""),
     (2.0, TypeError, "argument 'digits': "),
     ("2", TypeError, "argument 'digits': ")],
)
def test_round_digits_errors(digits, exc, prefix):
    p = program_with(1)
    with pytest.raises(exc) as info:
        p.add_round_procedure(2, digits, "UP", 1)
    assert type(info.value) is exc
    assert str(info.value).startswith(prefix)
    assert p.procedure_index == 1


def test_varname_default_and_environments():
    p = Program()
    p.add_varname_procedure(1, "x", 7)
    assert run(p) == 7.0
    p.add_setfallback_procedure(2, {"x": 1}, 1)
    assert run(p) == 1.0
    p.add_setenv_procedure(3, {"x": 2.5, "y": 0}, 2)  # env above a fallback: env wins
    assert run(p) == 2.5
    p.add_setfallback_procedure(4, {"x": 9}, 3)  # fallback above env: env still wins
    assert run(p) == 2.5
    p.add_setenv_procedure(5, environment={"x": 4}, proc=2)
    assert run(p) == 4.0
    p.add_setenv_procedure(6, {}, 1)
    assert run(p) == 7.0
    # Attributes are not variables.
    assert run(p, demand(x=100)) == 7.0


def test_environment_keys_and_values():
    class Key(str):
        pass

    p = Program()
    p.add_varname_procedure(1, "é", 0)
    p.add_setenv_procedure(2, {Key("é"): True}, 1)
    assert run(p) == 1.0


@pytest.mark.parametrize("method", ["add_setenv_procedure", "add_setfallback_procedure"])
@pytest.mark.parametrize(
    "env, kind",
    [([("x", 1.0)], TypeError), ("x", TypeError), ({1: 1.0}, TypeError), ({"x": "1"}, TypeError),
     ({"x": None}, TypeError), ({"\ud800": 1.0}, UnicodeEncodeError)],
)
def test_environment_errors(method, env, kind):
    p = program_with(1)
    with pytest.raises(kind) as info:
        getattr(p, method)(2, env, 1)
    assert type(info.value) is kind
    assert str(info.value).startswith("argument 'environment': ") == (kind is TypeError)
    assert p.procedure_index == 1


def test_environment_keyword_is_environment_not_env():
    p = program_with(1)
    with pytest.raises(TypeError) as info:
        p.add_setenv_procedure(2, env={}, proc=1)
    assert str(info.value) == "Program.add_setenv_procedure() got an unexpected keyword argument 'env'"
    p.add_setfallback_procedure(index=2, environment={"x": 1}, proc=1)
    assert p.procedure_index == 2


def test_formula_procedure():
    p = program_with(1, 2)
    p.add_formula_procedure(3, "#1 * 10 + #2 + $3", [2, 1, 2])
    assert run(p) == 23.0
    p.add_formula_procedure(4, "#2", (1,))  # a step past the end of the list: undefined, not an error
    assert run(p) is UNDEF
    p.add_formula_procedure(5, "  x + 1  ", [])
    assert run(p) is UNDEF  # an unbound variable


@pytest.mark.parametrize(
    "procedures, exc, prefix",
    [("12", TypeError, "argument 'procedures': "), (5, TypeError, "argument 'procedures': "),
     ([1, "2"], TypeError, "argument 'procedures': "), ([1, -2], OverflowError, ""),
     (iter([1]), TypeError, "argument 'procedures': ")],
)
def test_formula_procedure_list_errors(procedures, exc, prefix):
    p = program_with(1, 2)
    with pytest.raises(exc) as info:
        p.add_formula_procedure(3, "#1", procedures)
    assert type(info.value) is exc and str(info.value).startswith(prefix)


# -- binding and conversion order ---------------------------------------------------


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda p: p.add_identity_procedure(1), TypeError,
         "Program.add_identity_procedure() missing 1 required positional argument: 'proc'"),
        (lambda p: p.add_varname_procedure(), TypeError,
         "Program.add_varname_procedure() missing 3 required positional arguments: 'index', 'varname', and 'default'"),
        (lambda p: p.add_identity_procedure(1, 2, 3), TypeError,
         "Program.add_identity_procedure() takes 2 positional arguments but 3 were given"),
        (lambda p: p.add_undefined_procedure(1, None, 3), TypeError,
         "Program.add_undefined_procedure() takes from 1 to 2 positional arguments but 3 were given"),
        # The missing list follows the parameters, not the keywords given.
        (lambda p: p.add_round_procedure(proc=1, index=2), TypeError,
         "Program.add_round_procedure() missing 2 required positional arguments: 'digits' and 'method'"),
        (lambda p: p.add_round_procedure(proc=1), TypeError,
         "Program.add_round_procedure() missing 3 required positional arguments: 'index', 'digits', and 'method'"),
        (lambda p: p.add_identity_procedure(1, proc=2, foo=3), TypeError,
         "Program.add_identity_procedure() got an unexpected keyword argument 'foo'"),
        (lambda p: p.add_identity_procedure(1, 2, index=1), TypeError,
         "Program.add_identity_procedure() got multiple values for argument 'index'"),
        # Conversions run in parameter order: the first bad argument is reported.
        (lambda p: p.add_identity_procedure("a", "b"), TypeError, "argument 'index': "),
        (lambda p: p.add_identity_procedure(-1, "b"), OverflowError, None),
        (lambda p: p.add_identity_procedure(2, "b"), TypeError, "argument 'proc': "),
        (lambda p: p.add_getattr_procedure(2, 5), TypeError, "argument 'attr': "),
        (lambda p: p.add_getattr_procedure(2, b"a"), TypeError, "argument 'attr': "),
        (lambda p: p.add_getattr_procedure(2, "\udcff"), UnicodeEncodeError, None),
        (lambda p: p.add_undefined_procedure(2, 5), TypeError, "argument 'title': "),
        (lambda p: p.add_varname_procedure(2, 5, "x"), TypeError, "argument 'varname': "),
        (lambda p: p.add_varname_procedure(2, "v", "x"), TypeError, "argument 'default': "),
        (lambda p: p.add_constant_procedure(2, "x"), TypeError, "argument 'value': "),
        (lambda p: p.add_constant_procedure(2, 10**400), OverflowError, None),
        (lambda p: p.add_formula_procedure(2, None, [1]), TypeError, "argument 'code': "),
        (lambda p: p.add_formula_procedure(2, "#1", None), TypeError, "argument 'procedures': "),
        (lambda p: p.add_round_procedure(2, 2, None, 1), TypeError, "argument 'method': "),
        (lambda p: p.add_round_procedure(2, 2, "UP", None), TypeError, "argument 'proc': "),
        (lambda p: p.add_setenv_procedure(2, {}, "1"), TypeError, "argument 'proc': "),
    ],
)
def test_binding_and_conversion_errors(call, exc, message):
    p = program_with(1)
    with pytest.raises(exc) as info:
        call(p)
    assert type(info.value) is exc
    if message is None:
        assert "argument" not in str(info.value)
    elif message.endswith(": "):
        assert str(info.value).startswith(message)
        assert isinstance(info.value.__cause__, TypeError)
    else:
        assert str(info.value) == message
    assert p.procedure_index == 1


def test_index_accepts_index_protocol_and_bool():
    class I:
        def __index__(self):
            return 12

    p = Program()
    p.add_constant_procedure(I(), 1.0)
    p.add_identity_procedure(True, I())
    assert p.procedure_index == 1
    assert run(p) == 1.0


# -- borrowing: building holds the program exclusively during conversion ---------


def test_add_holds_program_exclusively_while_converting():
    d = demand()
    attempts = [
        (lambda p: p.execute(d, None), "Already mutably borrowed"),
        (lambda p: p.execute_many([d], None), "Already mutably borrowed"),
        (lambda p: p.copy(), "Already mutably borrowed"),
        (lambda p: p.procedure_index, "Already mutably borrowed"),
        (lambda p: p.add_constant_procedure(3, 1.0), "Already borrowed"),
    ]
    for action, message in attempts:
        p = program_with(1)
        seen = []

        class Sneaky:
            def __index__(self):
                with pytest.raises(RuntimeError) as info:
                    action(p)
                seen.append(str(info.value))
                return 2

        p.add_identity_procedure(Sneaky(), 1)
        assert seen == [message]
        # The hold is released with the call: the program is usable again.
        assert p.procedure_index == 2
        assert run(p) == 1.0
        p.add_constant_procedure(3, 1.0)


def test_hold_is_released_after_a_failed_call():
    p = program_with(1)
    for bad in [lambda: p.add_identity_procedure(5, 9), lambda: p.add_constant_procedure(5, "x"),
                lambda: p.add_identity_procedure(1)]:
        with pytest.raises((ValueError, TypeError)):
            bad()
    p.add_identity_procedure(5, 1)
    assert run(p) == 1.0


def test_not_subclassable_and_no_attributes():
    with pytest.raises(TypeError):
        type("Sub", (Program,), {})
    p = Program()
    with pytest.raises(AttributeError):
        p.anything = 1
