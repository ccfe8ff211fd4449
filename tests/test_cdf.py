"""The distribution function `cdf`: its shape where the integrated tails meet,
its limits and failures, and its mass far from loc (its accuracy on the
mpmath reference table is checked in test_reference.py)."""

import re

import numpy as np
import pytest
from scipy import optimize, special

import nig
from _helpers import CDF_ABS, CDF_PPF_CASES, DOMAIN_MESSAGE, params_of, rows_of


def dist_of(rows):
    return nig.NIG(**params_of(rows))


def standard_mode(a, b):
    """The mode of the standardised density, a root of d/dy log g(y) =
    b - 2y/s^2 - a (y/s) K0(a s)/K1(a s), s = sqrt(1 + y^2); the cdf
    integrates the lower tail below it and the upper tail above it."""
    if b == 0:
        return 0.0

    def slope(y):
        s = np.hypot(1.0, y)
        return b - 2 * y / s**2 - a * (y / s) * special.k0e(a * s) / special.k1e(a * s)

    mean = b / np.sqrt((a - b) * (a + b))
    return optimize.brentq(slope, min(0.0, mean), max(0.0, mean), xtol=1e-300, rtol=1e-15)


def switch_points(rows):
    """loc and the mode in x: the places where a cdf may switch the side it
    integrates."""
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


# --- no fixed window: far locations, large scales, heavy tails ----------------


def nearest(rows, x, side):
    """The reference row nearest to x on the given side of it."""
    sel = rows[rows["x"] > x] if side > 0 else rows[rows["x"] < x]
    return sel[np.argmin(np.abs(sel["x"] - x))]


def test_large_scale_counts_the_mass_beyond_60(cdf_table):
    rows = rows_of(cdf_table, "scale100")
    dist = dist_of(rows)
    # Rows just outside [-60, 60]: the cdf is far from 0 and 1 there.
    outside = rows[(np.abs(rows["x"]) > 60.0) & (rows["cdf"] > 1e-3) & (rows["sf"] > 1e-3)]
    assert outside.size >= 10
    assert np.abs(dist.cdf(outside["x"]) - outside["cdf"]).max() <= CDF_ABS
    # x = 60.5 lies between two rows of the table; the cdf there is about 0.67.
    lo, hi = nearest(rows, 60.5, -1), nearest(rows, 60.5, +1)
    (got,) = dist.cdf(np.array([60.5]))
    assert lo["cdf"] - CDF_ABS <= got <= hi["cdf"] + CDF_ABS
    assert got < 0.75
    lo, hi = nearest(rows, -60.5, -1), nearest(rows, -60.5, +1)
    (got,) = dist.cdf(np.array([-60.5]))
    assert lo["cdf"] - CDF_ABS <= got <= hi["cdf"] + CDF_ABS
    assert got > 0.05


def test_far_location_follows_loc(cdf_table):
    rows = rows_of(cdf_table, "loc1000")
    dist = dist_of(rows)
    at_loc = rows[rows["x"] == 1000.0]
    assert at_loc.size == 1
    got = dist.cdf(np.array([60.0, 1000.0, 1060.0]))
    # At 60 the true value is below exp(-900): zero in double precision.
    assert got[0] == 0.0
    assert got[1] == pytest.approx(at_loc["cdf"][0], abs=CDF_ABS)
    assert 0.3 < got[1] < 0.4
    assert got[2] == pytest.approx(1.0, abs=1e-15)


def test_heavy_upper_tail_mass_is_counted(cdf_table):
    rows = rows_of(cdf_table, "heavy99")
    dist = dist_of(rows)
    # The upper tail of a = 1, b = 0.99 decays like exp(-0.01 y): beyond
    # x = 60 there is still about 2 % of the mass, and beyond 1000 about 6e-8.
    beyond = rows[(rows["x"] > 60.0) & (rows["sf"] > 1e-10)]
    assert beyond.size >= 5 and beyond["sf"].max() > 1e-2
    got = dist.cdf(beyond["x"])
    assert np.abs(got - beyond["cdf"]).max() <= CDF_ABS
    assert np.all(got < 1.0)
