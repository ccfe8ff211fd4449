"""The type stub src/nig.pyi against the built module.

mypy's stubtest checks that every name in the stub exists at runtime with the
right kind. It cannot check the signatures: pybind11 puts its generated
signature lines at the head of the docstrings in its own notation, not in the
__text_signature__ form that inspect reads, so inspect.signature() fails on
the methods and stubtest skips the comparison silently. The signature lines in
the docstrings are the only signatures the module states, so the tests below
compare the stub with them (and the positional-only marks with how the methods
really take arguments).
"""

import ast
import inspect
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import nig

STUB = Path(__file__).resolve().parents[1] / "src" / "nig.pyi"

# Only what stubtest cannot see through, one reason per entry.
ALLOWLIST = """\
# The class's metaclass is pybind11's internal pybind11_builtins.pybind11_type,
# which no importable module defines, so a stub cannot name it.
nig.NIG
"""

METHODS = ["pdf", "cdf", "ppf", "nig_values_from_normal_values"]

# How the types of the docstring signature lines are written in the stub: a
# float parameter takes what Python's float() takes (__float__ or __index__),
# an int one what has __index__ (NumPy scalars too), and the array parameter
# anything NumPy converts to float64 (forced cast).
STUB_TYPE = {
    ("param", "float"): "SupportsFloat | SupportsIndex",
    ("param", "int"): "SupportsIndex",
    ("param", "numpy.ndarray[numpy.float64]"): "numpy.typing.ArrayLike",
    ("return", "None"): "None",
    ("return", "numpy.ndarray[numpy.float64]"): "numpy.typing.NDArray[numpy.float64]",
}


def stub_functions():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef)]
    return tree, cls, {f.name: f for f in cls.body if isinstance(f, ast.FunctionDef)}


def describe(fn: ast.FunctionDef):
    """(name, annotation, default, positional-only) per parameter and the return annotation."""
    args = fn.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    params = [
        (
            p.arg,
            ast.unparse(p.annotation) if p.annotation else None,
            ast.literal_eval(d) if d is not None else None,
            p in args.posonlyargs,
        )
        for p, d in zip(positional, defaults)
    ]
    assert not args.kwonlyargs and args.vararg is None and args.kwarg is None
    return params, ast.unparse(fn.returns)


@pytest.mark.slow
def test_stubtest_passes(tmp_path):
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text(ALLOWLIST, encoding="utf-8")
    env = dict(os.environ, MYPYPATH=str(STUB.parent))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "nig", "--allowlist", str(allowlist)],
        cwd=tmp_path,  # mypy's cache goes here, and no stray module shadows the installed one
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_docstrings_are_the_modules():
    tree, cls, functions = stub_functions()
    assert ast.get_docstring(tree) == nig.__doc__
    assert ast.get_docstring(cls) is None and nig.NIG.__doc__ is None
    assert sorted(functions) == sorted(["__init__", *METHODS])
    for name, fn in functions.items():
        assert ast.get_docstring(fn) == inspect.cleandoc(getattr(nig.NIG, name).__doc__), name


@pytest.mark.parametrize("name", ["__init__", *METHODS])
def test_signature_matches_docstring_line(name):
    _, _, functions = stub_functions()
    stub_params, stub_return = describe(functions[name])

    line = getattr(nig.NIG, name).__doc__.splitlines()[0]
    (runtime_fn,) = ast.parse(f"def {line}: ...").body
    runtime_params, runtime_return = describe(runtime_fn)

    assert [p[0] for p in stub_params] == [p[0] for p in runtime_params]
    assert stub_params[0][1] is None and runtime_params[0][1] == "nig.NIG"  # self
    for stub_p, run_p in zip(stub_params[1:], runtime_params[1:]):
        assert stub_p[1] == STUB_TYPE[("param", run_p[1])], stub_p
        assert stub_p[2] == run_p[2], stub_p  # default
    assert stub_return == STUB_TYPE[("return", runtime_return)]


@pytest.mark.parametrize("name", METHODS)
def test_array_parameter_is_positional_only(name):
    _, _, functions = stub_functions()
    params, _ = describe(functions[name])
    assert [p[3] for p in params] == [True, True]

    dist = nig.NIG()
    method = getattr(dist, name)
    assert method(np.array([0.5])).shape == (1,)
    with pytest.raises(TypeError):
        method(arg0=np.array([0.5]))


@pytest.mark.slow
def test_type_checker_accepts_what_the_module_accepts(tmp_path):
    """NumPy scalars and other number types as constructor arguments: the
    module takes them, so mypy --strict with the stub must too; a string,
    which it rejects at run time, mypy must reject."""
    accepted = (
        "import numpy as np\n"
        "import nig\n"
        "nig.NIG(a=np.float32(1.5), b=np.float64(0.5), loc=1, scale=np.int8(2), spline_points=np.int64(300))\n"
    )
    rejected = "import nig\nnig.NIG(a='1.5')\n"
    (tmp_path / "accepted.py").write_text(accepted, encoding="utf-8")
    (tmp_path / "rejected.py").write_text(rejected, encoding="utf-8")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "accepted.py", "rejected.py"],
        cwd=tmp_path,
        env=dict(os.environ, MYPYPATH=str(STUB.parent)),
        capture_output=True,
        text=True,
        timeout=600,
    )
    errors = [line for line in proc.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and errors[0].startswith("rejected.py:2:") and '"a" to "NIG"' in errors[0], (
        proc.stdout
    )
    exec(compile(accepted, "accepted.py", "exec"), {})
    with pytest.raises(TypeError):
        nig.NIG(a="1.5")


def test_constructor_takes_its_keywords():
    _, _, functions = stub_functions()
    params, _ = describe(functions["__init__"])
    assert not any(p[3] for p in params)
    keywords = {p[0]: p[2] for p in params[1:]}
    assert keywords == {"a": 1.5, "b": 0.5, "loc": 0.0, "scale": 1.0, "spline_points": 200}
    dist = nig.NIG(**keywords)
    x = np.array([-1.0, 0.0, 2.0])
    np.testing.assert_array_equal(dist.pdf(x), nig.NIG().pdf(x))
