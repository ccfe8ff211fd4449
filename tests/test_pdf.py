"""The density `NIG.pdf`: accuracy against values computed here in mpmath
for valid parameters out to the ends of the double range, documented values,
and the documented behaviour for NaN and invalid parameters (the reference
table is checked in test_reference.py)."""

import math
import re

import numpy as np
import pytest
from mpmath import mp, mpf
from numpy.testing import assert_array_equal

import nig
from _helpers import PDF_TINY, describe, pdf_faults, pdf_tolerance

SQRT2E6 = 1414213.562373095  # the double nearest sqrt(2) * 1e6
DBL_MAX = np.finfo(np.float64).max


def true_pdf(a, b, loc, scale, x):
    """The density in mpmath, with enough digits for the cancellation in its
    exponent gamma + b*y - a*sqrt(1 + y^2), whose terms grow like (a + |b|)|y|.
    Where a rough evaluation already puts it below exp(-800) it is 0 as a double."""
    if math.isinf(x):
        return mpf(0)

    def density(log_only):
        a_, b_, scale_ = mpf(a), mpf(b), mpf(scale)
        y = (mpf(x) - mpf(loc)) / scale_
        s = mp.sqrt(1 + y * y)
        gamma = mp.sqrt(a_ * a_ - b_ * b_)
        terms = (a_ / (mp.pi * s * scale_), mp.besselk(1, a_ * s), gamma + b_ * y)
        if log_only:
            return mp.log(terms[0] * terms[1]) + terms[2], abs(b_ * y) + a_ * s + gamma
        return +(terms[0] * terms[1] * mp.exp(terms[2]))

    with mp.workdps(30):
        log_value, size = density(log_only=True)
        if log_value + size * mpf("1e-25") < -800:
            return mpf(0)
        extra = max(0, int(mp.log10(size)))
    with mp.workdps(40 + extra):
        return density(log_only=False)


# --- the ends of the double range ---------------------------------------------

VALID_PARAMETERS = [
    (1.5, 0.5, 0.0, 1.0),
    (1.0, 0.0, 0.0, 1.0),
    (1.5, -0.5, 0.0, 1.0),
    (1.0, 1.0, 0.0, 1.0),
    (2.5, -2.5, 0.0, 1.0),
    (50.0, 10.0, 0.0, 1.0),
    (SQRT2E6, 1e6, 0.0, 1.0),
    (1.5, 0.5, -3.0, 0.25),
    (1.0, 0.5, 0.0, 1e300),
    (1.0, 0.5, 0.0, 1e-300),
    (1e-300, 0.0, 0.0, 1.0),
    (1e150, 5e149, 0.0, 1.0),
]
MAGNITUDES = [1.0, 1e3, 1e20, 1e200, 1e307, 1e308, DBL_MAX]
EXTREME_X = [0.0] + [s * m for m in MAGNITUDES for s in (-1.0, 1.0)]


@pytest.mark.parametrize("a, b, loc, scale", VALID_PARAMETERS, ids=repr)
@pytest.mark.slow
def test_valid_parameters_give_the_true_density_everywhere(a, b, loc, scale):
    d = nig.NIG(a, b, loc, scale)
    assert_array_equal(d.pdf([-np.inf, np.inf]), [0.0, 0.0])
    got = d.pdf(EXTREME_X)
    truth = [float(true_pdf(a, b, loc, scale, x)) for x in EXTREME_X]
    # Far out the rounding bound grows with |y| although the exponent cancels
    # without loss; the cap keeps the comparison meaningful there.
    tol = np.minimum(pdf_tolerance(a, b, loc, scale, EXTREME_X), 1e-10)
    bad = pdf_faults(EXTREME_X, got, truth, tol)
    assert not bad, describe(bad)


# --- documented values ---------------------------------------------------------


@pytest.mark.parametrize(
    "a, b, loc, scale, x, about, rel",
    [
        (1.0, 0.0, 0.0, 1.0, 0.0, 0.520804, 1e-6),  # x = loc: a K1(a) e^gamma / pi
        (1.0, 0.0, -2.5, 0.5, -2.5, 2 * 0.520804, 1e-6),
        (1.0, 0.9, 0.0, 1.0, 800.0, 4.9e-40, 1e-2),  # K1 subnormal
        (1.0, 0.5, 0.0, 1.0, 1500.0, 0.0, 0.0),  # true 3.1e-331: K1 and exp(b y) both out of range
        (SQRT2E6, 1e6, 0.0, 1.0, 1.0, 282.09484, 1e-7),  # large shape, exponent cancels
    ],
)
def test_documented_values(a, b, loc, scale, x, about, rel):
    got = nig.NIG(a, b, loc, scale).pdf([x])[0]
    truth = true_pdf(a, b, loc, scale, x)
    assert got == pytest.approx(about, rel=rel, abs=0.0)
    if truth >= PDF_TINY:
        assert abs(got / truth - 1) <= pdf_tolerance(a, b, loc, scale, x)
    else:
        assert got == float(truth) == 0.0


@pytest.mark.parametrize("a", [1.0, 50.0, 1e6])
def test_symmetric_for_b_zero(a):
    loc, scale = 0.75, 2.0
    d = nig.NIG(a, 0.0, loc, scale)
    dist = np.array([0.5, 1.0, 3.25, 40.0, 1500.0, 1e6, 1e300, np.inf])
    right, left = loc + dist, loc - dist
    assert_array_equal(right - loc, -(left - loc))
    assert_array_equal(d.pdf(right), d.pdf(left))


# --- NaN and invalid parameters ------------------------------------------------


@pytest.mark.parametrize(
    "params, x",
    [
        ((1.5, 0.5, 0.0, 1.0), [0.0, np.nan, 2.0, np.nan]),
        ((SQRT2E6, 1e6, 0.0, 1.0), [np.nan, 1.0]),
        ((-1.0, 0.5, 0.0, 1.0), [np.nan]),
        ((0.0, 0.5, 0.0, 1.0), [np.nan]),
        ((1.0, 2.0, 0.0, 1.0), [np.nan]),
        ((1.5, 0.5, np.nan, 1.0), [0.0, 1e3, np.inf]),
        ((1.5, 0.5, 0.0, np.nan), [0.0, 1e3]),
    ],
    ids=["x", "large-shape", "a<0", "a=0", "|b|>a", "nan-loc", "nan-scale"],
)
def test_nan_gives_nan_without_error(params, x):
    d = nig.NIG(*params)
    got = d.pdf(x)
    nan_in = np.isnan(x) | np.isnan(params[2]) | np.isnan(params[3])
    assert np.isnan(got[nan_in]).all()
    assert np.isfinite(got[~nan_in]).all()


@pytest.mark.parametrize("a, z", [(-1.0, "-1"), (-2.5, "-2.5"), (-1e-3, "-0.001")])
def test_negative_a_raises_value_error_showing_z(a, z):
    # At x = loc the Bessel argument is z = a.
    with pytest.raises(ValueError, match=re.escape(f"Got x = {z}, but argument x must be non-negative")):
        nig.NIG(a, 0.0, 4.0, 3.0).pdf([4.0])


@pytest.mark.parametrize("b", [0.0, 0.5, -2.0])
@pytest.mark.parametrize("x", [0.0, 3.0, -1e100])
def test_zero_a_raises_overflow_error(b, x):
    with pytest.raises(OverflowError, match="Overflow Error"):
        nig.NIG(0.0, b).pdf([x])


def test_tiny_a_at_loc_raises_numeric_overflow():
    with pytest.raises(OverflowError, match="numeric overflow"):
        nig.NIG(1e-309, 0.0, 2.0, 1.0).pdf([2.0])


@pytest.mark.parametrize("a, b", [(1.0, 1.5), (1.0, -1.5), (0.5, 1e6), (1e-3, 2e-3)])
def test_b_beyond_a_gives_nan_everywhere(a, b):
    got = nig.NIG(a, b).pdf(EXTREME_X + [-np.inf, np.inf])
    assert np.isnan(got).all()


@pytest.mark.parametrize("scale", [-1.0, -0.5, -1e3])
def test_negative_scale_gives_negated_mirror_values(scale):
    x = np.array([-800.0, -3.0, -0.5, 0.0, 0.25, 2.0, 40.0, 1500.0])
    got = nig.NIG(1.5, 0.5, 0.0, scale).pdf(x)
    mirror = nig.NIG(1.5, 0.5, 0.0, -scale).pdf(-x)
    assert_array_equal(got, -mirror)
    assert (got[np.abs(x) <= 40 * abs(scale)] < 0).all()
