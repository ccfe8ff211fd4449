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

The bounds: relative KERNEL_REL where the true cdf F is a normal double up to
1/2, absolute CDF_ABS above 1/2; where F is subnormal, SUBNORMAL_ULPS or the
relative bound, whichever is larger; exactly 0 where F rounds to 0; 0 and 1 at
x = -inf and inf. Besides: monotone on a dense grid through each mode, the
same bits on any number of threads, and NaN a ValueError.
"""

import math
import re

import numpy as np
import pytest
from mpmath import mpf
from scipy import optimize, special

import nig
from _helpers import (
    CDF_ABS,
    DOMAIN_MESSAGE,
    describe,
    evaluate,
    exact_column,
    load_reference,
    params_of,
    rows_of,
    table_cases,
)

# For every a, also a = 1e5, where the panel nodes are doubles whose rounding
# moves log g by up to ~1e-12: the worst measured on this table is 4.5e-13
# (a = 6.2e4, F = 2.5e-293), and 1.3e-13 at a = 1e5, so no more is allowed there.
KERNEL_REL = 1e-12
SMALLEST_NORMAL = np.finfo(np.float64).tiny
SMALLEST_SUBNORMAL = math.ulp(0.0)
# Below 2.2e-308 a double keeps fewer digits: the bound is SUBNORMAL_ULPS
# steps of 4.9e-324 (at most 2.8 measured, at F = 1e-311) or KERNEL_REL
# relative, whichever is larger (the relative bound is the larger one from
# F = 2e-311 up, where the measured error is up to 1.7e3 steps, 4.2e-13
# relative, at F = 2e-308).
SUBNORMAL_ULPS = 4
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


def faults(x, got, truth):
    """Points off the kernel's bounds; truth holds the exact values (mpf)."""
    bad = []
    for xi, g, t in zip(x, got, truth):
        t_double = float(t)
        if not 0.0 <= g <= 1.0:
            bad.append((xi, g, t_double, "not in [0, 1]"))
        elif t > 0.5:
            if abs(g - t) > CDF_ABS:
                bad.append((xi, g, t_double, f"absolute error {float(abs(g - t)):.3g} > {CDF_ABS}"))
        elif t_double >= SMALLEST_NORMAL:
            if abs(g / t - 1) > KERNEL_REL:
                bad.append((xi, g, t_double, f"relative error {float(abs(g / t - 1)):.3g} > {KERNEL_REL}"))
        elif t_double > 0.0:
            if abs(g - t) > max(SUBNORMAL_ULPS * SMALLEST_SUBNORMAL, KERNEL_REL * t):
                off = float(abs(g - t) / SMALLEST_SUBNORMAL)
                bad.append((xi, g, t_double, f"{off:.3g} steps of 4.9e-324 off"))
        elif g != 0.0:
            bad.append((xi, g, t_double, "true value rounds to 0"))
    return bad


@pytest.mark.parametrize("case", CASES)
def test_cdf_against_mpmath(case):
    rows, params = table(case)
    x = rows["x"]
    truth = exact_column("kernel", "cdf")[case]
    got, errors = evaluate(nig.NIG(**params).cdf, np.concatenate([[-np.inf], x, [np.inf]]))
    assert not errors, describe([], errors)
    assert got[0] == 0.0 and got[-1] == 1.0 and not np.signbit(got[0])
    bad = faults(x, got[1:-1], truth)
    assert not bad, f"{case} {params}: {len(bad)} of {x.size} off\n{describe(bad)}"


# At a = 1e6 the density near its peak changes by 2e-12 of itself from one
# double of y to the next: the panel nodes round to doubles, and the rule
# corrects each node for its rounding. Measured on these points: 1.2e-12 at
# most with the correction, 3e-12 without it.
LARGE_A_REL = 2e-12


def test_far_tails_of_a_narrow_peak_at_a_1e6():
    """cdf.csv's narrow_1e6_9e5 (a = 1e6, b = 9e5): both tails down to 1e-300."""
    rows = rows_of(load_reference("cdf"), "narrow_1e6_9e5")
    lower = exact_column("cdf", "cdf")["narrow_1e6_9e5"]
    got, errors = evaluate(nig.NIG(**params_of(rows)).cdf, rows["x"])
    assert not errors, describe([], errors)
    errors = [float(abs(g / t - 1)) for g, t in zip(got, lower) if mpf("1e-300") <= t <= 0.5]
    assert len(errors) >= 20
    assert max(errors) <= LARGE_A_REL, max(errors)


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
