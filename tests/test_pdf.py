"""The density `NIG.pdf`: accuracy against mpmath (the reference table and
values computed here), its range for valid parameters out to the ends of the
double range, and the documented behaviour for NaN and invalid parameters."""

import math
import re

import numpy as np
import pytest
from mpmath import mp, mpf
from numpy.testing import assert_array_equal

import nig

EPS = 2.2e-16
TINY = 1e-300  # below this the density is checked absolutely
SQRT2E6 = 1414213.562373095  # the double nearest sqrt(2) * 1e6
DBL_MAX = np.finfo(np.float64).max

REFERENCE_CASES = [
    "default", "sym", "negskew", "heavy99", "heavy45", "bclose_pos", "bclose_neg", "scale100",
    "scale001", "loc1000", "near_normal", "near_normal_skew", "large_shape", "shape1000",
    "tail_b09", "tail_b05",
    # large a and strong skew with the bulk far from loc; narrow and far-off peaks
    "skew_a125", "skew_a88", "skew_a186", "skew_a60", "negskew_a150", "negskew_a300",
    "farpeak_1e5_99980", "farpeak_1e6_m999999", "farpeak_1e5_m99990", "narrow_1e5_0",
    "narrow_3e5_m15e4", "narrow_3e5_15e4", "narrow_3e5_24e4", "narrow_1e6_9e5",
]


def describe(bad):
    return "\n".join(f"x={float(x)!r}: got {float(g)!r}, true {float(t)!r} ({why})" for x, g, t, why in bad)


def tolerance(a, b, loc, scale, x):
    """Relative error that double arithmetic allows: the terms of the exponent
    gamma + b*y - a*sqrt(1 + y^2) are each rounded, and exp magnifies that."""
    with np.errstate(over="ignore"):  # infinite far out: no bound there
        y = (np.asarray(x, dtype=np.float64) - loc) / scale
        gamma = math.sqrt((a - b) * (a + b))
        return 4e-15 + 3 * EPS * (np.abs(b * y) + a * np.hypot(1.0, y) + gamma)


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


def off_truth(x, got, truth, tol):
    """The points where the result is off: relative error above tol where the
    truth is >= TINY; below that anything but a non-negative number within
    tol * TINY of the truth (so 0 where the truth underflows)."""
    bad = []
    for xi, g, t, e in zip(*np.broadcast_arrays(x, got, truth, tol)):
        if not np.isfinite(g) or g < 0:
            bad.append((xi, g, t, "not a finite non-negative number"))
        elif t >= TINY and abs(g - t) > e * t:
            bad.append((xi, g, t, f"relative error {abs(g - t) / t:.3g} > {e:.3g}"))
        elif t < TINY and abs(g - t) > e * TINY:
            bad.append((xi, g, t, "should be 0 or a tiny number"))
    return bad


# --- accuracy against the reference table -------------------------------------


@pytest.fixture(scope="module")
def pdf_table(reference):
    return reference("pdf")


def test_every_reference_case_is_checked(pdf_table):
    assert set(pdf_table["case"]) == set(REFERENCE_CASES)


@pytest.mark.parametrize("case", REFERENCE_CASES)
def test_density_matches_reference(pdf_table, case):
    rows = pdf_table[pdf_table["case"] == case]
    assert len(rows) > 0
    a, b, loc, scale = (float(rows[k][0]) for k in ("a", "b", "loc", "scale"))
    for k, v in zip(("a", "b", "loc", "scale"), (a, b, loc, scale)):
        assert (rows[k] == v).all(), f"{case}: {k} differs between rows"
    got = nig.NIG(a, b, loc, scale).pdf(rows["x"])
    bad = off_truth(rows["x"], got, rows["value"], tolerance(a, b, loc, scale, rows["x"]))
    assert not bad, f"{case}: {len(bad)} of {len(rows)} off\n{describe(bad)}"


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
    tol = np.minimum(tolerance(a, b, loc, scale, EXTREME_X), 1e-10)
    bad = off_truth(EXTREME_X, got, truth, tol)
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
    if truth >= TINY:
        assert abs(got / truth - 1) <= tolerance(a, b, loc, scale, x)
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
