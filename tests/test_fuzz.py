"""The fuzzer's contract on a small fixed-seed batch, plus fixed hazardous cases.

Every call must return a new 1-D float64 array of the input's length or raise
TypeError, ValueError, OverflowError, RuntimeError or MemoryError; a crash or a
hang of the child process that runs the calls fails the test with the case
that caused it. The full run is `make fuzz` (tools/fuzz.py).
"""

import importlib.util
import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[1] / "tools"


@pytest.fixture(scope="module")
def fuzz():
    module_spec = importlib.util.spec_from_file_location("nig_fuzz", TOOLS / "fuzz.py")
    module = importlib.util.module_from_spec(module_spec)
    sys.modules["nig_fuzz"] = module
    module_spec.loader.exec_module(module)
    return module


@pytest.mark.slow
def test_fixed_seed_batch_keeps_the_contract(fuzz):
    stats = fuzz.fuzz(
        seed=20250101,
        n_cases=400,
        batch=400,
        call_timeout=120.0,
        log_path=None,
        quiet=True,
        shrink_budget=0,
        env=fuzz.child_env("passive"),
    )
    assert stats["crashes"] == [] and stats["hangs"] == [], stats
    assert stats["violations"] == [], stats["violations"]
    # The batch reached the numerics and every failure kind, not just the argument checks.
    outcomes = {key.split(":")[1] for key in stats["outcomes"]}
    assert {"ok", "TypeError", "ValueError", "OverflowError", "RuntimeError"} <= outcomes
    assert stats["method_calls"] >= 600


def array_case(ctor_kwargs, *calls):
    """A case in the fuzzer's format: constructor keywords (source text) and
    (method, argument source) pairs."""
    return {
        "seed": 0,
        "index": 0,
        "ctor": {"args": [], "kwargs": ctor_kwargs},
        "calls": [{"method": m, "arg": {"kind": "expr", "expr": src}} for m, src in calls],
        "warnings": "ignore",
    }


# Inputs that drive the failure paths of the parallel loops and the binding
# (a crash or hang the fuzzer finds goes here too, as the JSON it reports):
# a failure in every thread at once, a failure after other elements were
# computed, a table build that fails and is retried, sizes beyond the spline's
# limit, large tables whose every node fails, arguments NumPy converts in
# unusual ways, and an object whose constructor never ran.
HAZARDS = {
    "every element fails in every thread": array_case(
        {"a": "0.0"}, ("pdf", "np.zeros(64)"), ("cdf", "np.zeros(64)"), ("ppf", "np.full(8, 0.5)")
    ),
    "NaN among good elements": array_case(
        {},
        ("cdf", "np.array([0.1, float('nan'), 0.2, 0.3, float('nan')])"),
        ("ppf", "np.array([0.5, 0.25, float('nan')])"),
        ("pdf", "np.array([0.0])"),
    ),
    "probabilities outside [0, 1]": array_case(
        {"spline_points": "3"},
        ("ppf", "np.array([-0.5, 0.5, 1.5])"),
        ("nig_values_from_normal_values", "np.array([0.0])"),
    ),
    "table build fails, is retried, other methods still work": array_case(
        {"spline_points": "1"},
        ("nig_values_from_normal_values", "np.zeros(3)"),
        ("nig_values_from_normal_values", "np.zeros(0)"),
        ("pdf", "np.zeros(3)"),
    ),
    "no table nodes": array_case(
        {"spline_points": "0"}, ("nig_values_from_normal_values", "[]"), ("cdf", "[0.0]")
    ),
    "spline_points beyond the limit": array_case(
        {"spline_points": "2**64 - 1"},
        ("nig_values_from_normal_values", "[0.0]"),
        ("nig_values_from_normal_values", "[0.0]"),
    ),
    "a million nodes, each failing": array_case(
        {"a": "-1.0", "spline_points": "10**6"}, ("nig_values_from_normal_values", "[0.0]")
    ),
    "NaN and infinite parameters": array_case(
        {
            "a": "float('nan')",
            "b": "float('inf')",
            "loc": "-float('inf')",
            "scale": "0.0",
            "spline_points": "2",
        },
        ("pdf", "[0.0, 1.0]"),
        ("cdf", "[0.0]"),
        ("ppf", "[0.5]"),
        ("nig_values_from_normal_values", "[0.0]"),
    ),
    "extreme but valid parameters": array_case(
        {"a": "1e300", "b": "-1e300", "loc": "1e308", "scale": "5e-324", "spline_points": "2"},
        ("pdf", "[1e308, -1e308, 5e-324]"),
        ("cdf", "[1e308]"),
        ("ppf", "[0.5]"),
        ("nig_values_from_normal_values", "[0.0]"),
    ),
    "unaligned big-endian input": array_case(
        {}, ("pdf", "np.frombuffer(b'\\0' + np.arange(5.0).astype('>f8').tobytes(), '>f8', offset=1)")
    ),
    "zero-stride and negative-stride views": array_case(
        {},
        ("pdf", "np.lib.stride_tricks.as_strided(np.arange(1.0), shape=(9,), strides=(0,))"),
        ("cdf", "np.arange(4.0)[::-1]"),
    ),
    "objects NumPy cannot convert": array_case(
        {},
        ("pdf", "[1.0, 'a']"),
        ("cdf", "ArrayRaises()"),
        ("ppf", "BadSequence()"),
        ("pdf", "np.zeros(2, dtype=[('x', 'f8')])"),
    ),
    "wrong shapes": array_case(
        {},
        ("pdf", "np.float64(1.5)"),
        ("cdf", "np.zeros((0, 3))"),
        ("nig_values_from_normal_values", "np.zeros((2, 2))"),
    ),
    "a large input": array_case({}, ("pdf", "np.linspace(-50.0, 50.0, 10**6)")),
    "an instance whose __init__ never ran": {
        **array_case(
            {},
            ("nig_values_from_normal_values", "np.array([0.0])"),
            ("pdf", "[0.0]"),
            ("cdf", "[0.0]"),
            ("ppf", "np.zeros(0)"),
        ),
        "ctor": {"uninitialised": True},
    },
}


@pytest.mark.parametrize("case", HAZARDS.values(), ids=HAZARDS.keys())
def test_hazardous_case_runs_without_crash(fuzz, case):
    res = fuzz.run_cases_in_child([case], call_timeout=120.0, env=fuzz.child_env("passive"))
    assert res["status"] == "ok", f"{res}\n{fuzz.case_src(case)}"
    records = res["records"][0]["records"]
    assert len(records) == 1 + len(case["calls"])
    assert [r["violation"] for r in records] == [None] * len(records), fuzz.case_src(case)
