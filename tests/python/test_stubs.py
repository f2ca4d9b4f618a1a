"""The type stub of the module: complete, and right about what it accepts.

stub_usage.py uses every member of the module as typed code; mypy --strict
must accept it against src/_lowlevel.pyi, including the lines where it must
report an error, and running it must behave as the stub says.
"""

import ast
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import _lowlevel

HERE = Path(__file__).resolve().parent
STUB = HERE.parent.parent / "src" / "_lowlevel.pyi"
USAGE = HERE / "stub_usage.py"


def stub_tree():
    if not STUB.exists():
        pytest.skip("the stub is checked from a source checkout")
    return ast.parse(STUB.read_text(encoding="utf-8"))


# Protocol methods a class may define, declared in the stub when it does.
PROTOCOL_DUNDERS = ("__len__", "__getitem__", "__iter__", "__arrow_c_schema__", "__arrow_c_array__",
                    "__arrow_c_stream__")


def test_stub_declares_every_public_name():
    tree = stub_tree()
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    functions = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    (all_node,) = [n for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__"]
    assert ast.literal_eval(all_node.value) == _lowlevel.__all__
    # The public names, then the classes kept beyond them (exported by vaskel).
    for name in [*_lowlevel.__all__, *_lowlevel._classes]:
        obj = getattr(_lowlevel, name, None) or _lowlevel._classes[name]
        if not inspect.isclass(obj):
            assert name in functions
            continue
        declared = {n.name for n in classes[name].body if isinstance(n, ast.FunctionDef)}
        declared |= {t.id for n in classes[name].body if isinstance(n, ast.AnnAssign) for t in [n.target]}
        runtime = {k for k in vars(obj) if not k.startswith("__")}
        runtime |= {k for k in ("__new__", "__eq__", "__ne__", "__hash__") + PROTOCOL_DUNDERS if k in vars(obj)}
        assert declared == runtime, name


def test_stub_marks_only_external_object_subclassable():
    tree = stub_tree()
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):  # not the private protocols
            final = any(isinstance(d, ast.Name) and d.id == "final" for d in node.decorator_list)
            assert final == (node.name != "ExternalObject"), node.name


def test_mypy_strict_accepts_the_usage():
    pytest.importorskip("mypy")
    stub_tree()
    env = {**os.environ, "MYPYPATH": str(STUB.parent)}
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, str(USAGE)],
        capture_output=True,
        text=True,
        env=env,
        cwd=HERE,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_usage_runs_as_the_stub_says():
    result = subprocess.run([sys.executable, str(USAGE)], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
