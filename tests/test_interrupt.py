"""Signals during long calls: the calling thread runs the Python signal
handlers every few milliseconds while the loop runs; a handler that raises
(KeyboardInterrupt for SIGINT) stops the call with its exception. The input
is untouched and the object answers as before, its table either built in
full or not at all.

The calls below take a good part of a second or more even on two threads;
each is stopped 50 ms in and must end in less than half the time of the whole
call, so that an interrupt that only took effect at the end would show.
"""

import json
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import nig
from _helpers import TIMEOUT, Alarm, raise_alarm

MAX_SECONDS_TO_STOP = 1.0
# A table build, from start to end: how long a signal may wait for its handler, and another thread
# for the interpreter lock.
MAX_SECONDS_TO_ANSWER = 0.1
MAX_THREAD_STALL = 0.05


# (method, constructor arguments, input)
LONG_CALLS = {
    "cdf": ("cdf", {}, np.linspace(-5.0, 5.0, 800_000)),
    "ppf": ("ppf", {}, np.linspace(0.001, 0.999, 100_000)),
    "table": ("nig_values_from_normal_values", {"spline_points": 1_000_000}, np.linspace(-6.0, 6.0, 101)),
}
SLICE = 20  # cdf and ppf: the whole call takes about SLICE times a call on every SLICE-th element


@pytest.mark.parametrize("case", LONG_CALLS)
def test_raising_handler_stops_a_long_call(case, capfd, alarm):
    method, kwargs, x = LONG_CALLS[case]
    dist = nig.NIG(**kwargs)
    call = getattr(dist, method)
    x_before = x.copy()
    start = time.perf_counter()
    with pytest.raises(Alarm), alarm(0.05, raise_alarm):
        call(x)
    stopped_after = time.perf_counter() - start
    np.testing.assert_array_equal(x, x_before)

    # The object answers like a new one; the map builds its whole table now.
    start = time.perf_counter()
    after = call(x[::SLICE])
    whole_call = (time.perf_counter() - start) * (SLICE if case != "table" else 1)
    np.testing.assert_array_equal(after, getattr(nig.NIG(**kwargs), method)(x[::SLICE]))
    # Stopped, not run to its end and raised afterwards.
    assert stopped_after < 0.05 + MAX_SECONDS_TO_STOP
    assert stopped_after < 0.5 * whole_call
    capfd.readouterr()


def test_handler_that_returns_leaves_the_result_alone(capfd, alarm):
    dist = nig.NIG()
    x = np.linspace(-5.0, 5.0, 50_000)
    calls = []
    with alarm(0.02, lambda signum, frame: calls.append(signum)):
        during = dist.cdf(x)
    assert calls == [signal.SIGALRM]
    np.testing.assert_array_equal(during, dist.cdf(x))
    capfd.readouterr()


# Ctrl-C itself: SIGINT from another process into a 1.5-million-element cdf.
SIGINT_CHILD = textwrap.dedent(
    """
    import json, signal, time
    import numpy as np
    import nig
    # A child started in the background may inherit SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    dist = nig.NIG()
    x = np.linspace(-5.0, 5.0, 1_500_000)
    x_before = x.copy()
    probe = np.linspace(-3.0, 3.0, 7)
    probe_before = dist.cdf(probe)
    print("START", flush=True)
    try:
        dist.cdf(x)
        out = {"interrupted": False}
    except KeyboardInterrupt:
        out = {"interrupted": True, "caught": time.monotonic()}
    out["input_unchanged"] = bool(np.array_equal(x, x_before))
    out["same_after"] = bool(np.array_equal(dist.cdf(probe), probe_before))
    print("RESULT " + json.dumps(out), flush=True)
    """
)


def test_sigint_raises_keyboard_interrupt_in_a_long_cdf():
    with subprocess.Popen([sys.executable, "-c", SIGINT_CHILD], stdout=subprocess.PIPE, text=True) as proc:
        try:
            assert proc.stdout.readline().strip().endswith("Threads.")  # the report line
            assert proc.stdout.readline().strip() == "START"
            time.sleep(0.3)
            sent = time.monotonic()  # CLOCK_MONOTONIC, the same clock as the child's
            proc.send_signal(signal.SIGINT)
            out = json.loads(proc.stdout.readline().removeprefix("RESULT "))
            assert proc.wait(timeout=TIMEOUT) == 0
        finally:
            proc.kill()
    assert out["interrupted"]
    assert out["caught"] - sent < MAX_SECONDS_TO_STOP
    assert out["input_unchanged"] and out["same_after"]


def test_wait_for_another_threads_table_build_is_interrupted(capfd, alarm):
    """The main thread makes its first map call while another thread builds
    the same object's table: it waits without the interpreter lock and still
    handles signals; the build goes on, and the table it leaves is whole."""
    dist = nig.NIG(spline_points=1_000_000)
    z = np.linspace(-6.0, 6.0, 101)
    builder_result = []
    builder = threading.Thread(target=lambda: builder_result.append(dist.nig_values_from_normal_values(z)))
    builder.start()
    time.sleep(0.1)  # the builder is inside its node loop now
    start = time.perf_counter()
    with pytest.raises(Alarm), alarm(0.05, raise_alarm):
        dist.nig_values_from_normal_values(z)
    stopped_after = time.perf_counter() - start
    build_still_running = builder.is_alive()
    builder.join(TIMEOUT)
    assert stopped_after < 0.05 + MAX_SECONDS_TO_STOP
    assert build_still_running, "the build ended before the wait was interrupted: inconclusive"
    expected = nig.NIG(spline_points=1_000_000).nig_values_from_normal_values(z)
    np.testing.assert_array_equal(builder_result[0], expected)
    np.testing.assert_array_equal(dist.nig_values_from_normal_values(z), expected)
    capfd.readouterr()


def test_call_on_another_thread_runs_to_its_end(capfd, alarm):
    """A signal handler that raises interrupts the main thread at once while
    another thread is in a long call; that call, which runs no handlers, ends
    with all its elements."""
    dist = nig.NIG()
    x = np.linspace(-5.0, 5.0, 200_000)
    result = []
    worker = threading.Thread(target=lambda: result.append(dist.cdf(x)))
    start = time.perf_counter()
    worker.start()
    with pytest.raises(Alarm), alarm(0.05, raise_alarm):
        while worker.is_alive():
            time.sleep(0.001)
    interrupted_after = time.perf_counter() - start
    call_still_running = worker.is_alive()
    worker.join(TIMEOUT)
    assert interrupted_after < 0.05 + MAX_SECONDS_TO_STOP
    assert call_still_running, "the call ended before the handler ran: inconclusive"
    np.testing.assert_array_equal(result[0][::SLICE], dist.cdf(x[::SLICE]))
    capfd.readouterr()


def test_map_call_from_a_handler_during_the_same_tables_build(capfd, alarm):
    """A handler that calls the map of the object whose table this thread is
    building could only wait for itself: that call fails, its error stops the
    build, and the next call builds the table whole."""
    dist = nig.NIG(spline_points=1_000_000)
    z = np.linspace(-6.0, 6.0, 101)

    def call_map(signum, frame):
        dist.nig_values_from_normal_values(z)

    message = "^the table of nig_values_from_normal_values is being built on this thread$"
    with pytest.raises(RuntimeError, match=message), alarm(0.05, call_map):
        dist.nig_values_from_normal_values(z)
    np.testing.assert_array_equal(
        dist.nig_values_from_normal_values(z),
        nig.NIG(spline_points=1_000_000).nig_values_from_normal_values(z),
    )
    capfd.readouterr()


# A table build in a child, while the parent sends it SIGUSR1 every few milliseconds: the handler
# records when it runs, a thread when it ticks.
SIGNALLED_BUILD_CHILD = textwrap.dedent(
    """
    import json, signal, sys, threading, time
    import numpy as np
    import nig
    handled = []
    signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(time.monotonic()))
    ticks = []
    done = threading.Event()
    def tick():
        while not done.is_set():
            time.sleep(0.001)
            ticks.append(time.monotonic())
    ticker = threading.Thread(target=tick)
    ticker.start()
    dist = nig.NIG(spline_points=int(sys.argv[1]))
    print("READY", flush=True)
    sys.stdin.readline()  # the parent is sending signals now
    time.sleep(0.05)
    start = time.monotonic()
    dist.nig_values_from_normal_values(np.zeros(3))
    end = time.monotonic()
    done.set()
    ticker.join()
    def longest_gap(times):
        inside = [start] + [t for t in times if start < t < end] + [end]
        gaps = [b - a for a, b in zip(inside, inside[1:])]
        longest = max(range(len(gaps)), key=gaps.__getitem__)
        return gaps[longest], inside[longest] - start
    print("RESULT " + json.dumps({"build": end - start, "handler": longest_gap(handled),
                                  "ticker": longest_gap(ticks)}), flush=True)
    sys.stdin.readline()  # the parent has stopped sending
    """
)
SIGNAL_PERIOD = 0.005


@pytest.mark.parametrize(
    "spline_points", [2_000_000, pytest.param(8_000_000, marks=pytest.mark.slow)], ids=["2e6", "8e6"]
)
def test_table_build_answers_signals_and_lets_threads_run_to_its_end(spline_points):
    """From its first to its last moment, a table build runs the signal
    handlers every few milliseconds (so that Ctrl-C would stop it within
    MAX_SECONDS_TO_ANSWER) and lets other threads run. After the node loop,
    the spline's solve (80-120 ns a node) ran with the interpreter lock held
    and without signal checks: handler and ticker waited 0.28 s at the end of
    a 2 10^6-node build and 0.55 s at 8 10^6 (now about 20 ms at most)."""
    with subprocess.Popen(
        [sys.executable, "-c", SIGNALLED_BUILD_CHILD, str(spline_points)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    ) as proc:
        sending = threading.Event()
        sending.set()

        def send():
            while sending.is_set():
                proc.send_signal(signal.SIGUSR1)
                time.sleep(SIGNAL_PERIOD)

        sender = threading.Thread(target=send)
        try:
            assert proc.stdout.readline().strip().endswith("Threads.")  # the report line
            assert proc.stdout.readline().strip() == "READY"
            sender.start()
            proc.stdin.write("go\n")
            proc.stdin.flush()
            out = json.loads(proc.stdout.readline().removeprefix("RESULT "))
        finally:
            sending.clear()
            if sender.is_alive():
                sender.join()
        proc.stdin.write("done\n")
        proc.stdin.flush()
        assert proc.wait(timeout=60) == 0
    (handler_gap, handler_at), (ticker_gap, ticker_at) = out["handler"], out["ticker"]
    where = f"in a {out['build']:.2f} s build"
    assert handler_gap < MAX_SECONDS_TO_ANSWER, (
        f"no handler for {handler_gap:.3f} s from {handler_at:.2f} s {where}"
    )
    assert ticker_gap < MAX_THREAD_STALL, f"ticker stalled {ticker_gap:.3f} s from {ticker_at:.2f} s {where}"
