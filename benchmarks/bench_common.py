"""What the benchmark scripts share: the shapes they measure, their timers, and
a guard that keeps nig's report line out of their tables."""

import contextlib
import os
import resource
import sys
import time

# Shapes (a, b) at loc 0 and scale 1 that cdf_cost.py and ppf_cost.py measure:
# the default, symmetric, skewed towards |b| = a, tiny and large a.
SHAPES = [
    (1.5, 0.5),
    (1.0, 0.0),
    (1.0, 0.99),
    (0.1, 0.099),
    (10.0, 9.9),
    (100.0, 80.0),
    (1000.0, 0.0),
    (1000.0, -990.0),
    (1.0, 0.9995),
    (1.0, 1.0),
]


def best_times(calls, rounds, warmup=False):
    """The best time of each call over rounds in which the calls take turns,
    so that a busy spell of the machine weighs on all of them alike; with
    warmup, each call runs once first, untimed."""
    if warmup:
        for call in calls:
            call()
    best = [float("inf")] * len(calls)
    for _ in range(rounds):
        for k, call in enumerate(calls):
            t0 = time.perf_counter()
            call()
            best[k] = min(best[k], time.perf_counter() - t0)
    return best


def cpu_seconds():
    """User and system time of all the process's threads so far (getrusage)."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def best_wall_and_cpu(fn, warmup=True, min_runs=3, min_seconds=0.3, max_runs=30):
    """Least wall time and least CPU time of fn() over at least min_runs runs,
    and more while min_seconds have not passed (at most max_runs), after a
    warm-up call unless warmup is false."""
    if warmup:
        fn()
    walls, cpus = [], []
    start = time.perf_counter()
    while len(walls) < min_runs or (time.perf_counter() - start < min_seconds and len(walls) < max_runs):
        c0, t0 = cpu_seconds(), time.perf_counter()
        fn()
        walls.append(time.perf_counter() - t0)
        cpus.append(cpu_seconds() - c0)
    return min(walls), min(cpus)


def best_time(fn, **options):
    """Least wall time of fn(), as best_wall_and_cpu takes it."""
    return best_wall_and_cpu(fn, **options)[0]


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
