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
