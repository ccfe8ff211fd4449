"""The Python surface of `nig`: module and method docstrings, the constructor's
defaults and argument conversion, the report line written at construction, and
the array frame that the four array methods share (conversion of the argument,
the 1-D check, strided input, the new result, failures inside the parallel
loop)."""

import contextlib
import gc
import io
import os
import subprocess
import sys

import numpy as np
import pytest
from numpy.testing import assert_array_equal

import nig
from _helpers import ONE_D_MESSAGE, REPORT_LINE, exactly, needs_sched_getaffinity

MODULE_DOC = (
    "Module that implements the NIG distribution with two PPF functions: Additionally, "
    "nig_values_from_normal_values(x) computes nig.ppf(norm.cdf(x)) to map normal variables to NIG."
)

METHOD_DOCS = {
    "pdf": "Compute the NIG pdf for each element in the provided 1-D NumPy array",
    "cdf": "Compute the NIG cdf for each element in the provided 1-D NumPy array",
    "ppf": "Compute the NIG ppf (inverse cdf) for each element in the provided 1-D NumPy array "
    "using a cubic spline approximation",
    "nig_values_from_normal_values": "Given an array of values from a normal variable, map them "
    "to NIG quantiles via y = nig.ppf(norm.cdf(x)).",
}
METHODS = list(METHOD_DOCS)

# Per method: float64 arguments in its domain (exact in float32), and integer ones.
FLOAT_ARGS = {
    "pdf": [-3.0, -0.5, 0.0, 0.25, 2.0, 7.5],
    "cdf": [-3.0, -0.5, 0.0, 0.25, 2.0, 7.5],
    "ppf": [0.0078125, 0.125, 0.5, 0.75, 0.875, 0.9921875],
    "nig_values_from_normal_values": [-4.5, -0.5, 0.0, 0.25, 2.0, 3.75],
}
INT_ARGS = {
    "pdf": [-3, -1, 0, 1, 2],
    "cdf": [-3, -1, 0, 1, 2],
    "ppf": [0, 1, 1, 0],
    "nig_values_from_normal_values": [-3, -1, 0, 1, 2],
}


@pytest.fixture(scope="module")
def dist():
    """One default object for the whole module: the quantile map's table is built once."""
    return nig.NIG()


def call(dist, method, arg):
    return getattr(dist, method)(arg)


# --- docstrings ----------------------------------------------------------------


def test_module_and_class_docstrings():
    assert nig.__doc__ == MODULE_DOC
    assert nig.NIG.__doc__ is None


INIT_PARAMS = "a: float = 1.5, b: float = 0.5, loc: float = 0.0, scale: float = 1.0, spline_points: int = 200"
METHOD_SIGNATURE = "(self: nig.NIG, arg0: numpy.ndarray[numpy.float64]) -> numpy.ndarray[numpy.float64]"


@pytest.mark.parametrize("method", METHODS)
def test_method_docstring_is_the_generated_signature_and_its_text(method):
    assert getattr(nig.NIG, method).__doc__ == f"{method}{METHOD_SIGNATURE}\n\n{METHOD_DOCS[method]}\n"


def test_constructor_docstring_is_the_generated_signature():
    assert nig.NIG.__init__.__doc__ == f"__init__(self: nig.NIG, {INIT_PARAMS}) -> None\n"


def test_type_errors_list_the_generated_signatures(dist):
    with pytest.raises(TypeError) as ctor_error:
        nig.NIG(spline_points=200.0)
    assert f"\n    1. nig.NIG({INIT_PARAMS})\n" in str(ctor_error.value)
    with pytest.raises(TypeError) as method_error:
        dist.pdf(["a"])
    assert f"\n    1. {METHOD_SIGNATURE}\n" in str(method_error.value)


# --- constructor ----------------------------------------------------------------


# Objects that convert with float() or int() without being floats or ints.
class FloatSub(float):
    pass


class WithFloat:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class WithIndex:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class WithInt:
    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v


def outcomes(d):
    """What an object computes: pdf values and the quantile map (or how the map fails)."""
    dens = d.pdf(np.array(FLOAT_ARGS["pdf"]))
    try:
        mapped = d.nig_values_from_normal_values(np.array(FLOAT_ARGS["nig_values_from_normal_values"]))
    except Exception as exc:  # noqa: BLE001 - compared between objects
        mapped = (type(exc), str(exc))
    return dens, mapped


def assert_same_outcomes(d1, d2):
    (p1, m1), (p2, m2) = outcomes(d1), outcomes(d2)
    assert_array_equal(p1, p2)
    if isinstance(m1, tuple) or isinstance(m2, tuple):
        assert m1 == m2
    else:
        assert_array_equal(m1, m2)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1.5, 0.5, 0.0, 1.0, 200), {}),
        ((), {"a": 1.5, "b": 0.5, "loc": 0.0, "scale": 1.0, "spline_points": 200}),
        ((1.5, 0.5), {"scale": 1.0, "spline_points": 200, "loc": 0.0}),
    ],
    ids=["positional", "keywords", "mixed"],
)
def test_defaults_are_the_documented_values(args, kwargs):
    assert_same_outcomes(nig.NIG(), nig.NIG(*args, **kwargs))


@pytest.mark.parametrize(
    "given, plain",
    [
        ({"a": 2}, {"a": 2.0}),
        ({"a": np.float64(1.25)}, {"a": 1.25}),
        ({"a": np.float32(1.25)}, {"a": 1.25}),
        ({"a": FloatSub(1.25)}, {"a": 1.25}),
        ({"scale": WithFloat(2.5)}, {"scale": 2.5}),
        ({"scale": WithIndex(3)}, {"scale": 3.0}),
        ({"b": True}, {"b": 1.0}),
        ({"loc": np.int32(-3)}, {"loc": -3.0}),
        ({"loc": 2**60 + 1}, {"loc": float(2**60)}),
        ({"spline_points": True}, {"spline_points": 1}),
        ({"spline_points": np.int64(37)}, {"spline_points": 37}),
        ({"spline_points": np.uint64(5)}, {"spline_points": 5}),
        ({"spline_points": WithIndex(6)}, {"spline_points": 6}),
        ({"spline_points": WithInt(7)}, {"spline_points": 7}),
    ],
    ids=lambda p: repr(p),
)
def test_accepted_conversions_act_as_the_plain_values(given, plain):
    assert_same_outcomes(nig.NIG(**given), nig.NIG(**plain))


def test_largest_spline_points_is_accepted():
    nig.NIG(spline_points=2**64 - 1)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {"spline_points": 200.0}),
        ((), {"spline_points": np.float64(200.0)}),
        ((), {"spline_points": -1}),
        ((), {"spline_points": 2**64}),
        ((), {"spline_points": "x"}),
        ((), {"spline_points": None}),
        ((), {"a": "x"}),
        ((), {"a": None}),
        ((), {"a": 1 + 2j}),
        ((), {"a": 1 + 0j}),
        ((), {"b": 2**1100}),
        ((), {"spline_points": FloatSub(5.0)}),
        ((), {"spline_points": 0.0}),
        ((), {"shape": 1.0}),
        ((1.5, 0.5, 0.0, 1.0, 200, 7), {}),
        ((1.5,), {"a": 1.5}),
    ],
    ids=repr,
)
def test_rejected_arguments_raise_type_error_and_construct_nothing(capfd, args, kwargs):
    capfd.readouterr()
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        nig.NIG(*args, **kwargs)
    # The native constructor never ran: no report line.
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("name", ["a", "b", "loc", "scale", "spline_points", "integrator", "extra"])
def test_no_attributes_readable_or_settable(dist, name):
    with pytest.raises(AttributeError):
        getattr(dist, name)
    with pytest.raises(AttributeError):
        setattr(dist, name, 1.0)


UNINITIALISED = """
import sys
import numpy as np
import nig

class Sub(nig.NIG):
    pass

for cls in (nig.NIG, Sub):
    obj = cls.__new__(cls)
    try:
        getattr(obj, sys.argv[1])(np.array([0.5]))
    except TypeError as exc:
        assert str(exc) == "nig.NIG.__init__() was not called on this object", exc
    else:
        raise AssertionError("no error")
print("still running")
"""


@pytest.mark.parametrize("method", METHODS)
def test_instance_without_init_raises_type_error(method):
    # In a child: before the check, such a call read uninitialised memory and could kill the process.
    run = subprocess.run([sys.executable, "-c", UNINITIALISED, method], capture_output=True, text=True)
    assert (run.returncode, run.stdout) == (0, "still running\n"), run.stderr


# --- the report line -------------------------------------------------------------


def test_each_construction_writes_one_report_line_to_fd1(capfd):
    capfd.readouterr()
    first = nig.NIG()
    out = capfd.readouterr().out
    match = REPORT_LINE.fullmatch(out)
    assert match, repr(out)
    assert int(match.group(1)) >= 1 and int(match.group(2)) >= 1

    second = nig.NIG(1.0, 0.0)
    assert capfd.readouterr().out == out

    del first, second
    gc.collect()
    assert capfd.readouterr().out == ""


@needs_sched_getaffinity
def test_report_line_counts_the_processors_this_process_may_run_on(capfd):
    capfd.readouterr()
    nig.NIG()
    match = REPORT_LINE.fullmatch(capfd.readouterr().out)
    assert match and int(match.group(1)) == len(os.sched_getaffinity(0))


def test_report_line_bypasses_sys_stdout(capfd):
    capfd.readouterr()
    redirected = io.StringIO()
    with contextlib.redirect_stdout(redirected):
        nig.NIG()
    assert redirected.getvalue() == ""
    assert REPORT_LINE.fullmatch(capfd.readouterr().out)


def test_report_line_shows_the_runtime_thread_count():
    # Import prints nothing; the construction reports the OpenMP default team size.
    script = "import sys, nig; sys.stdout.write('imported\\n'); sys.stdout.flush(); nig.NIG()"
    env = dict(os.environ, OMP_NUM_THREADS="3")
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert run.stdout.startswith("imported\n")
    match = REPORT_LINE.fullmatch(run.stdout.removeprefix("imported\n"))
    assert match and match.group(2) == "3", repr(run.stdout)


# --- the array frame -------------------------------------------------------------


CONVERSIONS = {
    "list": lambda m: FLOAT_ARGS[m],
    "tuple": lambda m: tuple(FLOAT_ARGS[m]),
    "int64": lambda m: np.array(INT_ARGS[m], dtype=np.int64),
    "python-ints": lambda m: INT_ARGS[m],
    "float32": lambda m: np.array(FLOAT_ARGS[m], dtype=np.float32),
    "big-endian": lambda m: np.array(FLOAT_ARGS[m], dtype=">f8"),
}


@pytest.mark.parametrize("kind", CONVERSIONS)
@pytest.mark.parametrize("method", METHODS)
def test_converted_input_gives_the_float64_result(dist, method, kind):
    arg = CONVERSIONS[kind](method)
    expected = call(dist, method, np.array(arg, dtype=np.float64))
    got = call(dist, method, arg)
    assert type(got) is np.ndarray
    assert got.dtype == np.dtype(np.float64) and got.dtype.isnative
    assert got.shape == (len(arg),)
    assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "empty", [[], np.array([]), np.empty(0, dtype=np.int32)], ids=["list", "float64", "int32"]
)
@pytest.mark.parametrize("method", METHODS)
def test_empty_input_gives_empty_float64(method, empty):
    got = call(nig.NIG(), method, empty)
    assert got.dtype == np.float64 and got.shape == (0,)


@pytest.mark.parametrize(
    "arg",
    [
        0.5,
        np.float64(0.5),
        np.array(0.5),
        np.full((2, 3), 0.5),
        np.zeros((0, 0)),
        np.full((1, 1, 1), 0.5),
        [[0.5]],
    ],
    ids=["float", "numpy-scalar", "0-d", "2-D", "empty-2-D", "3-D", "nested-list"],
)
@pytest.mark.parametrize("method", METHODS)
def test_non_1d_input_raises_runtime_error(dist, method, arg):
    with pytest.raises(RuntimeError, match=exactly(ONE_D_MESSAGE)):
        call(dist, method, arg)


VIEWS = {
    "step2": lambda a: a[::2],
    "step3-offset": lambda a: a[1::3],
    "reversed": lambda a: a[::-1],
    "reversed-step2": lambda a: a[::-2],
    "column": lambda a: a.reshape(4, 3)[:, 1],
}


@pytest.mark.parametrize("view", VIEWS)
@pytest.mark.parametrize("method", METHODS)
def test_strided_views_are_read_through_their_strides(dist, method, view):
    lo, hi = FLOAT_ARGS[method][0], FLOAT_ARGS[method][-1]
    base = np.linspace(lo, hi, 12)
    v = VIEWS[view](base)
    assert not v.flags.c_contiguous
    got = call(dist, method, v)
    assert got.flags.c_contiguous
    assert_array_equal(got, call(dist, method, np.ascontiguousarray(v)))


@pytest.mark.parametrize("method", METHODS)
def test_read_only_input_is_left_alone_and_result_is_new(dist, method):
    arg = np.array(FLOAT_ARGS[method])
    arg.flags.writeable = False
    before = arg.copy()
    got = call(dist, method, arg)
    assert_array_equal(arg, before)
    assert got is not arg
    assert not np.shares_memory(got, arg)
    assert got.flags.c_contiguous and got.flags.writeable
    # Elementwise: result i belongs to input i.
    singles = [call(dist, method, np.array([v]))[0] for v in before]
    assert_array_equal(got, singles)


@pytest.mark.parametrize("arg", [["a", "b"], ["1.5x"], [object()]], ids=["letters", "junk-number", "object"])
@pytest.mark.parametrize("method", METHODS)
def test_unconvertible_input_raises_type_error(dist, method, arg):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(dist, method, arg)


@pytest.mark.parametrize("method", ["pdf", "cdf"])
def test_failure_on_every_thread_raises_and_the_object_survives(method):
    # a < 0: every element of every thread's block fails inside the parallel loop.
    broken = nig.NIG(a=-1.0)
    x = np.linspace(-50.0, 50.0, 10**5)
    for _ in range(2):
        with pytest.raises(ValueError, match="must be non-negative"):
            call(broken, method, x)
    # The same object still answers where nothing fails.
    assert np.isnan(broken.pdf([np.nan])).all()
    assert_array_equal(broken.cdf([-np.inf, np.inf]), [0.0, 1.0])
    assert call(broken, method, []).shape == (0,)
    # And the interpreter carries on with a fresh object on all threads.
    ok = call(nig.NIG(), method, x[::1000])
    assert np.isfinite(ok).all()
