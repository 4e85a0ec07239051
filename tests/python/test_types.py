"""The package's types: the stub of the native module against the module itself, and the examples, the package
and the stub under mypy (where Debian's mypy is installed)."""

import ast
import glob
import importlib.util
import inspect
import os
import re
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = os.environ.get("QUORL_BUILD_DIR", "")
STUB = os.path.join(BUILD_DIR, "python", "quorl", "_quorl.pyi")


def split_top_level(text):
    """`text` split at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        depth += char in "([{"
        depth -= char in ")]}"
        if char == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [part for part in parts if part]


def native_parameters(signature):
    """(name, kind, has a default) of each parameter of a pybind11 signature line "f(arg0: int, b: str = 'x')",
    self left out; pybind11 names a parameter without py::arg argN, which takes no keyword."""
    inside = signature[signature.index("(") + 1:signature.rindex(") ->")]
    parameters, keyword_only = [], False
    for part in split_top_level(inside):
        if part == "*":
            keyword_only = True
        elif part == "/":
            parameters = [(name, "positional", default) for name, _, default in parameters]
        else:
            name = part.split(":", 1)[0].strip()
            positional = re.fullmatch(r"arg\d+", name) is not None
            kind = "keyword" if keyword_only else "positional" if positional else "either"
            parameters.append((name, kind, "=" in part))
    return [parameter for parameter in parameters if parameter[0] != "self"]


def native_signatures(function):
    """The parameters of each overload of a pybind11 function, from its docstring."""
    lines = function.__doc__.splitlines()
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        return [native_parameters(line.split(". ", 1)[1]) for line in lines if re.match(r"\d+\. ", line)]
    return [native_parameters(lines[0])]


def stub_parameters(definition, method):
    """(name, kind, has a default) of each parameter of a stub's def, self left out."""
    arguments = definition.args
    ordered = [(a.arg, "positional") for a in arguments.posonlyargs] + [(a.arg, "either") for a in arguments.args]
    defaults = [False] * (len(ordered) - len(arguments.defaults)) + [True] * len(arguments.defaults)
    parameters = [(name, kind, default) for (name, kind), default in zip(ordered, defaults)]
    parameters += [(a.arg, "keyword", default is not None)
                   for a, default in zip(arguments.kwonlyargs, arguments.kw_defaults)]
    return parameters[1:] if method else parameters


def comparable(parameters):
    """Parameters without the names of positional-only ones, which are the stub's own."""
    return [(name if kind != "positional" else "", kind, default) for name, kind, default in parameters]


def stub_namespace(body):
    """The public names that a stub's module or class body defines: {name: [its defs]}; an alias or an
    annotated name has no defs."""
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.AnnAssign):
            names.setdefault(node.target.id, [])
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                names.setdefault(target.id, [])
    return {name: defs for name, defs in names.items() if not name.startswith("_") or name == "__version__"}


def is_property(definition):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in definition.decorator_list)


def check_functions(owner, stub_names, method):
    for name, defs in stub_names.items():
        value = inspect.getattr_static(owner, name)
        if isinstance(value, property):
            assert defs and all(is_property(d) for d in defs), f"{name} is a property"
        elif callable(value) and not inspect.isclass(value):
            overloads = [d for d in defs if isinstance(d, ast.FunctionDef)]
            expected = [comparable(signature) for signature in native_signatures(value)]
            assert [comparable(stub_parameters(d, method)) for d in overloads] == expected, name


def test_the_stub_declares_every_name_and_parameter_of_the_module_as_it_takes_them(quorl):
    native = quorl._quorl
    with open(STUB, encoding="utf-8") as stub:
        tree = ast.parse(stub.read())
    names = stub_namespace(tree.body)
    public = {name for name in dir(native) if not name.startswith("_")} | {"__version__"}
    assert set(names) == public
    check_functions(native, names, method=False)
    for name, defs in names.items():
        if inspect.isclass(getattr(native, name)):
            [definition] = defs
            members = {member for member in vars(getattr(native, name)) if not member.startswith("_")}
            inside = stub_namespace(definition.body)
            assert set(inside) == members, name
            check_functions(getattr(native, name), inside, method=True)


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_mypy_finds_no_fault_in_the_examples_the_package_and_its_stub(tmp_path):
    # The examples import the package from the build, whose code mypy checks with them, and through it the stub.
    examples = sorted(glob.glob(os.path.join(SOURCE_DIR, "examples", "*.py")))
    environment = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "LD_PRELOAD")}
    environment["MYPYPATH"] = os.path.join(BUILD_DIR, "python")
    done = subprocess.run(["/usr/bin/python3", "-m", "mypy", "--config-file", os.path.join(SOURCE_DIR, "pyproject.toml"),
                           "--cache-dir", str(tmp_path / "cache"), *examples],
                          capture_output=True, text=True, env=environment, cwd=tmp_path, check=False)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith(f"Success: no issues found in {len(examples)} source files")
