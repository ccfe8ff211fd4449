"""nig on the chunks of a large array with dask, one NIG object built inside
each task (the object cannot be pickled, and building it is cheap): the result
is the direct call's, element for element, on dask's threaded scheduler and on
a distributed cluster of two worker processes; Ctrl-C stops a threaded compute
and the process exits."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import nig

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

PARAMS = (1.0, 0.9, 0.5, 2.0)

CASES = [
    ("pdf", 1_000_000, 150_000),
    ("cdf", 20_000, 3_000),
    ("ppf", 1_000, 150),
    ("nig_values_from_normal_values", 1_000_000, 150_000),
]


def task(method):
    """The function that each task runs. A closure: pickle refuses it, so dask
    sends it by value (cloudpickle), and the worker processes need not import
    this test module, which they could not from outside the source tree."""

    def in_task(block):
        return getattr(nig.NIG(*PARAMS), method)(block)

    return in_task


def inputs(method, n):
    rng = np.random.default_rng(7)
    if method == "ppf":
        return rng.uniform(0.0, 1.0, n)
    if method == "nig_values_from_normal_values":
        return rng.standard_normal(n)
    return rng.normal(1.0, 6.0, n)


def lazy_and_direct(method, n, chunk):
    x = inputs(method, n)
    lazy = da.from_array(x, chunks=chunk).map_blocks(task(method), dtype=np.float64)
    assert lazy.numblocks[0] > 1
    return lazy, getattr(nig.NIG(*PARAMS), method)(x)


@pytest.fixture(scope="module")
def cluster_client():
    # Starting the workers sets OMP_NUM_THREADS=1, MALLOC_TRIM_THRESHOLD_ and
    # more in this process's environment, which every later test's child
    # processes would inherit: put it back afterwards.
    saved = dict(os.environ)
    try:
        # The scheduler's HTTP server on a free port: on its default, 8787, it
        # warns (an error here) whenever another cluster on the machine has it.
        with (
            distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, dashboard_address="127.0.0.1:0"
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            yield client
    finally:
        os.environ.clear()
        os.environ.update(saved)


@pytest.mark.parametrize(("method", "n", "chunk"), CASES)
def test_threaded_scheduler_equals_direct_call(method, n, chunk):
    lazy, direct = lazy_and_direct(method, n, chunk)
    # dask's default for arrays: a pool of threads, so the calls come from threads
    # other than the one that imported nig
    result = lazy.compute(scheduler="threads")
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, direct)


@pytest.mark.parametrize(("method", "n", "chunk"), CASES)
@pytest.mark.slow
def test_local_cluster_equals_direct_call(cluster_client, method, n, chunk):
    lazy, direct = lazy_and_direct(method, n, chunk)
    # A worker that cannot run a task leaves the future pending: the timeout makes that a failure.
    result = cluster_client.compute(lazy).result(timeout=300)
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, direct)
    # Both worker processes are still up.
    assert len(cluster_client.scheduler_info()["workers"]) == 2


# The threaded scheduler runs the chunks on pool threads while the main thread
# waits for them; SIGINT arrives while chunks are running (the whole compute
# takes seconds at a couple of microseconds a cdf element, each chunk 0.4 s).
SIGINT_CHILD = textwrap.dedent(
    """
    import json, signal, sys, time
    import numpy as np
    import dask.array as da
    import nig
    signal.signal(signal.SIGINT, signal.default_int_handler)
    x = da.from_array(np.linspace(-5.0, 5.0, 16 * 200_000), chunks=200_000)
    lazy = x.map_blocks(lambda block: nig.NIG(1.5, 0.5).cdf(block), dtype=np.float64)
    print("START", flush=True)
    try:
        lazy.compute(scheduler="threads")
        out = {"interrupted": False}
    except KeyboardInterrupt:
        out = {"interrupted": True, "caught": time.monotonic()}
    print("RESULT " + json.dumps(out), flush=True)
    """
)


@pytest.mark.parametrize("delay", [0.3, 0.6])
def test_sigint_stops_threaded_compute_and_the_process_exits(delay):
    """KeyboardInterrupt reaches the main thread at once; the chunks that are
    running end on their pool threads, and the interpreter exits with them
    (it used to hang at exit now and then, joining a pool thread)."""
    with subprocess.Popen([sys.executable, "-c", SIGINT_CHILD], stdout=subprocess.PIPE, text=True) as proc:
        try:
            lines = iter(proc.stdout.readline, "")
            assert next(line for line in lines if not line.startswith("NIG is using")) == "START\n"
            time.sleep(delay)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            result = next(line for line in lines if line.startswith("RESULT "))
            out = json.loads(result.removeprefix("RESULT "))
            # Now and then the interpreter ends itself with SIGINT at exit, as after an
            # unhandled KeyboardInterrupt, though the script caught it; the same happens
            # with chunks that only sleep, without nig.
            assert proc.wait(timeout=120) in (0, -signal.SIGINT)
        finally:
            proc.kill()
    assert out["interrupted"]
    assert out["caught"] - sent < 1.0
