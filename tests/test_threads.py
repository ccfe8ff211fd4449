"""Other Python threads during a call: a call gives up the interpreter lock for
its loop, so they keep running; the map's table is built once however many
threads make the first call; the report line goes out whole; and a process
exits cleanly while a daemon thread is inside a call."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import nig
from _helpers import REPORT_LINE, TIMEOUT


def test_other_threads_run_during_a_long_call(capfd):
    """A thread that ticks every millisecond keeps ticking through a call of
    about 0.6 s (it stopped for the whole call while the lock was held)."""
    dist = nig.NIG()
    dist.cdf(np.linspace(-5.0, 5.0, 2000))  # warm-up: the timed call below sets the size
    start = time.perf_counter()
    dist.cdf(np.linspace(-5.0, 5.0, 2000))
    n = int(2000 * 0.6 / (time.perf_counter() - start))  # about 0.6 s at this rate
    x = np.linspace(-5.0, 5.0, max(n, 2000))
    ticks = []
    running = threading.Event()
    done = threading.Event()

    def ticker():
        running.set()
        while not done.is_set():
            time.sleep(0.001)
            ticks.append(time.perf_counter())

    thread = threading.Thread(target=ticker)
    thread.start()
    running.wait()
    time.sleep(0.02)
    start = time.perf_counter()
    dist.cdf(x)
    end = time.perf_counter()
    done.set()
    thread.join()
    during = np.array([start] + [t for t in ticks if start < t < end] + [end])
    longest_stall = np.diff(during).max()
    # Long against the ticker's period and the allowed stall, whatever the machine's load.
    assert end - start > 0.2
    assert longest_stall < 0.1, f"ticker stalled {longest_stall * 1e3:.0f} ms in a {end - start:.2f} s call"
    capfd.readouterr()


WAITING_CALLER_CHILD = textwrap.dedent(
    """
    import ctypes, json, threading, time
    import numpy as np
    import nig
    force_team = ctypes.CDLL(nig.__file__).nig_testing_force_team
    dist = nig.NIG()
    # The calling thread's block (the first half) is done at once, the worker's takes a while.
    x = np.concatenate([np.full(60_000, np.inf), np.linspace(-5.0, 5.0, 60_000)])
    dist.cdf(x[::50])
    def cpu_time_of_call(team):
        force_team(team)
        out = []
        def call():
            start = time.process_time()
            dist.cdf(x)
            out.append(time.process_time() - start)
        thread = threading.Thread(target=call)
        thread.start()
        thread.join()
        return out[0]
    print(json.dumps({"alone": cpu_time_of_call(1), "team": cpu_time_of_call(2)}))
    """
)


def test_caller_off_the_main_thread_sleeps_while_its_team_works():
    """A call from a thread other than the main one (a thread pool, dask's
    threaded scheduler) handles no signals; once its own block is done it
    sleeps until the team's other thread is done. It spun instead, burning a
    second core for the rest of the call: on an idle machine CPU time 1.95
    times the wall time. Measured in a child where nothing else runs, as the
    process's CPU time over the call on a team of two against the same call
    on one thread, which a busy machine does not skew as it does the wall
    time: about 2 while the caller spins, 1 when it sleeps."""
    done = subprocess.run(
        [sys.executable, "-c", WAITING_CALLER_CHILD], capture_output=True, text=True, timeout=TIMEOUT
    )
    assert done.returncode == 0, done.stderr
    cpu = json.loads(done.stdout.splitlines()[-1])
    assert cpu["alone"] > 0.05, "the call was too short to tell"
    assert cpu["team"] / cpu["alone"] <= 1.4, (
        f"CPU {cpu['team']:.2f} s on two threads, {cpu['alone']:.2f} s on one"
    )


@pytest.mark.parametrize("spline_points", [3000, 0], ids=["table", "failing-build"])
def test_concurrent_first_map_calls(spline_points, team, capfd):
    """Four threads make the first map call of one object at once: each gets
    what a fresh object gives, or the error of a failing build, which leaves
    the object without table (the next call fails again)."""
    team.force(2)
    shared = nig.NIG(spline_points=spline_points)
    # Long element loops: were the table built twice, the second build would
    # replace a table that another thread's loop is reading (it crashed here).
    z = np.linspace(-6.0, 6.0, 1_000_001)
    barrier = threading.Barrier(4)
    results = [None] * 4

    def first_call(k):
        barrier.wait()
        try:
            results[k] = shared.nig_values_from_normal_values(z)
        except Exception as exc:  # noqa: BLE001 - compared below
            results[k] = exc

    threads = [threading.Thread(target=first_call, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread hung"

    if spline_points == 0:
        for got in results:
            assert isinstance(got, RuntimeError)
            assert str(got) == "At least two data points are required for spline interpolation"
        with pytest.raises(RuntimeError, match="^At least two data points"):
            shared.nig_values_from_normal_values(z)
        return
    expected = nig.NIG(spline_points=spline_points).nig_values_from_normal_values(z)
    for got in results:
        assert isinstance(got, np.ndarray)
        np.testing.assert_array_equal(got, expected)
    capfd.readouterr()


REPORTING_CHILD = textwrap.dedent(
    """
    import nig
    for _ in range(2000):
        nig.NIG()
    """
)


def test_report_lines_of_processes_sharing_a_pipe_never_interleave():
    """Three processes construct 2,000 objects each, all writing their report
    lines into one pipe with unbuffered output (python -u, as under many
    process managers): every line arrives whole."""
    read_end, write_end = os.pipe()
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    try:
        children = [
            subprocess.Popen([sys.executable, "-c", REPORTING_CHILD], stdout=write_end, env=env)
            for _ in range(3)
        ]
    finally:
        os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        output = pipe.read().decode()
    for child in children:
        assert child.wait(TIMEOUT) == 0
    lines = output.splitlines(keepends=True)
    garbled = [line for line in lines if not REPORT_LINE.fullmatch(line)]
    assert len(lines) == 6000 and not garbled, garbled[:5]


OWN_READER_CHILD = textwrap.dedent(
    """
    import os, threading, time
    import nig
    read_end, write_end = os.pipe()
    chunks = []
    def read():
        time.sleep(0.5)  # meanwhile the lines fill the pipe
        while data := os.read(read_end, 65536):
            chunks.append(data)
    reader = threading.Thread(target=read)
    reader.start()
    saved = os.dup(1)
    os.dup2(write_end, 1)
    for _ in range(5000):
        nig.NIG()
    os.dup2(saved, 1)
    os.close(write_end)
    reader.join()
    print(b"".join(chunks).decode().count("Threads."))
    """
)


def test_report_line_into_a_pipe_that_a_thread_of_the_same_process_reads():
    """File descriptor 1 is a pipe that a Python thread of the same process
    drains (as output-capturing tools do). The lines fill the pipe before the
    thread starts reading, and the writer waits for that thread without
    holding the interpreter lock, which the thread needs."""
    done = subprocess.run(
        [sys.executable, "-c", OWN_READER_CHILD], capture_output=True, text=True, timeout=TIMEOUT
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["5000"]


DAEMON_CHILD = textwrap.dedent(
    """
    import threading, time
    import numpy as np
    import nig
    x = np.linspace(-5.0, 5.0, 400_000)
    started = threading.Barrier(3)
    def long_cdf():
        started.wait()
        nig.NIG().cdf(x)
    def first_map():
        started.wait()
        nig.NIG(spline_points=30_000).nig_values_from_normal_values(x)
    for target in (long_cdf, first_map):
        threading.Thread(target=target, daemon=True).start()
    started.wait()
    time.sleep(0.2)
    """
)


def test_process_exits_while_daemon_threads_are_in_calls():
    """The interpreter does not wait for daemon threads: the process exits
    while they are inside a long cdf and a table build. Their loops stop and
    they never take the interpreter lock back; the exit is clean and quick."""
    start = time.monotonic()
    done = subprocess.run(
        [sys.executable, "-c", DAEMON_CHILD], capture_output=True, text=True, timeout=TIMEOUT
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert time.monotonic() - start < 0.5 * TIMEOUT
