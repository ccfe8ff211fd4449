"""The quantile solver against mpmath's quantiles, on random and on hard
parameter sets, in both tails; its equivariance in loc and scale; its reach
(every valid set, every q in (0, 1)); the map's table built from it; and the
density where a tiny scale lifts an underflowing standard density.

The promise checked: the tail mass at the returned x (F(x) for q <= 1/2,
1 - F(x) above) equals q or 1 - q to 1e-11 relative, beyond what the
rounding of x itself moves it. Against a true quantile x* that reads
|x - x*| <= 1e-11 t / f(x*) + 2 ulp(x*), with t = min(q, 1 - q) and f the
density of x (nig's pdf, itself checked against mpmath, only sizes the
allowance). Truths: tests/reference/quantiles.csv (mpmath, written with
its mp.dps), and the closed-form tail of |b| = a far out.
"""

import math

import numpy as np
import pytest

import nig

TAIL_REL = 1e-11
DBL_MAX = np.finfo(np.float64).max


def norm_cdf(z):
    return np.array([0.5 * math.erfc(-v / math.sqrt(2.0)) for v in np.atleast_1d(z)])


@pytest.fixture(scope="module")
def quantiles(reference):
    return reference("quantiles")


def sets_of(table, kind):
    rows = table[table["kind"] == kind]
    return {case: rows[rows["case"] == case] for case in dict.fromkeys(rows["case"])}


def params_of(rows):
    first = rows[0]
    return dict(
        a=float(first["a"]), b=float(first["b"]), loc=float(first["loc"]), scale=float(first["scale"])
    )


def off_promise(dist, q, got, true, tail=None):
    """Indices where got misses the true quantiles by more than the promise
    allows: TAIL_REL of the tail mass `tail` (by default min(q, 1 - q))."""
    t = np.minimum(q, 1.0 - q) if tail is None else tail
    allowed = TAIL_REL * t / dist.pdf(true) + 2.0 * np.spacing(np.abs(true))
    return np.flatnonzero(~(np.abs(got - true) <= allowed))


def test_reference_covers_both_tails_and_the_hard_sets(quantiles):
    ppf = quantiles[quantiles["kind"] == "ppf"]
    assert ppf["x"].min() <= 1e-250 and ppf["x"].max() >= 1.0 - 1e-10
    assert set(ppf["dps"]) == {34}
    assert sum(case.startswith("random_") for case in sets_of(quantiles, "ppf")) >= 20


@pytest.mark.parametrize(
    "case",
    [
        "upper_1e10",
        "heavy_a01",
        "heavy_09995",
        "power_b_eq_a",
        "power_b_eq_minus_a",
        "near_power_5e9",
        "tiny_a",
        "tiny_a_skew",
        "bulk_far_from_loc",
        "scale_1e6",
        "scale_1e12",
        "scale_1e-300",
    ],
)
def test_hard_sets_match_mpmath(quantiles, case):
    rows = sets_of(quantiles, "ppf")[case]
    dist = nig.NIG(**params_of(rows))
    q, true = rows["x"], rows["value"]
    got = dist.ppf(q)
    bad = off_promise(dist, q, got, true)
    assert bad.size == 0, [(q[i], got[i], true[i]) for i in bad]


def test_random_sets_match_mpmath(quantiles):
    checked = 0
    for case, rows in sets_of(quantiles, "ppf").items():
        if not case.startswith("random_"):
            continue
        dist = nig.NIG(**params_of(rows))
        q, true = rows["x"], rows["value"]
        got = dist.ppf(q)
        bad = off_promise(dist, q, got, true)
        assert bad.size == 0, (case, params_of(rows), [(q[i], got[i], true[i]) for i in bad])
        checked += q.size
    assert checked >= 80


@pytest.mark.parametrize("a, b", [(1.5, 0.5), (0.1, 0.099), (1000.0, -300.0), (1.0, 1.0), (0.001, 0.0)])
@pytest.mark.parametrize(
    "loc, scale", [(0.0, 1e6), (0.0, 1e12), (5.0, 0.01), (-3e7, 2.5), (1e300, 1e-300), (0.0, 5e-324)]
)
def test_loc_and_scale_only_map_the_standard_quantile(a, b, loc, scale):
    q = np.concatenate([np.geomspace(1e-300, 0.4, 9), [0.5], 1.0 - np.geomspace(1e-15, 0.4, 9)])
    standard = nig.NIG(a, b).ppf(q)
    got = nig.NIG(a, b, loc, scale).ppf(q)
    # loc + scale y rounded once, to an ulp.
    expected = np.array([math.fma(scale, y, loc) for y in standard])
    assert np.all(np.abs(got - expected) <= np.spacing(np.abs(expected)))


def test_quantile_near_the_top_of_the_doubles():
    # scale y alone overflows (2e308), loc + scale y does not.
    y = nig.NIG(1.0, 1.0).ppf(np.array([0.99995]))[0]
    assert 1.8e8 < y < 1e9
    x = nig.NIG(1.0, 1.0, -1e308, 1e300).ppf(np.array([0.99995]))[0]
    assert np.isfinite(x) and abs(x - math.fma(1e300, y, -1e308)) <= np.spacing(x)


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
    x = nig.NIG(a, -a).ppf(q)
    np.testing.assert_allclose(x, -2.0 * a / (math.pi * q**2), rtol=1e-13)
    assert nig.NIG(a, -a).ppf(np.array([1e-300]))[0] == -np.inf
    t = 2.0**-53  # 1 - q for the largest q below 1
    assert nig.NIG(a, a).ppf(np.array([1.0 - t]))[0] == pytest.approx(2.0 * a / (math.pi * t * t), rel=1e-13)


# --- the map's table ----------------------------------------------------------


@pytest.mark.parametrize("a, b", EDGE_SETS[:12] + [(1.5, 0.5), (100.0, 80.0)])
def test_table_builds_and_its_nodes_are_quantiles(a, b):
    dist = nig.NIG(a, b, 0.0, 1.0, 50)
    nodes = np.arange(50) * (10.0 / 49) - 5.0
    got = dist.nig_values_from_normal_values(nodes)
    assert np.isfinite(got).all() and np.all(np.diff(got) > 0.0)
    # Each node is solved from its neighbour, ppf from scratch: both to the solver's accuracy. Above
    # the median a node is solved for its upper tail mass Phi(-z), which 1 - norm_cdf(z) holds only
    # to its rounding: there it is the mirror image's lower quantile, -NIG(a, -b).ppf(Phi(-z)).
    q = norm_cdf(nodes)
    upper = nodes > 0.0
    tail = np.where(upper, norm_cdf(-nodes), q)
    exact = np.where(upper, -nig.NIG(a, -b, 0.0, 1.0).ppf(norm_cdf(-nodes)), dist.ppf(q))
    bad = off_promise(dist, q, got, exact, tail)
    assert bad.size == 0, [(nodes[i], got[i], exact[i]) for i in bad]


def test_heavy_table_of_the_report():
    # Its lowest node needs q = 2.9e-7, which the old bracket (10^4 scales) could not reach.
    mapped = nig.NIG(1.0, 0.9995).nig_values_from_normal_values(np.array([-5.0, 0.0, 5.0]))
    assert np.isfinite(mapped).all() and mapped[2] > 1e4


# --- the density at a tiny scale ----------------------------------------------


def test_density_where_a_tiny_scale_lifts_an_underflowing_standard_density(quantiles):
    # g(y) is below the smallest normal double at the first three points; g(y) / scale is a
    # normal double at the first two and subnormal (right to its last bit) at the third; at the
    # fourth g itself is normal. The tolerance is the density's own: its exponent, about -745
    # here, is rounded to a relative eps.
    rows = sets_of(quantiles, "pdf")["scale_1e-300"]
    got = nig.NIG(**params_of(rows)).pdf(rows["x"])
    true = rows["value"]
    normal = true >= np.finfo(np.float64).tiny
    assert normal.sum() >= 3 and (~normal).any()
    np.testing.assert_allclose(got[normal], true[normal], rtol=1e-12)
    assert np.all(np.abs(got[~normal] - true[~normal]) <= np.spacing(0.0))
