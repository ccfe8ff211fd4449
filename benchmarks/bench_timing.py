"""Timing helpers shared by the benchmark scripts that run on one thread."""

import contextlib
import os
import sys
import time


def best_times(calls, rounds):
    """The best time of each call over rounds in which the calls take turns,
    so that a busy spell of the machine weighs on all of them alike."""
    best = [float("inf")] * len(calls)
    for _ in range(rounds):
        for k, call in enumerate(calls):
            t0 = time.perf_counter()
            call()
            best[k] = min(best[k], time.perf_counter() - t0)
    return best


@contextlib.contextmanager
def quiet_fd1():
    """nig writes its report line to file descriptor 1 at every construction
    (also inside _nig_bench): keep it out of the table."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
