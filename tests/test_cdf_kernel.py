"""The cdf's tail integrals where they are hardest, against stored mpmath
truths (reference/kernel.csv, written by `generate.py kernel`; loc 0, scale 1).
The families (the prefix of the case name):

  * far: peaks 45 standard deviations from y = 0 (a = 1e5, b = +-0.9998 a),
    both tails from 1e-300 to the mode, the mode, and y = 0, where the tail
    towards it is about e^-98000;
  * below: NIG(100, 80) at y = 0 and around it, 6 sd below the mode;
  * subnormal: a = 1e5, b = 0 and 5e4, smaller tails from 2e-308 down to
    1e-323, and three below (3e-324, 1e-324, 1e-330);
  * random: 40 shapes from a seed (a log-uniform in [0.01, 1e5], b / a
    uniform in [-0.999999, 0.999999]) and two with b = +-a, each with three
    points on either side of the mode whose smaller tail is log-uniform
    between 1e-300 and 1/2.

The bounds are the cdf's promise (_helpers.cdf_faults): each tail to
1e-12 of itself, 2e-12 at a = 1e6; subnormal values to a few steps of the
smallest subnormal; exactly 0 where F rounds to 0; 0 and 1 at x = -inf and
inf. Besides: monotone on a dense grid through each mode, the same bits on
any number of threads, and NaN a ValueError.
"""

import math
import re

import numpy as np
import pytest
from mpmath import mpf
from scipy import optimize, special

import nig
from _helpers import (
    DOMAIN_MESSAGE,
    SMALLEST_NORMAL,
    SMALLEST_SUBNORMAL,
    cdf_faults,
    describe,
    evaluate,
    exact_column,
    load_reference,
    params_of,
    rows_of,
    table_cases,
)

# Monotony: a drop between neighbours of at most this many ulp of max(F, 1 - F).
# The drops are where the lower and the upper tail meet, at the mode; each
# side's error there is up to about 4 ulp on most shapes.
NOISE_ULPS = 8

CASES = table_cases("kernel")
FAMILIES = ["far", "below", "subnormal", "random", "fuzz"]


def family(case):
    return case.split("_", 1)[0]


def table(case):
    rows = rows_of(load_reference("kernel"), case)
    return rows, params_of(rows)


@pytest.mark.parametrize("case", CASES)
def test_cdf_against_mpmath(case):
    rows, params = table(case)
    x = rows["x"]
    truth = exact_column("kernel", "cdf")[case]
    got, errors = evaluate(nig.NIG(**params).cdf, np.concatenate([[-np.inf], x, [np.inf]]))
    assert not errors, describe([], errors)
    assert got[0] == 0.0 and got[-1] == 1.0 and not np.signbit(got[0])
    bad = cdf_faults(x, got[1:-1], truth, params["a"], exact_column("kernel", "sf")[case])
    assert not bad, f"{case} {params}: {len(bad)} of {x.size} off\n{describe(bad)}"


def test_table_tries_every_bound():
    """Every family is in the table, and each bound has points of its own:
    relative ones down to 1e-300, subnormal and underflowing truths, and
    points above 1/2."""
    assert {family(c) for c in CASES} == set(FAMILIES)
    lower = [t for c in CASES for t in exact_column("kernel", "cdf")[c]]
    upper = [t for c in CASES for t in exact_column("kernel", "sf")[c]]
    assert sum(mpf("1e-300") <= t <= 0.5 for t in lower) >= 150
    assert min(t for t in lower if t >= mpf("1e-300")) < mpf("1e-290")
    assert min(upper) < mpf("1e-290")
    assert sum(SMALLEST_SUBNORMAL <= float(t) < SMALLEST_NORMAL for t in lower) >= 10
    assert sum(float(t) == 0.0 for t in lower) >= 3
    assert sum(t > 0.5 for t in lower) >= 50


def mode_and_width(a, b):
    """The mode of g, the root of d/dy log g = b - 2y/s^2 - a (y/s) K0(a s)/K1(a s)
    between 0 and the mean (for |b| = a, where there is no mean, between 0 and
    sign(b) max(1, a): the mode lies near b/3 for large a), and the width
    1/sqrt(-(log g)'') of the peak there."""

    def slope(y):
        s = np.hypot(1.0, y)
        return b - 2 * y / s**2 - a * (y / s) * special.k0e(a * s) / special.k1e(a * s)

    mode = 0.0
    if b != 0:
        gamma = math.sqrt((a - b) * (a + b))
        end = b / gamma if gamma > 0 else math.copysign(max(1.0, a), b)
        mode = optimize.brentq(slope, min(0.0, end), max(0.0, end), xtol=1e-300, rtol=1e-15)
    h = 1e-4 * max(1.0, abs(mode))
    curvature = (slope(mode - h) - slope(mode + h)) / (2 * h)
    return mode, 1.0 / math.sqrt(curvature)


def dense_grid(case):
    """x through the mode: 6001 points uniform in asinh((x - mode) / width)
    from the smallest to the largest point of the table, clusters of 1e-3 and
    1e-7 widths and +-100 ulp around the mode (where the cdf switches from the
    lower to the upper tail), and the table's points."""
    rows, params = table(case)
    mode, width = mode_and_width(params["a"], params["b"])
    ends = np.arcsinh((np.array([rows["x"].min(), rows["x"].max()]) - mode) / width)
    spread = mode + width * np.sinh(np.linspace(*ends, 6001))
    clusters = [mode + width * np.linspace(-r, r, 201) for r in (1e-3, 1e-7)]
    ulps = mode + np.spacing(mode if mode else 1e-300) * np.arange(-100, 101)
    x = np.unique(np.concatenate([spread, *clusters, ulps, rows["x"]]))
    return x[np.isfinite(x)], params


@pytest.mark.parametrize("case", CASES)
def test_monotone_through_the_mode(case):
    x, params = dense_grid(case)
    got = nig.NIG(**params).cdf(x)
    assert got.min() >= 0.0 and got.max() <= 1.0
    allowed = NOISE_ULPS * np.spacing(np.maximum(got, 1.0 - got))[:-1]
    drops = np.flatnonzero(np.diff(got) < -allowed)
    assert drops.size == 0, "\n".join(
        f"x={x[i]!r} -> {x[i + 1]!r}: {got[i]!r} -> {got[i + 1]!r}" for i in drops[:8]
    )


@pytest.mark.parametrize("threads", [2, 3])
@pytest.mark.parametrize("fam", FAMILIES)
def test_same_bits_on_any_number_of_threads(team, fam, threads):
    """The dense grids (with the table's points) on one thread and forced
    onto a team of `threads`."""
    for case in (c for c in CASES if family(c) == fam):
        x, params = dense_grid(case)
        dist = nig.NIG(**params)
        team.force(1)
        one = dist.cdf(x)
        assert team.last() == 1
        team.force(threads)
        many = dist.cdf(x)
        assert team.last() == threads
        differ = np.flatnonzero(one.view(np.int64) != many.view(np.int64))
        assert differ.size == 0, f"{case}: x={x[differ[:5]]}: {one[differ[:5]]} vs {many[differ[:5]]}"


@pytest.mark.parametrize("where", [0, 100, -1])
def test_nan_is_a_value_error(team, where):
    """A NaN among the far-off peak's points (first, inside, last), on a team
    of two: the call fails with the module's domain message, and the object
    answers afterwards."""
    rows, params = table("far_p9998")
    x = np.repeat(rows["x"], 8)
    x[where] = np.nan
    dist = nig.NIG(**params)
    team.force(2)
    with pytest.raises(ValueError, match=re.escape(DOMAIN_MESSAGE)):
        dist.cdf(x)
    assert np.isfinite(dist.cdf(rows["x"])).all()
