"""Shared fixtures: the mpmath reference tables, and a timed signal. Shared
plain helpers and case lists are in _helpers.py."""

import contextlib
import signal

import pytest

from _helpers import load_reference


@pytest.fixture(scope="session")
def reference():
    """reference(name): the table `name` (pdf, cdf, ppf, map or random) as a
    structured array."""
    return load_reference


@pytest.fixture(scope="session")
def pdf_table():
    return load_reference("pdf")


@pytest.fixture(scope="session")
def cdf_table():
    return load_reference("cdf")


@pytest.fixture(scope="session")
def ppf_table():
    return load_reference("ppf")


@pytest.fixture(scope="session")
def map_table():
    return load_reference("map")


@contextlib.contextmanager
def _alarm(seconds, handler):
    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0.0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture
def alarm():
    """alarm(seconds, handler): a context in which SIGALRM arrives after
    `seconds` and is handled by `handler` on the main thread."""
    return _alarm


class _Team:
    """The team of nig's loops, through two C functions that the module exports
    for tests only (Python does not see them): force(n) makes every loop of the
    process run on n threads (0: the cost model decides), last() is the team
    that the calling thread's last loop ran on."""

    def __init__(self):
        import ctypes

        import nig

        lib = ctypes.CDLL(nig.__file__)
        self.force = lib.nig_testing_force_team
        self.force.argtypes, self.force.restype = [ctypes.c_int], None
        self.last = lib.nig_testing_last_team
        self.last.argtypes, self.last.restype = [], ctypes.c_int


@pytest.fixture
def team():
    """Forces the team of nig's loops for one test (see _Team)."""
    control = _Team()
    yield control
    control.force(0)


def _force_baseline(forced):
    """Runs nig's density lanes on the plain x86-64 build (forced=1) even where
    the processor has AVX2 + FMA, or lets the processor decide again (0),
    through a C function that the module exports for tests only; returns
    whether the AVX2 build is in use."""
    import ctypes

    import nig

    lib = ctypes.CDLL(nig.__file__)
    lib.nig_testing_force_baseline.argtypes = [ctypes.c_int]
    lib.nig_testing_force_baseline.restype = ctypes.c_int
    return bool(lib.nig_testing_force_baseline(forced))


@pytest.fixture
def lane_builds():
    """force(True) runs the plain build, force(False) the processor's own;
    `avx2` says whether the processor runs the AVX2 build (never with
    NIG_TEST_BASELINE=1 in the environment: make test-baseline). Restored
    after."""

    class Builds:
        avx2 = _force_baseline(0)

        @staticmethod
        def force(baseline):
            _force_baseline(1 if baseline else 0)

    yield Builds
    _force_baseline(0)
