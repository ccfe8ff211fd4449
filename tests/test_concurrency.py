"""Every method gives the same bits on any team: each element is computed on
its own, whatever the number of threads, the process, or the objects made and
dropped around it.

One table of workloads runs in a fresh interpreter on one thread (OMP_NUM_THREADS
= 1, every loop forced onto one thread), twice over on new objects; the same
table must then give those bits
  * in fresh interpreters: with the runtime's default team, OMP_NUM_THREADS = 3
    with the team left to the cost model, and OMP_NUM_THREADS = 4;
  * in this interpreter, which has run other loops before, on teams of 2 and 3.
Where a team is forced, every call must have run on it: left to the cost
model, a loaded machine keeps short calls on one thread, and the test would
compare one thread with one thread.

The workloads: all four methods on three ordinary objects (each with its own
table for the map); cdf and ppf on a narrow peak 70 units from loc (a = 1e4,
b = 9999) and on a tail that decays like y^-3/2 out to y ~ 1e8 (a = 1,
b = 0.99999999); the cdf of a hundred short-lived objects, made and dropped
one after another while the loops run on the team; and the cdf on the dense
grid through the mode of every set of the kernel table (reference/kernel.csv:
peaks far from y = 0, subnormal tails, random shapes up to |b| = a), where
the lower and upper tails meet.
"""

import os
import pickle
import runpy
import subprocess
import sys

import numpy as np
import pytest

from _helpers import REPORT_LINE, TIMEOUT, kernel_grid, table_cases

# Runs in fresh interpreters and, through runpy, in this one: the workloads
# from a pickle, every loop forced onto a team (or left to the cost model),
# each workload on `reps` new objects.
WORKLOAD_SCRIPT = '''
import ctypes
import pickle
import sys

import numpy as np

import nig

# Test-only C functions of the module: force the team of every loop (0: the
# cost model decides), read the team that this thread's last loop ran on.
_LIB = ctypes.CDLL(nig.__file__)
_LIB.nig_testing_force_team.argtypes = [ctypes.c_int]


def compute(workloads, team, reps=1):
    """{name-rep: result} of every workload on `reps` new objects with each
    loop forced onto `team` threads, and the team that each call ran on."""
    out, teams = {}, []
    _LIB.nig_testing_force_team(team)
    try:
        for rep in range(reps):
            for name, (params, method, arg, objects) in workloads.items():
                results = []
                for _ in range(objects):
                    results.append(getattr(nig.NIG(**params), method)(arg))
                    teams.append(_LIB.nig_testing_last_team())
                out[f"{name}-{rep}"] = np.array(results)
    finally:
        _LIB.nig_testing_force_team(0)
    return out, np.array(teams)


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        workloads = pickle.load(f)
    results, teams = compute(workloads, int(sys.argv[3]), int(sys.argv[4]))
    np.savez(sys.argv[2], teams=teams, **results)
'''

# Ordinary objects: (a, b, loc, scale, spline_points).
ORDINARY = [(1.5, 0.5, 0.0, 1.0, 40), (0.7, -0.3, 2.0, 0.5, 30), (8.0, 2.0, -1.0, 3.0, 20)]
X = np.linspace(-6.0, 6.0, 1001)
Q = np.concatenate([[1e-6, 0.999], np.linspace(0.01, 0.99, 48)])
HARD = {
    "narrow_far_peak": (
        dict(a=1e4, b=9999.0, loc=0.0, scale=1e-3),
        np.linspace(-10.0, 100.0, 221),
        np.concatenate([[1e-10], np.linspace(0.01, 0.99, 99), [1.0 - 1e-10]]),
    ),
    "power_tail": (
        dict(a=1.0, b=0.99999999, loc=0.0, scale=1e-3),
        np.concatenate([np.linspace(-20.0, 20.0, 41), np.geomspace(20.0, 1e5, 180)]),
        np.concatenate([[1e-10], np.linspace(0.01, 0.99, 99)]),
    ),
}
# Enough points that a forced team has work on every thread.
SHORT_LIVED_Y = np.tile([0.0, 10.0, 25.0, 35.0], 16)
SHORT_LIVED_OBJECTS = 100


def workloads():
    """name: (constructor keywords, method, argument, number of new objects)."""
    table = {}
    for k, (a, b, loc, scale, points) in enumerate(ORDINARY):
        params = dict(a=a, b=b, loc=loc, scale=scale, spline_points=points)
        for method, arg in [("pdf", X), ("cdf", X), ("ppf", Q), ("nig_values_from_normal_values", X)]:
            table[f"ordinary{k}-{method}"] = (params, method, arg, 1)
    for name, (params, y, q) in HARD.items():
        x = params["loc"] + params["scale"] * y
        table[f"{name}-cdf"] = (params, "cdf", x, 1)
        table[f"{name}-ppf"] = (params, "ppf", q, 1)
    params = HARD["narrow_far_peak"][0]
    x = params["loc"] + params["scale"] * SHORT_LIVED_Y
    table["short-lived-cdf"] = (params, "cdf", x, SHORT_LIVED_OBJECTS)
    for case in table_cases("kernel"):
        x, params = kernel_grid(case)
        table[f"kernel-{case}-cdf"] = (params, "cdf", x, 1)
    return table


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    """(script, pickled workloads, workloads) in a temporary directory."""
    folder = tmp_path_factory.mktemp("concurrency")
    script = folder / "workload_child.py"
    script.write_text(WORKLOAD_SCRIPT)
    table = workloads()
    pickled = folder / "workloads.pickle"
    pickled.write_bytes(pickle.dumps(table))
    return script, pickled, table


def run_child(setup, name, threads, team, reps=1):
    """The workloads in a fresh interpreter with OMP_NUM_THREADS set to
    `threads` (None: the runtime's default) and every loop forced onto
    `team` threads (0: the cost model decides). Returns the results, the
    teams that the calls ran on and the thread counts that the objects
    reported."""
    script, pickled, _ = setup
    out = script.with_name(f"{name}.npz")
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    proc = subprocess.run(
        [sys.executable, str(script), str(pickled), str(out), str(team), str(reps)],
        env=env,
        capture_output=True,
        timeout=2 * TIMEOUT,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    reported = [int(m.group(2)) for m in REPORT_LINE.finditer(proc.stdout.decode())]
    with np.load(out) as data:
        results = {k: data[k] for k in data.files if k != "teams"}
        return results, data["teams"], reported


def assert_ran_on(teams, team):
    assert teams.size > 100 and (teams == team).all(), f"teams that ran: {np.unique(teams)}"


def assert_same_bits(results, expected):
    assert results.keys() == expected.keys()
    for key, value in expected.items():
        got = results[key]
        assert got.dtype == value.dtype and got.shape == value.shape, key
        differ = np.flatnonzero(got.view(np.uint64) != value.view(np.uint64))
        assert differ.size == 0, f"{key}: {differ.size} elements differ, first at {differ[:5]}"


def first_rep(results):
    return {k: v for k, v in results.items() if k.endswith("-0")}


@pytest.fixture(scope="module")
def one_thread(setup):
    """The bits on one thread, each workload computed twice on new objects."""
    results, teams, reported = run_child(setup, "one", threads=1, team=1, reps=2)
    assert_ran_on(teams, 1)
    assert len(reported) > 100 and set(reported) == {1}
    # The comparisons mean something only if the results are real numbers.
    for key, value in results.items():
        assert np.isfinite(value).all(), key
    # Objects made later in the process give what the first ones gave.
    again = {k[:-2] + "-0": v for k, v in results.items() if k.endswith("-1")}
    assert_same_bits(again, first_rep(results))
    return first_rep(results)


VARIANTS = [
    pytest.param("fresh", None, 2, id="fresh-default-threads-team-2", marks=pytest.mark.slow),
    pytest.param("fresh", 3, 0, id="fresh-omp-3-cost-model"),
    pytest.param("fresh", 4, 4, id="fresh-omp-4-team-4", marks=pytest.mark.slow),
    pytest.param("this", None, 2, id="this-process-team-2"),
    pytest.param("this", None, 3, id="this-process-team-3"),
]


@pytest.mark.parametrize("where, threads, team", VARIANTS)
def test_same_bits_on_any_team(setup, one_thread, where, threads, team, capfd):
    if where == "this":
        compute = runpy.run_path(str(setup[0]), run_name="workloads")["compute"]
        results, teams = compute(setup[2], team)
        capfd.readouterr()
    else:
        results, teams, reported = run_child(setup, f"{threads}-{team}", threads, team)
        assert len(reported) > 100 and len(set(reported)) == 1
        if threads is not None:
            assert reported[0] == threads
        elif (os.cpu_count() or 1) > 1:
            assert reported[0] > 1
    if team:
        assert_ran_on(teams, team)
    assert_same_bits(results, one_thread)
