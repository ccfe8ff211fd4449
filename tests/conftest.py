"""Shared fixtures: the mpmath reference tables."""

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
