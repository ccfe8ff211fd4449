"""The module in child processes and under several Python threads.

The parent runs parallel loops first, so the OpenMP runtime already has its
worker threads when a child is forked: a runtime that does not handle fork
would hang the child on its next parallel loop. Every child is waited for with
a timeout, so a hang fails the test instead of stopping the run.

Calls give up the interpreter lock for their loops: other Python threads run
meanwhile, and threads calling at once get the results of calls made one
after another.
"""

import json
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import warnings

import numpy as np
import pytest

import nig
from _helpers import TIMEOUT

PARAMS = [(1.5, 0.5, 0.0, 1.0, 40), (0.7, -0.3, 2.0, 0.5, 30), (8.0, 2.0, -1.0, 3.0, 20)]
# Large enough for a team on an idle machine: milliseconds of work per call.
X = np.linspace(-6.0, 6.0, 1001)
Q = np.concatenate([[1e-6, 0.999], np.linspace(0.01, 0.99, 48)])


def compute(params):
    """All four methods on one new object."""
    obj = nig.NIG(*params)
    return [obj.pdf(X), obj.cdf(X), obj.ppf(Q), obj.nig_values_from_normal_values(X)]


@pytest.fixture(scope="module")
def serial():
    return [compute(p) for p in PARAMS]


def assert_same(got, expected):
    for g, e in zip(got, expected, strict=True):
        np.testing.assert_array_equal(g, e)


# The child's body is run through exec, so it needs nothing from this module:
# under --import-mode=importlib a spawned child could not import it. Last, it
# forces a team of two on one more loop and reports the team that ran.
CHILD = textwrap.dedent(
    """
    import ctypes
    import numpy as np
    import nig
    out = []
    for params in PARAMS:
        obj = nig.NIG(*params)
        out.append([obj.pdf(X), obj.cdf(X), obj.ppf(Q), obj.nig_values_from_normal_values(X)])
    lib = ctypes.CDLL(nig.__file__)
    lib.nig_testing_force_team(2)
    obj.cdf(X)
    queue.put((out, lib.nig_testing_last_team()))
    """
)


def openmp_runtime():
    """The OpenMP runtime that the module is linked against: libgomp (GCC's) or libomp (LLVM's)."""
    if shutil.which("ldd") is None:
        pytest.skip("reads the module's libraries with ldd")
    libraries = subprocess.run(["ldd", nig.__file__], capture_output=True, text=True, check=True).stdout
    # auditwheel renames a bundled runtime, e.g. libgomp-f9a9ad78.so.1.0.0
    found = re.findall(r"\b(libgomp|libomp|libiomp5)(?:-[0-9a-f]+)?\.so", libraries)
    assert len(set(found)) == 1, libraries
    return found[0]


@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_child_process_after_parallel_loops(method, serial, capfd):
    """Under libgomp a forked child runs its loops on one thread (its runtime
    would hang); LLVM's runtime starts its threads again in the child, and a
    child that was not forked starts with a runtime of its own."""
    nig.NIG().cdf(np.linspace(-3.0, 3.0, 2000))  # the parent's runtime has its threads now
    ctx = multiprocessing.get_context(method)
    queue = ctx.Queue()
    proc = ctx.Process(target=exec, args=(CHILD, {"PARAMS": PARAMS, "X": X, "Q": Q, "queue": queue}))
    with warnings.catch_warnings():
        # Python warns that forking a process with threads may deadlock the child:
        # that is exactly what this test checks.
        warnings.filterwarnings("ignore", message=".*fork.*", category=DeprecationWarning)
        proc.start()
    try:
        got = queue.get(timeout=TIMEOUT)
    except Exception:  # noqa: BLE001 - no answer from the child, reported below
        got = None
    proc.join(TIMEOUT if got is not None else 5.0)
    if proc.is_alive():
        proc.kill()
        proc.join()
        pytest.fail(f"child started with {method!r} hung after the parent ran parallel loops")
    assert got is not None, f"child started with {method!r} ended with exit code {proc.exitcode}"
    assert proc.exitcode == 0
    results, child_team = got
    for g, e in zip(results, serial, strict=True):
        assert_same(g, e)
    assert child_team == (1 if method == "fork" and openmp_runtime() == "libgomp" else 2)
    capfd.readouterr()


# Forks while another thread builds the table of the object that the child then maps with. The
# child sends its map through a pipe; the parent gives it FORK_TIMEOUT (the build takes about a
# second), then times the child's exit.
FORK_TIMEOUT = 20.0
FORK_DURING_BUILD = textwrap.dedent(
    """
    import json, os, select, sys, threading, time
    import numpy as np
    import nig
    TIMEOUT = float(sys.argv[1])
    dist = nig.NIG(spline_points=500_000)
    z = np.linspace(-6.0, 6.0, 101)
    built = []
    builder = threading.Thread(target=lambda: built.append(dist.nig_values_from_normal_values(z)))
    builder.start()
    time.sleep(0.05)
    out = {"building": builder.is_alive()}
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write_end, dist.nig_values_from_normal_values(z).tobytes())
        sys.exit(0)
    os.close(write_end)
    out["answered"] = bool(select.select([read_end], [], [], TIMEOUT)[0])
    if not out["answered"]:
        os.kill(pid, 9)
    answer = os.read(read_end, 65536) if out["answered"] else b""
    answered_at = time.monotonic()
    _, status = os.waitpid(pid, 0)
    out["exit seconds"], out["status"] = time.monotonic() - answered_at, status
    builder.join()
    out["same as the parent's"] = answer == built[0].tobytes()
    print(json.dumps(out))
    """
)


def test_child_forked_during_a_table_build_builds_its_own():
    """A child forked while another thread of the parent builds an object's
    table has the build's state without its thread: its map call on that
    object waited forever for it. The child builds the table itself (on one
    thread under libgomp), gets the parent's values, and exits at once (the
    parent's thread, counted as running without the interpreter lock, held
    the child's exit for 2 s)."""
    done = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", FORK_DURING_BUILD, str(FORK_TIMEOUT)],
        capture_output=True,
        text=True,
        timeout=3 * FORK_TIMEOUT,
    )
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["building"], "the build was over before the fork: inconclusive"
    assert out["answered"], "the child's map call hung"
    assert out["status"] == 0 and out["same as the parent's"]
    assert out["exit seconds"] < 1.0


def run_in_threads(work, n):
    """work(k) for k < n, each on its own thread; fails if one hangs or raises."""
    errors = []

    def run(k):
        try:
            work(k)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread hung"
    assert errors == []


def test_threads_with_own_objects_match_serial(serial, team):
    team.force(2)
    results = [None] * len(PARAMS) * 3
    teams = [None] * len(results)

    def work(k):
        obj = nig.NIG(*PARAMS[k % len(PARAMS)])
        results[k], teams[k] = [], []
        calls = [(obj.pdf, X), (obj.cdf, X), (obj.ppf, Q), (obj.nig_values_from_normal_values, X)]
        for method, arg in calls:
            results[k].append(method(arg))
            teams[k].append(team.last())

    run_in_threads(work, len(results))
    assert all(t == [2, 2, 2, 2] for t in teams), teams
    for k, got in enumerate(results):
        assert_same(got, serial[k % len(PARAMS)])


def test_threads_sharing_one_object_match_serial(serial, team):
    """Six threads on one object; the first map call of any of them builds the
    shared table, the others must see it complete."""
    team.force(2)
    shared = nig.NIG(*PARAMS[0])
    barrier = threading.Barrier(6)
    results, teams = [None] * 6, [None] * 6

    def work(k):
        barrier.wait()
        order = [(shared.nig_values_from_normal_values, X), (shared.pdf, X), (shared.cdf, X)]
        results[k], teams[k] = {}, []
        for f, arg in order[k % 3 :] + order[: k % 3] + [(shared.ppf, Q)]:
            results[k][f.__name__] = f(arg)
            teams[k].append(team.last())

    run_in_threads(work, 6)
    assert all(t == [2, 2, 2, 2] for t in teams), teams
    pdf, cdf, ppf, mapped = serial[0]
    for got in results:
        assert_same(
            [got["pdf"], got["cdf"], got["ppf"], got["nig_values_from_normal_values"]],
            [pdf, cdf, ppf, mapped],
        )


SMALL_CALLS_SCRIPT = textwrap.dedent(
    """
    import os
    import numpy as np
    import nig
    def threads():
        return len(os.listdir("/proc/self/task"))
    before = threads()
    dist = nig.NIG()
    for n in (1, 100, 1000):
        dist.pdf(np.linspace(-3.0, 3.0, n))
    dist.cdf(np.array([0.5]))
    dist.ppf(np.array([0.5]))
    small = threads()
    dist.cdf(np.linspace(-3.0, 3.0, 2000))
    print(before, small, threads())
    """
)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads in /proc")
def test_small_calls_start_no_worker_threads():
    """Calls worth less than two threads run on the calling thread: a fresh
    process that makes only such calls never starts OpenMP's workers."""
    done = subprocess.run(
        [sys.executable, "-c", SMALL_CALLS_SCRIPT],
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
        check=True,
    )
    before, small, large = map(int, done.stdout.splitlines()[-1].split())
    assert small == before
    assert large > before


LIMITED_SCRIPT = textwrap.dedent(
    """
    import os
    import numpy as np
    from threadpoolctl import threadpool_limits
    import nig
    before = len(os.listdir("/proc/self/task"))
    with threadpool_limits(limits=1, user_api="openmp"):
        dist = nig.NIG()
        dist.cdf(np.linspace(-3.0, 3.0, 2000))
    print(before, len(os.listdir("/proc/self/task")))
    """
)


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads in /proc")
def test_threadpoolctl_limits_the_team():
    """threadpool_limits(1) sets the OpenMP runtime's default team of the
    calling thread, which every call reads: no worker thread starts."""
    pytest.importorskip("threadpoolctl")
    done = subprocess.run(
        [sys.executable, "-c", LIMITED_SCRIPT], capture_output=True, text=True, timeout=TIMEOUT, check=True
    )
    assert "and 1 Threads." in done.stdout
    before, after = map(int, done.stdout.splitlines()[-1].split())
    assert after == before
