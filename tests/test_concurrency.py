"""cdf and ppf on many threads give the same bits as on one thread.

All objects share one tanh-sinh integrator whose node tables are built to full
depth once per process. The cases below are chosen so that many of their
integrals go past the rows that Boost has built in for double (rows 0-7) and
read the rows 8-14 that are computed at run time: if those rows were still
being extended while a parallel loop reads them, results would differ from a
one-thread run (or the process would crash).

Why the cases are deep (checked by integrating the same standardised density
with boost::math::quadrature::tanh_sinh<double> at tolerance 1e-12, once with
the default 15 refinements and once limited to the built-in rows; the results
differ exactly where a later row was read; "levels" is the count that Boost
reports through its levels argument):

* offset_peak, a = 1e4, b = 9999: a narrow peak (sd about 5.9) at y = 70.7,
  far to the right of loc. For 0 <= y < 50 the integral from y to infinity
  must find that peak from an end point that is many widths away: 62 of the
  221 cdf inputs (most of those in [0, 50)) read rows beyond 7, up to 11
  levels (at y = 0 itself). All ppf calls but the last start Newton at the
  middle of the bracket [-100, 100], which is loc (y = 0): they integrate
  from there, find the density underflowed to 0 and bisect over the bracket,
  whose first midpoint is y = 0 again; so each call makes at least two of
  these 11-level integrals.
* power_tail, a = 1, b = 0.99999999: the upper tail decays like y^-3/2 up to
  y ~ 1e8 before the factor exp(-(a - b) y) takes over. 66 of the 221 cdf
  inputs (upper tail, y from about 90 to 1e5) read rows beyond 7, up to 11
  levels. The quantile of 0.99 is near y = 6200, and the upper bracket search
  steps there by 100 (no tail bound can skip these steps when a - b = 1e-8):
  25 of the 50 steps up to y = 5000 are deep.

The lockstep part builds 100 short-lived objects of offset_peak, each running
y = 0, 10, 25, 35 (11, 9, 10 and 9 levels) on every thread at once. A build in
which each object extended its own tables on demand failed this file in five
of six runs: a segmentation fault, or a few elements differing from one thread.

Every loop runs on a forced team, and every call must have run on it: left to
the cost model, a loaded machine keeps these short calls on one thread (only 2
of the 100 lockstep calls got a team of two in one such run), and the test
would compare one thread with one thread.

Candidates that stay within the built-in rows for the same inputs (so are not
used here): a = 0.05, b = 0.049; a = 50, b = 0; a = 1, b = 0.999; a = 0.01,
b = 0; a = 1000, b = 0; and, for the ppf inputs, a = 1, b = 0.999999. The
scale does not change the work (the integrals are in y = (x - loc) / scale);
a small one is used anyway.
"""

import os
import runpy
import subprocess
import sys

import numpy as np
import pytest

from _helpers import REPORT_LINE

# Runs in fresh interpreters and, through runpy, in this one. Each case gets a
# new object twice over: the first object of a process builds the shared
# integrator tables, the later ones reuse them.
STRESS_SCRIPT = '''
import ctypes
import sys

import numpy as np

import nig

# Test-only C functions of the module: force the team of every loop, read the
# team that this thread's last loop ran on.
_LIB = ctypes.CDLL(nig.__file__)
_LIB.nig_testing_force_team.argtypes = [ctypes.c_int]

CASES = {
    "offset_peak": (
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


# Deep points of offset_peak, repeated so that every thread of a team of 1, 2
# or 4 gets the same sequence and reaches the deep rows at the same moment;
# 64 of them, so that a call is worth a team even when earlier regions of the
# process waited for their workers.
LOCKSTEP_Y = np.tile([0.0, 10.0, 25.0, 35.0], 16)
LOCKSTEP_OBJECTS = 100


def compute(team):
    """The results of every call with each loop forced onto `team` threads,
    and the team that each call ran on."""
    out, teams = {}, []

    def call(method, arg):
        result = method(arg)
        teams.append(_LIB.nig_testing_last_team())
        return result

    _LIB.nig_testing_force_team(team)
    try:
        for rep in range(2):
            for name, (params, y, q) in CASES.items():
                dist = nig.NIG(**params)
                x = params["loc"] + params["scale"] * y
                out[f"{name}-cdf-{rep}"] = call(dist.cdf, x)
                out[f"{name}-ppf-{rep}"] = call(dist.ppf, q)
                del dist
        params = CASES["offset_peak"][0]
        x = params["loc"] + params["scale"] * LOCKSTEP_Y
        out["lockstep-cdf"] = np.array([call(nig.NIG(**params).cdf, x) for _ in range(LOCKSTEP_OBJECTS)])
    finally:
        _LIB.nig_testing_force_team(0)
    return out, np.array(teams)


if __name__ == "__main__":
    results, teams = compute(int(sys.argv[2]))
    np.savez(sys.argv[1], teams=teams, **results)
'''


@pytest.fixture(scope="module")
def stress_script(tmp_path_factory):
    path = tmp_path_factory.mktemp("stress") / "stress_child.py"
    path.write_text(STRESS_SCRIPT)
    return path


def run_child(script, out_path, threads, team):
    """Runs the stress computation in a fresh interpreter with OMP_NUM_THREADS
    set to `threads` (None: the runtime's default) and every loop forced onto
    `team` threads. Returns the results and the thread counts that the objects
    reported, after checking that every call ran on that team."""
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if threads is not None:
        env["OMP_NUM_THREADS"] = str(threads)
    proc = subprocess.run(
        [sys.executable, str(script), str(out_path), str(team)],
        env=env,
        capture_output=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    reported = [int(m.group(2)) for m in REPORT_LINE.finditer(proc.stdout.decode())]
    with np.load(out_path) as data:
        results = {k: data[k] for k in data.files if k != "teams"}
        assert_ran_on(data["teams"], team)
    return results, reported


def assert_ran_on(teams, team):
    assert teams.size > 100 and (teams == team).all(), f"teams that ran: {np.unique(teams)}"


def assert_same_bits(results, expected):
    assert results.keys() == expected.keys()
    for key, value in expected.items():
        got = results[key]
        assert got.dtype == value.dtype and got.shape == value.shape, key
        differ = np.flatnonzero(got.view(np.uint64) != value.view(np.uint64))
        assert differ.size == 0, f"{key}: {differ.size} elements differ, first at {differ[:5]}"


@pytest.fixture(scope="module")
def one_thread(stress_script):
    results, reported = run_child(stress_script, stress_script.with_name("one.npz"), 1, team=1)
    assert len(reported) > 100 and set(reported) == {1}
    # The comparison means something only if the results are real numbers.
    for key, value in results.items():
        assert np.isfinite(value).all(), key
    return results


@pytest.mark.slow
@pytest.mark.parametrize(("threads", "team"), [(None, 2), (4, 4)], ids=["default-threads", "four-threads"])
def test_fresh_process_on_many_threads_matches_one_thread(stress_script, one_thread, threads, team):
    results, reported = run_child(stress_script, stress_script.with_name(f"{threads}.npz"), threads, team)
    assert len(reported) > 100 and len(set(reported)) == 1
    if threads is not None:
        assert reported[0] == threads
    elif (os.cpu_count() or 1) > 1:
        assert reported[0] > 1
    assert_same_bits(results, one_thread)


def test_this_process_matches_one_thread(stress_script, one_thread, capfd):
    compute = runpy.run_path(str(stress_script), run_name="stress")["compute"]
    results, teams = compute(2)
    assert_ran_on(teams, 2)
    assert_same_bits(results, one_thread)
    capfd.readouterr()


def test_fresh_objects_agree_with_each_other(one_thread):
    # The first object of the process (rep 0) built the shared tables; the
    # later ones found them built.
    for key in [k for k in one_thread if k.endswith("-0")]:
        assert_same_bits({key: one_thread[key[:-2] + "-1"]}, {key: one_thread[key]})
    lockstep = one_thread["lockstep-cdf"]
    assert (lockstep.view(np.uint64) == lockstep[0].view(np.uint64)).all()
