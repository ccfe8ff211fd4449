"""Shared fixtures: the mpmath reference tables, and a timed signal."""

import contextlib
import signal
from pathlib import Path

import numpy as np
import pytest

REFERENCE_DIR = Path(__file__).parent / "reference"


def load_reference(name: str) -> np.ndarray:
    """The reference table `name` (pdf, cdf, ppf or map) written by reference/generate.py."""
    return np.genfromtxt(
        REFERENCE_DIR / f"{name}.csv",
        delimiter=",",
        names=True,
        dtype=None,
        encoding="utf-8",
        comments="#",
    )


@pytest.fixture(scope="session")
def reference():
    return load_reference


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
