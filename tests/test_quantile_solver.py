"""The quantile solver against mpmath's quantiles, on random and on hard
parameter sets, in both tails; how the quantiles and the map follow loc and
scale; its reach (every valid set, every q in (0, 1)); the map's table built
from it; and the density where a tiny scale lifts an underflowing standard
density.

The promise checked is the quantile's (_helpers.ppf_faults): the tail mass
at the returned x (F(x) for q <= 1/2, 1 - F(x) above) equals q or 1 - q to
1e-11 relative, beyond what the rounding of x itself moves it. Truths:
tests/reference/quantiles.csv (mpmath, written with its mp.dps), and the
closed-form tail of |b| = a far out.
"""

import math

import numpy as np
import pytest

import nig
from _helpers import (
    describe,
    load_reference,
    norm_cdf,
    params_of,
    pdf_faults,
    pdf_tolerance,
    ppf_faults,
    rows_of,
)

DBL_MAX = np.finfo(np.float64).max


@pytest.fixture(scope="module")
def quantiles(reference):
    return reference("quantiles")


def sets_of(table, kind):
    rows = table[table["kind"] == kind]
    return {case: rows[rows["case"] == case] for case in dict.fromkeys(rows["case"])}


def test_reference_covers_both_tails_and_the_hard_sets(quantiles):
    ppf = quantiles[quantiles["kind"] == "ppf"]
    assert ppf["x"].min() <= 1e-250 and ppf["x"].max() >= 1.0 - 1e-10
    assert set(ppf["dps"]) == {34}
    assert sum(case.startswith("random_") for case in sets_of(quantiles, "ppf")) >= 20


NAMED_SETS = [case for case in sets_of(load_reference("quantiles"), "ppf") if not case.startswith("random_")]


@pytest.mark.parametrize("case", NAMED_SETS)
def test_hard_sets_match_mpmath(quantiles, case):
    """The solver's hard sets (power-law and heavy skewed tails, |b| = a,
    tiny a, a bulk far from loc, large and tiny scales) and the inputs that
    once gave wrong quantiles (narrow_1e4_5e3, far_tail_1e5, loc_dwarfs_scale)."""
    rows = sets_of(quantiles, "ppf")[case]
    params = params_of(rows)
    q, true = rows["x"], rows["value"]
    bad = ppf_faults(params, q, nig.NIG(**params).ppf(q), true)
    assert not bad, bad


def test_random_sets_match_mpmath(quantiles):
    checked = 0
    for case, rows in sets_of(quantiles, "ppf").items():
        if not case.startswith("random_"):
            continue
        params = params_of(rows)
        q, true = rows["x"], rows["value"]
        bad = ppf_faults(params, q, nig.NIG(**params).ppf(q), true)
        assert not bad, (case, params, bad)
        checked += q.size
    assert checked >= 80


# loc and scale rows: large and tiny scales, |loc| far above scale (1e6 with
# 1e-3; 1e19, where loc + 100 scale rounds to loc; 1e300 with 1e-300), a
# subnormal scale, and loc + scale y near the top of the doubles where scale y
# alone overflows (-1e308 with 1e300: y = 2e8 at q = 0.99995 for a = b = 1).
LOC_SCALE = [
    (1000.0, 1.0),
    (0.0, 100.0),
    (0.0, 0.01),
    (-3.0, 7.0),
    (0.0, 1e6),
    (0.0, 1e12),
    (5.0, 0.01),
    (-3e7, 2.5),
    (1e6, 1e-3),
    (1e19, 1.0),
    (1e300, 1e-300),
    (0.0, 5e-324),
    (-1e308, 1e300),
]
# The map is a spline evaluated in x: it follows loc + scale y to a few ulp
# of the largest |x| of its table (5 measured, at a subnormal scale).
MAP_ULPS = 8


def fma_or_inf(scale, y, loc):
    """loc + scale y rounded once (scale > 0); +-inf where that overflows."""
    try:
        return math.fma(scale, y, loc)
    except OverflowError:
        return math.copysign(math.inf, y)


@pytest.mark.parametrize(
    "loc, scale", [pytest.param(loc, scale, id=f"loc={loc:g},scale={scale:g}") for loc, scale in LOC_SCALE]
)
@pytest.mark.parametrize(
    "a, b", [(1.5, 0.5), (0.1, 0.099), (1000.0, -300.0), (1.0, 1.0), (0.001, 0.0), (100.0, 0.0)]
)
def test_quantiles_follow_loc_and_scale(a, b, loc, scale):
    """ppf solves on y = (x - loc) / scale and returns loc + scale y rounded
    once: the quantiles of (loc, scale) are those of (0, 1) so mapped, to an
    ulp. The map's table is built the same way, and its spline in x adds
    rounding at the size of its largest value."""
    q = np.concatenate([np.geomspace(1e-300, 0.4, 9), [0.5], 1.0 - np.geomspace(1e-15, 0.4, 9), [0.99995]])
    expected = np.array([fma_or_inf(scale, y, loc) for y in nig.NIG(a, b).ppf(q)])
    got = nig.NIG(a, b, loc, scale).ppf(q)
    with np.errstate(invalid="ignore"):  # inf - inf where both overflow
        assert np.all((got == expected) | (np.abs(got - expected) <= np.spacing(np.abs(expected))))

    z = np.linspace(-6.0, 6.0, 2001)
    standard = nig.NIG(a, b).nig_values_from_normal_values(z)
    expected = np.array([fma_or_inf(scale, y, loc) for y in standard])
    if not np.isfinite(expected).all():
        return  # a node beyond the doubles leaves no spline to compare
    got = nig.NIG(a, b, loc, scale).nig_values_from_normal_values(z)
    size = abs(loc) + scale * np.abs(standard).max()
    assert np.all((got == expected) | (np.abs(got - expected) <= MAP_ULPS * np.spacing(size)))


# --- every valid set, every q in (0, 1) ---------------------------------------

EDGE_SETS = [
    (1.0, 0.9995),
    (0.1, 0.099),
    (0.1, 0.0999999995),
    (1.0, 1.0 - 5e-9),
    (1.0, 1.0),
    (1.0, -1.0),
    (1e-3, 0.0),
    (1e-3, 1e-3),
    (1e-6, -1e-6),
    (1e-9, 0.0),
    (3.0, 2.999999),
    (1e5, 99990.0),
    (1e6, -999999.0),
]


@pytest.mark.parametrize("a, b", EDGE_SETS)
def test_every_probability_has_a_quantile(a, b):
    q = np.sort(
        np.concatenate(
            [
                [5e-324, 1e-300],
                np.geomspace(1e-200, 0.45, 12),
                [0.5],
                1.0 - np.geomspace(1e-16, 0.45, 12),
                [1.0 - 2**-53],
            ]
        )
    )
    x = nig.NIG(a, b).ppf(q)
    assert not np.isnan(x).any()
    assert np.all(x[1:] >= x[:-1])
    # Infinite only beyond the doubles: on the power-law side of |b| = a, where
    # the tail mass is sqrt(2a / pi) / sqrt(|y|) far out.
    t = np.minimum(q, 1.0 - q)
    power_side = (a == abs(b)) & (np.sign(q - 0.5) == np.sign(b))
    with np.errstate(over="ignore", divide="ignore"):
        beyond = power_side & (2.0 * a / (math.pi * t * t) > DBL_MAX)
    assert np.all(np.isfinite(x) | beyond), q[~np.isfinite(x) & ~beyond]


@pytest.mark.parametrize("a", [1.0, 2.0, 1e-3])
def test_power_law_tail_of_b_equal_a(a):
    # With b = -a the lower tail is sqrt(2a / pi) / sqrt(|y|) to 1 / (a |y|) far out:
    # the quantile of q is -2a / (pi q^2), and beyond the doubles -inf.
    q = np.array([1e-60, 1e-100, 1e-150])
    bad = ppf_faults(
        dict(a=a, b=-a, loc=0.0, scale=1.0), q, nig.NIG(a, -a).ppf(q), -2.0 * a / (math.pi * q**2)
    )
    assert not bad, bad
    assert nig.NIG(a, -a).ppf(np.array([1e-300]))[0] == -np.inf
    t = 2.0**-53  # 1 - q for the largest q below 1
    q = np.array([1.0 - t])
    bad = ppf_faults(
        dict(a=a, b=a, loc=0.0, scale=1.0), q, nig.NIG(a, a).ppf(q), [2.0 * a / (math.pi * t * t)]
    )
    assert not bad, bad


# --- the map's table ----------------------------------------------------------


# Each node is solved from its neighbour, ppf from scratch; both end at the
# same double or within NODE_REL of it, except on the tiny-a set with |b| = a,
# whose far quantiles the two solves resolve differently (2.7e-12 relative
# measured, a quarter of the promise).
NODE_REL = 1e-13
LOOSER_NODES = {(1e-6, -1e-6)}
# The sets of the mpmath map table (reference/map.csv), with its nodes.
MAP_TABLE_SETS = {(1.5, 0.5): "default", (1.0, 0.99): "heavy99"}


@pytest.mark.parametrize("spline_points", [50, 200])
@pytest.mark.parametrize("a, b", EDGE_SETS + [(1.5, 0.5), (100.0, 80.0), (1.0, 0.99)])
def test_table_builds_and_its_nodes_are_quantiles(a, b, spline_points):
    """At its nodes the map gives increasing quantiles of Phi(node) within
    the quantile's promise: against mpmath where the map table has the set,
    and against ppf from scratch (of the node's own tail mass), to NODE_REL
    where the two solves agree that closely."""
    dist = nig.NIG(a, b, 0.0, 1.0, spline_points)
    nodes = np.arange(spline_points) * (10.0 / (spline_points - 1)) - 5.0
    got = dist.nig_values_from_normal_values(nodes)
    assert np.isfinite(got).all() and np.all(np.diff(got) > 0.0)
    # Above the median a node is solved for its upper tail mass Phi(-z), which 1 - norm_cdf(z) holds
    # only to its rounding: there the exact node is the mirror image's lower quantile, -NIG(a, -b).ppf(Phi(-z)).
    q = norm_cdf(nodes)
    upper = nodes > 0.0
    params = dict(a=a, b=b, loc=0.0, scale=1.0)
    exact = np.where(upper, -nig.NIG(a, -b, 0.0, 1.0).ppf(norm_cdf(-nodes)), dist.ppf(q))
    bad = ppf_faults(params, q, got, exact)
    assert not bad, bad
    if (a, b) not in LOOSER_NODES:
        np.testing.assert_allclose(got, exact, rtol=NODE_REL, atol=1e-15 * np.abs(exact).max())
    if (a, b) in MAP_TABLE_SETS and spline_points == 200:
        rows = rows_of(load_reference("map"), MAP_TABLE_SETS[(a, b)])
        at_node = np.isin(rows["x"], nodes)
        assert at_node.sum() == spline_points
        z, true = rows["x"][at_node], rows["value"][at_node]
        # The truths are the quantiles of Phi(z) itself, which the nodes solve for exactly.
        bad = ppf_faults(params, norm_cdf(z), dist.nig_values_from_normal_values(z), true)
        assert not bad, bad


def test_heavy_table_of_the_report():
    # Its top node, with 1 - q = 2.9e-7, lies more than 10^4 scales above loc.
    mapped = nig.NIG(1.0, 0.9995).nig_values_from_normal_values(np.array([-5.0, 0.0, 5.0]))
    assert np.isfinite(mapped).all() and mapped[2] > 1e4


# --- the density at a tiny scale ----------------------------------------------


def test_density_where_a_tiny_scale_lifts_an_underflowing_standard_density(quantiles):
    # g(y) is below the smallest normal double at the first three points; g(y) / scale is a
    # normal double at the first two and subnormal (right to its last bit) at the third; at the
    # fourth g itself is normal. The tolerance is the density's promise (a few ulp of the terms
    # of its exponent), and the subnormal value must be exact.
    rows = sets_of(quantiles, "pdf")["scale_1e-300"]
    params = params_of(rows)
    x, true = rows["x"], rows["value"]
    got = nig.NIG(**params).pdf(x)
    normal = true >= np.finfo(np.float64).tiny
    assert normal.sum() >= 3 and (~normal).any()
    bad = pdf_faults(x[normal], got[normal], true[normal], pdf_tolerance(**params, x=x[normal]))
    assert not bad, describe(bad)
    assert np.all(np.abs(got[~normal] - true[~normal]) <= np.spacing(0.0))
