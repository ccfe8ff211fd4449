"""Inputs that once gave wrong values, each checked against an independent value.

cdf references: mpmath (mp.dps = 30, mp.quad of the density over the tail on
its own side). Quantile references: SciPy's norminvgauss, good to far more
than the tolerances used here for these central quantiles.
"""

import numpy as np
import pytest

import nig


@pytest.mark.parametrize(
    "x, expected",
    [
        # The integrator gave up on its end-point heuristic at a coarse level
        # for a thin band of bounds: the cdf was 4e-10 low there.
        (1.7285, 0.93456052240918385299),
        (-0.02322, 0.33660709218838410499),
    ],
    ids=["upper-branch-band", "lower-branch-band"],
)
def test_cdf_in_the_bands_where_the_quadrature_stopped_early(x, expected):
    assert nig.NIG().cdf(np.array([x]))[0] == pytest.approx(expected, abs=1e-13)


def test_narrow_peak_away_from_loc():
    # Mean b / gamma = 0.577, sd about 0.01: the peak fell between the nodes
    # and the cdf came out 0 and 1 swapped, ppf(0.5) as -0.
    dist = nig.NIG(1e4, 5e3)
    assert dist.cdf(np.array([0.1, 1.0])) == pytest.approx([0.0, 1.0], abs=1e-13)
    assert dist.ppf(np.array([0.5]))[0] == pytest.approx(0.5773169385823891, rel=1e-9)


def test_quantiles_when_loc_dwarfs_scale():
    # ulp(1e6) is above Newton's absolute tolerance: every element used to end
    # in a 30-bit bisection in x, a bracket wider than the distribution.
    dist = nig.NIG(100.0, 0.0, 1e6, 1e-3)
    offsets = dist.ppf(np.array([0.01, 0.5, 0.99])) - 1e6
    expected = 0.00023332904868274021  # SciPy's quantile of 0.99 with loc = 0
    assert offsets == pytest.approx([-expected, 0.0, expected], rel=1e-6, abs=1e-12)


def test_unaligned_record_field_is_read_correctly():
    # A float64 field after a 4-byte field is unaligned; it is read in place
    # (the sanitizer run in CI reports any misaligned load).
    rec = np.zeros(3, dtype=[("c", "U1"), ("x", "f8")])
    rec["x"] = [0.1, 0.2, -1.0]
    assert rec["x"].ctypes.data % 8 != 0
    dist = nig.NIG()
    np.testing.assert_array_equal(dist.pdf(rec["x"]), dist.pdf(np.array([0.1, 0.2, -1.0])))


def test_tiny_quantile_where_the_bisection_ends_have_an_underflowing_product():
    # Newton gives up in this far tail; the bisection's end values were
    # F(L) - q = -1e-300 and F(U) - q = 1.4e-68, whose product underflows to
    # -0.0 and was taken for "no change of sign". The bisection answers to a
    # relative 2^-29 in y, which moves the cdf by far more than that here.
    dist = nig.NIG(1e5, 99999.0)
    (x,) = dist.ppf(np.array([1e-300]))
    assert np.isfinite(x)
    assert dist.cdf(np.array([x]))[0] == pytest.approx(1e-300, rel=1e-3)
