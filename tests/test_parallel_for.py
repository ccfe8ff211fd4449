"""The parallel element loop that every method runs, exercised through the
test-only module `_nig_loop_testing` (built from tests/_loop_ext): its bodies
record the OpenMP thread that ran each element, sleep, or fail.

An element modelled at a second of work makes a loop worth a full team
whatever the machine is doing; loops under 50 us of modelled work always run
on the calling thread alone.
"""

import numpy as np
import pytest

from _helpers import Alarm

loop = pytest.importorskip("_nig_loop_testing", reason="make test builds it from tests/_loop_ext")

HEAVY = 1e9  # modelled ns per element


def unvisited(n):
    return np.full(n, -1, dtype=np.int32)


def static_blocks(n, team):
    """The thread of every element under schedule(static) without chunk size:
    contiguous blocks in thread order, the first n mod team one longer."""
    k, m = divmod(n, team)
    return np.repeat(np.arange(team, dtype=np.int32), [k + 1 if t < m else k for t in range(team)])


@pytest.mark.parametrize(
    "n, ns_per_element",
    [(1, HEAVY), (100, 30.0), (1_000, 30.0), (1, 45e3), (4_000, 5.0)],
    ids=lambda v: f"{v:g}",
)
def test_small_loop_runs_on_the_calling_thread(n, ns_per_element):
    thread_of = unvisited(n)
    loop.run(thread_of, ns_per_element, threads=4)
    assert (thread_of == 0).all()


@pytest.mark.parametrize("threads", [2, 3, 4], ids=lambda t: f"threads={t}")
@pytest.mark.parametrize("n", [2, 3, 7, 1_000, 1_001])
def test_large_loop_takes_the_static_blocks(n, threads):
    thread_of = unvisited(n)
    loop.run(thread_of, HEAVY, threads=threads)
    np.testing.assert_array_equal(thread_of, static_blocks(n, min(threads, n)))


@pytest.mark.parametrize("threads", [1, 2], ids=lambda t: f"threads={t}")
def test_empty_loop_runs_no_element(threads):
    # Element 0 would raise: an empty range must not call the body at all,
    # even when each element is modelled as worth a team.
    loop.run(unvisited(0), HEAVY, threads=threads, fail_at=0)


@pytest.mark.parametrize("failing_block", [0, 1], ids=["thread-0", "worker"])
def test_failure_skips_the_rest_on_every_thread(failing_block):
    """Elements of 1 ms: after the first element of one block fails, every
    thread stops at its next element instead of running its 500."""
    n = 1000
    thread_of = unvisited(n)
    with pytest.raises(ValueError, match="^element failed$"):
        loop.run(thread_of, HEAVY, threads=2, sleep_us=1000.0, fail_at=failing_block * n // 2)
    assert (thread_of >= 0).sum() < n // 4


@pytest.mark.parametrize("threads", [1, 2], ids=lambda t: f"threads={t}")
def test_raising_signal_handler_stops_the_loop_on_every_thread(threads, alarm):
    n = 400  # 1 ms each: 400 ms on one thread, 200 ms on two
    thread_of = unvisited(n)
    done_when_handled = []

    def handler(signum, frame):
        done_when_handled.append(int((thread_of >= 0).sum()))
        raise Alarm

    with pytest.raises(Alarm), alarm(0.05, handler):
        loop.run(thread_of, HEAVY, threads=threads, sleep_us=1000.0)
    # The handler ran while the loop was running, on the calling thread ...
    assert 0 < done_when_handled[0] < n
    # ... and no thread finished its block afterwards.
    expected = static_blocks(n, threads)
    for t in range(threads):
        assert (thread_of[expected == t] == -1).any(), f"thread {t} ran its whole block"


def test_signal_handler_that_returns_lets_the_loop_finish(alarm):
    n = 200
    thread_of = unvisited(n)
    done_when_handled = []

    def handler(signum, frame):
        done_when_handled.append(int((thread_of >= 0).sum()))

    with alarm(0.05, handler):
        loop.run(thread_of, HEAVY, threads=2, sleep_us=1000.0)
    assert len(done_when_handled) == 1 and 0 < done_when_handled[0] < n
    np.testing.assert_array_equal(thread_of, static_blocks(n, 2))
