"""The normal-to-NIG quantile map, nig_values_from_normal_values: y = F^-1(Phi(x))
through a cubic spline of exact quantiles at spline_points normal values on [-5, 5].

At the nodes the map gives the quantile solver's quantiles
(test_quantile_solver.py); between them test_reference.py checks it against
the mpmath table reference/map.csv with the interpolation error measured for
the default grid of 200 points.
"""

import numpy as np
import pytest
from numpy.testing import assert_allclose, assert_array_equal

import nig
from _helpers import ONE_D_MESSAGE, norm_cdf, raises_exactly

# The map's own grid for the default spline_points: node i is i * 10 / 199 - 5.
NODES = np.arange(200) * (10.0 / 199) - 5.0

# The parameter sets of the mpmath map table.
PARAMS = {"default": dict(a=1.5, b=0.5), "heavy99": dict(a=1.0, b=0.99)}


def node_quantiles(params, z):
    """The solver's quantiles F^-1(Phi(z)), each solved for its tail mass on
    its own side of the median, as the table solves its nodes: Phi(z) up to
    z = 0; above, Phi(-z) as the lower tail of the mirror image -X ~ NIG(a,
    -b, -loc, scale) (ppf(Phi(z)) would take 1 - Phi(z), off by the rounding
    of Phi(z))."""
    z = np.atleast_1d(np.asarray(z, dtype=np.float64))
    a, b, loc, scale = params["a"], params["b"], params.get("loc", 0.0), params.get("scale", 1.0)
    lower = nig.NIG(a, b, loc, scale).ppf(norm_cdf(z))
    upper = -nig.NIG(a, -b, -loc, scale).ppf(norm_cdf(-z))
    return np.where(z <= 0.0, lower, upper)


@pytest.fixture(scope="module", params=list(PARAMS))
def case(request):
    """(name, object) for each parameter set of the mpmath map table."""
    return request.param, nig.NIG(**PARAMS[request.param])


@pytest.fixture(scope="module")
def default():
    return nig.NIG()


# --- the table ---------------------------------------------------------------


def test_ends_are_flat_and_exact(case):
    name, dist = case
    low, high = dist.nig_values_from_normal_values(NODES[[0, -1]])
    assert_allclose([low, high], node_quantiles(PARAMS[name], NODES[[0, -1]]), rtol=1e-13)
    assert NODES[-1] == 5.0
    below = [-5.0, -5.0 - 1e-12, -6.0, -1e300, -np.inf]
    above = [5.0, 5.0 + 1e-12, 6.0, 1e300, np.inf]
    assert_array_equal(dist.nig_values_from_normal_values(below), [low] * len(below))
    assert_array_equal(dist.nig_values_from_normal_values(above), [high] * len(above))


def random_tables(n, seed):
    """(a, b, loc, scale, spline_points) drawn as the property tests draw
    parameters: a log-uniform in [1e-3, 1e4], b = a r with r uniform in
    [-1, 1] (the first three r = 1, -1 and 0), loc 0 or uniform in
    [-1e6, 1e6], scale log-uniform in [1e-3, 1e3], 50 to 250 nodes."""
    rng = np.random.default_rng(seed)
    tables = []
    for i in range(n):
        a = 10.0 ** rng.uniform(-3.0, 4.0)
        r = (1.0, -1.0, 0.0)[i] if i < 3 else rng.uniform(-1.0, 1.0)
        loc = 0.0 if i % 2 else rng.uniform(-1e6, 1e6)
        tables.append((a, a * r, loc, 10.0 ** rng.uniform(-3.0, 3.0), int(rng.integers(50, 251))))
    return tables


MONOTONY_TABLES = [
    pytest.param(1.5, 0.5, 0.0, 1.0, 200, id="default"),
    pytest.param(1.0, 0.99, 0.0, 1.0, 200, id="heavy99"),
] + [
    pytest.param(*t, id=f"a={t[0]:.3g},b={t[1]:.3g},loc={t[2]:.3g},scale={t[3]:.3g},n={t[4]}")
    for t in random_tables(25, 20250102)
]


@pytest.mark.parametrize("a, b, loc, scale, spline_points", MONOTONY_TABLES)
def test_map_is_non_decreasing(a, b, loc, scale, spline_points):
    """The table holds increasing quantiles; between nodes a cubic spline can
    still overshoot where the quantiles bend sharply, which with a few dozen
    nodes or more it does not do: on 200,001 points of [-7, 7] (hundreds per
    node interval) and the nodes -5, 0 and 5 the map is finite and never
    falls, and it spans the body (F^-1(Phi(5)) above F^-1(Phi(-5)))."""
    z = np.unique(np.concatenate([np.linspace(-7.0, 7.0, 200_001), [-5.0, 0.0, 5.0]]))
    y = nig.NIG(a, b, loc, scale, spline_points).nig_values_from_normal_values(z)
    assert np.isfinite(y).all()
    falls = np.flatnonzero(np.diff(y) < 0.0)
    assert falls.size == 0, [(z[i], y[i], y[i + 1]) for i in falls[:5]]
    assert y[-1] > y[0]


# Quantiles at the top of the double range and beyond it: (parameters, spline_points).
HUGE_QUANTILES = {
    # The lower nodes up to z = -3.9 lie beyond the largest double; ppf(0.5) is -2.31e300.
    "scale1e300_b_eq_minus_a": (dict(a=1.0, b=-1.0, loc=0.0, scale=1e300), 200),
    # Every node finite, the terms of the spline's system beyond the largest double.
    "nodes_near_the_top": (
        dict(
            a=0.06461470396977687,
            b=-0.06461470396977687,
            loc=2.565496988399651e293,
            scale=1.0691368049868552e295,
        ),
        200,
    ),
    "scale1e307": (dict(a=1.5, b=0.5, loc=0.0, scale=1e307), 200),
    # One finite node (z = 5), or a few, between infinite ones.
    "one_finite_node": (dict(a=1.0, b=-1.0, loc=0.0, scale=1e300), 2),
    "few_finite_nodes": (dict(a=1.0, b=1.0, loc=0.0, scale=1e300), 7),
}


@pytest.mark.parametrize("name", list(HUGE_QUANTILES))
def test_no_nan_where_quantiles_reach_the_top_of_the_doubles(name):
    """Infinite end nodes, and finite nodes so large that the spline's
    arithmetic overflowed, made the map NaN between the nodes (every value
    between -5 and 5 for the first two sets). The nodes are the solver's
    quantiles, infinite beyond the doubles; in between, the spline through
    the finite nodes, and beyond the outermost of those the infinite end
    value: never NaN for a number."""
    params, spline_points = HUGE_QUANTILES[name]
    dist = nig.NIG(**params, spline_points=spline_points)
    nodes = np.arange(spline_points) * (10.0 / (spline_points - 1)) + -5.0
    z = np.sort(np.concatenate([[-np.inf, -1e300], np.linspace(-6.0, 6.0, 24_001), nodes, [1e300, np.inf]]))
    mapped = dist.nig_values_from_normal_values(z)
    assert not np.isnan(mapped).any()
    assert_allclose(dist.nig_values_from_normal_values(nodes), node_quantiles(params, nodes), rtol=1e-13)
    if spline_points == 200:
        assert np.all(mapped[1:] >= mapped[:-1])


def test_map_of_huge_quantiles_interpolates_its_finite_nodes():
    """NaN at z = 0 before; now within the interpolation error (6e-7) of
    ppf(0.5) = -2.31e300, which the finite nodes around it carry."""
    dist = nig.NIG(1.0, -1.0, 0.0, 1e300)
    assert_allclose(dist.nig_values_from_normal_values([0.0]), dist.ppf([0.5]), rtol=1e-5)


def test_nan_gives_nan_and_leaves_the_rest_alone(default):
    x = np.array([np.nan, -1.0, np.nan, 0.3, np.inf, -5.0, 2.7182818, np.nan])
    nan = np.isnan(x)
    y = default.nig_values_from_normal_values(x)
    assert np.all(np.isnan(y[nan]))
    assert_array_equal(y[~nan], default.nig_values_from_normal_values(x[~nan]))


@pytest.mark.parametrize(
    "make",
    [
        list,
        lambda v: v.astype(np.float32),
        lambda v: np.repeat(v, 3)[1::3],
        lambda v: v[::-1].copy()[::-1],
    ],
    ids=["list", "float32", "strided-view", "reversed-view"],
)
def test_other_input_forms_give_the_same_map(default, make):
    # Values that float32 holds exactly, so every form carries the same numbers.
    x = np.array([-7.0, -4.75, -0.5, 0.0, 0.125, 1.5, 4.875, 5.0])
    assert_array_equal(
        default.nig_values_from_normal_values(make(x)), default.nig_values_from_normal_values(x)
    )


# --- when the table is built -------------------------------------------------


def test_first_call_with_empty_input_builds_the_table(default):
    fresh = nig.NIG()
    out = fresh.nig_values_from_normal_values(np.empty(0))
    assert out.shape == (0,) and out.dtype == np.float64
    # That the empty call ran the build shows where the build fails (spline_points=0 below);
    # here: the table it left is the one every object of these parameters gets, and stays.
    x = np.concatenate([NODES, NODES[:-1] + 0.3 * (NODES[1] - NODES[0]), [-9.0, 9.0]])
    first = fresh.nig_values_from_normal_values(x)
    assert_array_equal(first, default.nig_values_from_normal_values(x))
    assert_array_equal(fresh.nig_values_from_normal_values(x), first)


def test_two_points_give_the_line_through_the_end_quantiles():
    dist = nig.NIG(spline_points=2)
    low, high = dist.nig_values_from_normal_values([-5.0, 5.0])
    assert_allclose([low, high], node_quantiles(dict(a=1.5, b=0.5), [-5.0, 5.0]), rtol=1e-13)
    x = np.linspace(-5.0, 5.0, 1001)
    line = low + (x + 5.0) * ((high - low) / 10.0)
    assert_allclose(dist.nig_values_from_normal_values(x), line, rtol=1e-14, atol=1e-14 * abs(high))
    assert_array_equal(
        dist.nig_values_from_normal_values([-np.inf, -6.0, -5.0, 5.0, 6.0, np.inf]),
        [low, low, low, high, high, high],
    )


ONE_NODE = "spline_points = 1: the table of nig_values_from_normal_values needs at least 2 nodes"


@pytest.mark.parametrize(
    "spline_points, shape, exc, message",
    [
        pytest.param(
            0,
            {},
            RuntimeError,
            "At least two data points are required for spline interpolation",
            id="spline_points=0",
        ),
        # Checked before the nodes are solved, whatever the shape: one node has no step
        # (10 / 0), and the solver would meet the NaN node -5 + 0 * inf.
        pytest.param(1, {}, ValueError, ONE_NODE, id="spline_points=1"),
        pytest.param(1, {"a": 1.0, "b": 1.5}, ValueError, ONE_NODE, id="spline_points=1-invalid-shape"),
        # Rejected before anything is allocated (two tables of 16 GiB each otherwise).
        pytest.param(
            2**31, {}, ValueError, "spline_points must be at most 2147483647", id="spline_points=2**31"
        ),
        pytest.param(
            2**64 - 1, {}, ValueError, "spline_points must be at most 2147483647", id="spline_points=2**64-1"
        ),
    ],
)
def test_unbuildable_table_fails_every_call_and_spares_the_other_methods(spline_points, shape, exc, message):
    dist = nig.NIG(**shape, spline_points=spline_points)
    # The dimension check comes before the build.
    with raises_exactly(RuntimeError, ONE_D_MESSAGE):
        dist.nig_values_from_normal_values(np.zeros((2, 2)))
    # A failed build stores no table: every later call tries again and fails the same way,
    # also with an empty input.
    for x in (np.empty(0), np.array([0.0, 1.0]), np.empty(0)):
        with raises_exactly(exc, message):
            dist.nig_values_from_normal_values(x)

    same = nig.NIG(**shape)
    x = np.array([-2.0, 0.0, 0.5, 3.0])
    q = np.array([1e-6, 0.25, 0.5, 0.975])
    assert_array_equal(dist.pdf(x), same.pdf(x))
    assert_array_equal(dist.cdf(x), same.cdf(x))
    assert_array_equal(dist.ppf(q), same.ppf(q))
