"""The density several lanes at a time: the AVX2 + FMA build and the plain
x86-64 build agree within the density's promise, and a point's value does not depend on
where it lies in a block of lanes. (The whole suite runs once more on the
plain build: make test-baseline.)"""

import numpy as np
import pytest
from numpy.testing import assert_array_equal

import nig
from _helpers import PDF_TINY, pdf_tolerance

SHAPES = [(1.5, 0.5), (1.0, 0.9), (100.0, 80.0), (1e3, -500.0), (0.01, 0.01), (0.3, 0.0), (1e5, 99980.0)]


def grid(a, b):
    """Points over the bulk and both tails, with z = a s on both sides of the kernel's switch at 0.75."""
    d = nig.NIG(a, b)
    body = d.ppf(np.linspace(1e-6, 1 - 1e-6, 997))
    far = np.concatenate([-np.logspace(-3, 6, 211), np.logspace(-3, 6, 211)])
    return np.concatenate([body, far, [0.0, np.nan, np.inf, -np.inf]])


@pytest.mark.parametrize("a, b", SHAPES)
def test_builds_agree_within_the_promise(lane_builds, a, b):
    if not lane_builds.avx2:
        pytest.skip("this processor runs the plain build only")
    d = nig.NIG(a, b)
    x = grid(a, b)
    lane_builds.force(False)
    wide = d.pdf(x)
    lane_builds.force(True)
    plain = d.pdf(x)
    assert_array_equal(np.isnan(wide), np.isnan(plain))
    # Both within the density's promise of the truth, so within twice it of each other.
    both = np.isfinite(x) & (plain >= PDF_TINY)
    tol = 2 * pdf_tolerance(a, b, 0.0, 1.0, x[both])
    assert np.all(np.abs(wide[both] - plain[both]) <= tol * plain[both])


@pytest.mark.parametrize("a, b", SHAPES)
def test_a_point_does_not_depend_on_its_block(a, b):
    """Every offset of the points against the blocks of 64 and the groups of
    four lanes, and each point alone, give the same bits."""
    d = nig.NIG(a, b)
    x = grid(a, b)[:300]
    whole = d.pdf(x)
    for shift in (1, 2, 3, 61):
        assert_array_equal(d.pdf(np.concatenate([np.zeros(shift), x]))[shift:], whole)
    alone = np.array([d.pdf([v])[0] for v in x[::7]])
    assert_array_equal(alone, whole[::7])
