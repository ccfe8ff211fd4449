"""The distribution function `cdf`: its shape where the integrated tails meet,
its limits and its failures (its accuracy on the mpmath reference tables is
checked in test_reference.py, far from loc and in heavy tails included)."""

import re

import numpy as np
import pytest
from scipy import optimize, special

import nig
from _helpers import CDF_PPF_CASES, DOMAIN_MESSAGE, params_of, rows_of


def dist_of(rows):
    return nig.NIG(**params_of(rows))


def standard_mode(a, b):
    """The mode of the standardised density, a root of d/dy log g(y) =
    b - 2y/s^2 - a (y/s) K0(a s)/K1(a s), s = sqrt(1 + y^2); the cdf
    integrates the lower tail below it and the upper tail from it on."""
    if b == 0:
        return 0.0

    def slope(y):
        s = np.hypot(1.0, y)
        return b - 2 * y / s**2 - a * (y / s) * special.k0e(a * s) / special.k1e(a * s)

    mean = b / np.sqrt((a - b) * (a + b))
    return optimize.brentq(slope, min(0.0, mean), max(0.0, mean), xtol=1e-300, rtol=1e-15)


def switch_points(rows):
    """The mode in x, where the cdf switches from the lower tail to the upper
    one, and loc, the centre of y = (x - loc) / scale."""
    first = rows[0]
    mode = first["loc"] + first["scale"] * standard_mode(first["a"], first["b"])
    return sorted({float(first["loc"]), float(mode)})


@pytest.mark.parametrize("case", CDF_PPF_CASES)
def test_continuous_where_the_branches_meet(cdf_table, pdf_table, case):
    """Lower and upper tails are integrated from opposite ends: the two
    branches meet without a step, and the central difference there is the
    density."""
    rows = rows_of(cdf_table, case)
    scale = rows[0]["scale"]
    dist = dist_of(rows)
    for point in switch_points(rows):
        # A window of 2001 neighbouring doubles around the point.
        x = point + np.spacing(point if point else 1e-300) * np.arange(-1000, 1001)
        got = dist.cdf(x)
        # Each step against the true one, pdf * ulp(x), in units of the
        # resolution of either side (an ulp of the cdf below, of 1 - cdf
        # above); the quadrature's own noise is a few of them.
        excess = np.diff(got) - dist.pdf(x[:-1]) * np.diff(x)
        resolution = np.spacing(max(got.max(), 1.0 - got.min()))
        assert np.abs(excess).max() <= 16 * resolution, f"step near x = {point!r}"
        h = 1e-4 * scale
        left, right = dist.cdf(np.array([point - h, point + h]))
        (density,) = dist.pdf(np.array([point]))
        assert (right - left) / (2 * h) == pytest.approx(density, rel=1e-6)
    # At loc against the reference density as well.
    loc = rows[0]["loc"]
    pdf_rows = rows_of(pdf_table, case)
    pdf_loc = pdf_rows["value"][pdf_rows["x"] == loc]
    assert pdf_loc.size == 1
    h = 1e-4 * scale
    left, right = dist.cdf(np.array([loc - h, loc + h]))
    assert (right - left) / (2 * h) == pytest.approx(pdf_loc[0], rel=1e-6)


@pytest.mark.parametrize("case", CDF_PPF_CASES)
def test_monotone_and_within_unit_interval(cdf_table, case):
    rows = rows_of(cdf_table, case)
    loc, scale = rows[0]["loc"], rows[0]["scale"]
    # Dense in the bulk, reaching y = +-3000 where every tail of the table is
    # exactly 0 or 1 or on its way there; plus clusters across loc and the
    # mode, where the branches may switch, with steps of 1e-12 scale (the cdf
    # rises by about pdf * 1e-12 per step there).
    y = np.sinh(np.linspace(-np.arcsinh(3000.0), np.arcsinh(3000.0), 6001))
    clusters = [p + scale * np.linspace(-1e-10, 1e-10, 201) for p in switch_points(rows)]
    x = np.sort(np.concatenate([loc + scale * y, *clusters]))
    got = nig.NIG(a=rows[0]["a"], b=rows[0]["b"], loc=loc, scale=scale).cdf(x)
    assert got.min() >= 0.0 and got.max() <= 1.0
    drops = np.flatnonzero(np.diff(got) < 0)
    assert drops.size == 0, f"decreasing after x = {x[drops[:5]]}"


@pytest.mark.parametrize("case", CDF_PPF_CASES)
def test_infinite_arguments_are_exact(cdf_table, case):
    got = dist_of(rows_of(cdf_table, case)).cdf(np.array([-np.inf, np.inf]))
    assert got.tolist() == [0.0, 1.0]
    assert not np.signbit(got[0])


@pytest.mark.parametrize("a, b", [(-1.0, 0.0), (0.0, 0.0)])
def test_infinite_arguments_do_not_evaluate_the_density(a, b):
    # These parameters make every density evaluation fail (see below).
    assert nig.NIG(a=a, b=b).cdf(np.array([-np.inf, np.inf])).tolist() == [0.0, 1.0]


@pytest.mark.parametrize("x", [[np.nan], [0.5, np.nan, -2.0], np.r_[np.linspace(-5, 5, 999), np.nan]])
def test_nan_argument_is_a_value_error(x):
    dist = nig.NIG()
    with pytest.raises(ValueError, match=re.escape(DOMAIN_MESSAGE)):
        dist.cdf(np.asarray(x))
    # The object is still usable afterwards.
    assert dist.cdf(np.array([-np.inf, 0.0, np.inf]))[[0, 2]].tolist() == [0.0, 1.0]


@pytest.mark.parametrize("x", [-3.0, 0.0, 7.0])
@pytest.mark.parametrize(
    "a, b, exc, message",
    [
        (-1.0, 0.0, ValueError, r"Got x = -\d.*must be non-negative"),
        (-1.5, 0.5, ValueError, r"Got x = -\d.*must be non-negative"),
        (0.0, 0.0, OverflowError, "Overflow Error"),
    ],
)
def test_invalid_shape_inside_the_support_fails(a, b, exc, message, x):
    with pytest.raises(exc, match=message):
        nig.NIG(a=a, b=b).cdf(np.array([x]))
