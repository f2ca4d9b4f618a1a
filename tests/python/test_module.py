"""The module: what an import registers, the properties every class shares,
and how the initialisation behaves when it runs again."""

import importlib.util
import subprocess
import sys
import textwrap
import types

import pytest

import _lowlevel

NAMES = [
    "Program",
    "NullDemand",
    "ExternalObject",
    "UnitaryDemand",
    "MatrixProcedure",
    "MatrixRow",
    "float_round",
]
CLASSES = NAMES[:6]
SUBCLASSABLE = {"ExternalObject"}


def test_all_lists_the_seven_names_in_registration_order():
    assert type(_lowlevel.__all__) is list
    assert _lowlevel.__all__ == NAMES


def test_public_attributes_are_exactly_all():
    public = sorted(name for name in dir(_lowlevel) if not name.startswith("_"))
    assert public == sorted(_lowlevel.__all__)
    namespace = {}
    exec("from _lowlevel import *", namespace)
    del namespace["__builtins__"]
    assert namespace == {name: getattr(_lowlevel, name) for name in _lowlevel.__all__}


def test_module_docstring_has_three_paragraphs_naming_no_product_or_language():
    doc = _lowlevel.__doc__
    paragraphs = doc.strip().split("\n\n")
    assert len(paragraphs) == 3
    assert all(p.strip() for p in paragraphs)
    for word in ("python", "c++", "rust", "vaskel", "odoo", "cpython"):
        assert word not in doc.lower()


def registered(name):
    if not hasattr(_lowlevel, name):
        pytest.fail(f"{name} is not registered")
    return getattr(_lowlevel, name)


@pytest.mark.parametrize("name", CLASSES)
def test_class_shared_properties(name):
    cls = registered(name)
    assert isinstance(cls, type)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("vaskel", name, name)
    assert repr(cls) == f"<class 'vaskel.{name}'>"
    assert cls.__bases__ == (object,)
    # no __dict__ and no weak references on instances
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    assert "__new__" in vars(cls)
    assert cls.__init__ is object.__init__
    # the docstring carries the constructor's signature
    assert cls.__text_signature__ is not None
    assert cls.__text_signature__.startswith("(")


@pytest.mark.parametrize("name", sorted(set(CLASSES) - SUBCLASSABLE))
def test_classes_refuse_python_subclasses(name):
    cls = registered(name)
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


def test_external_object_accepts_python_subclasses():
    base = registered("ExternalObject")
    sub = type("LocalRef", (base,), {})
    assert issubclass(sub, base)


def test_program_instances_take_no_new_attributes():
    program = registered("Program")()
    with pytest.raises(AttributeError):
        program.anything = 1


def test_float_round_is_a_builtin_bound_to_the_module():
    f = _lowlevel.float_round
    assert type(f) is types.BuiltinFunctionType
    assert f.__self__ is _lowlevel
    assert f.__module__ == "_lowlevel"
    assert f.__name__ == f.__qualname__ == "float_round"


def test_second_initialisation_returns_the_same_module():
    before = list(_lowlevel.__all__)
    spec = importlib.util.spec_from_file_location("_lowlevel", _lowlevel.__file__)
    again = importlib.util.module_from_spec(spec)
    assert again is _lowlevel
    assert _lowlevel.__all__ == before

    saved = sys.modules.pop("_lowlevel")
    try:
        assert importlib.import_module("_lowlevel") is saved
    finally:
        sys.modules["_lowlevel"] = saved
    assert _lowlevel.__all__ == before


def run_python(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        check=False,
    )


# Tries the import in a new sub-interpreter and prints the refusal.
SUB_INTERPRETER_IMPORT = """
        import sys
        code = f"import sys; sys.path[:] = {sys.path!r}; import _lowlevel"
        try:
            import _xxsubinterpreters as interpreters
        except ModuleNotFoundError:
            # 3.13 renamed it, and answers a failure instead of raising it;
            # a legacy interpreter, as 3.12 made, runs the module's own check.
            import _interpreters as interpreters
            interp = interpreters.create("legacy")
            failure = interpreters.run_string(interp, code)
            print("imported" if failure is None else f"<class '{failure.type.__name__}'>: {failure.msg}")
        else:
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, code)
            except interpreters.RunFailedError as error:
                print(error)
            else:
                print("imported")
        interpreters.destroy(interp)
"""


def test_import_in_a_sub_interpreter_is_refused():
    # In a child process, so that a crash cannot take the test run with it.
    result = run_python(
        """
        import _lowlevel
        """
        + SUB_INTERPRETER_IMPORT
        + """
        # the first interpreter keeps its module
        import importlib
        print(importlib.import_module("_lowlevel") is _lowlevel)
        """
    )
    assert result.returncode == 0, result.stderr
    refusal, kept = result.stdout.splitlines()
    assert refusal.startswith("<class 'ImportError'>: ")
    assert "does not support sub-interpreters" in refusal
    assert kept == "True"


def test_a_sub_interpreter_importing_first_leaves_the_module_to_the_main_one():
    result = run_python(
        SUB_INTERPRETER_IMPORT
        + """
        import _lowlevel
        print(_lowlevel.Program().procedure_index)
        """
    )
    assert result.returncode == 0, result.stderr
    refusal, used = result.stdout.splitlines()
    # CPython 3.13 initialises a single-phase module in the main interpreter
    # before a legacy sub-interpreter gets it, so the refusal there is the one
    # for a later interpreter; either way the main interpreter keeps the module.
    assert refusal in {
        "<class 'ImportError'>: _lowlevel does not support sub-interpreters: only the main interpreter may import it",
        "<class 'ImportError'>: _lowlevel does not support sub-interpreters: it was first imported by another "
        "interpreter of this process",
    }
    assert used == "0"
