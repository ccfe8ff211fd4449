"""The uniform clamped cubic spline, exercised directly through the test-only
module `_nig_spline_testing` (built from tests/_spline_ext).

Expected values come from closed forms (lines, sin) evaluated in NumPy or, for
a slightly uneven grid, from a dense solve of the spline's defining equations;
never from the spline itself.
"""

import itertools
import math

import numpy as np
import pytest
from _nig_spline_testing import CubicSpline
from numpy.testing import assert_allclose, assert_array_equal

from _helpers import EPS, raises_exactly


@pytest.fixture(params=["sin", "inf-inside"])
def end_spline(request):
    """Splines whose end pieces need not give the end ordinates exactly: sin
    has curvature at both ends (the end pieces carry rounding); an infinite
    ordinate inside makes every coefficient NaN, so only the flat branches
    can return finite values there."""
    x = np.linspace(0.5, 3.0, 26)
    y = np.sin(x)
    if request.param == "inf-inside":
        y[12] = np.inf
    return CubicSpline(x, y), x, y


# --- two points ---------------------------------------------------------------


@pytest.mark.parametrize(
    "x0, x1, y0, y1",
    [(0.0, 1.0, 0.0, 1.0), (-2.5, 4.0, 3.0, -7.0), (1e6, 1e6 + 0.5, 1e-3, 2e-3), (0.1, 0.3, 5.0, 5.0)],
)
def test_two_points_give_the_line_between_them(x0, x1, y0, y1):
    spline = CubicSpline(np.array([x0, x1]), np.array([y0, y1]))
    t = np.linspace(0.0, 1.0, 101)
    inside = x0 + t * (x1 - x0)
    line = y0 + (inside - x0) * ((y1 - y0) / (x1 - x0))
    assert_allclose(spline.evaluate(inside), line, rtol=1e-13, atol=1e-13 * max(abs(y0), abs(y1)))
    outside = np.array([x0 - 1.0, x0 - 1e-9 * abs(x1 - x0), x1 + 1e-9 * abs(x1 - x0), x1 + 1.0])
    assert_array_equal(spline.evaluate(outside), [y0, y0, y1, y1])


# --- outside the grid and non-finite arguments -------------------------------


def test_flat_ends_are_exact(end_spline):
    spline, x, y = end_spline
    below = [x[0], np.nextafter(x[0], -np.inf), x[0] - 1.0, -1e300, -np.inf]
    above = [x[-1], np.nextafter(x[-1], np.inf), x[-1] + 1.0, 1e300, np.inf]
    # `==`, not closeness: the ends themselves take the flat branches.
    for value in below:
        assert spline(value) == y[0]
    for value in above:
        assert spline(value) == y[-1]
    assert_array_equal(spline.evaluate(np.array(below + above)), [y[0]] * 5 + [y[-1]] * 5)


def test_nan_gives_nan(end_spline):
    spline, _, _ = end_spline
    assert math.isnan(spline(math.nan))
    assert np.isnan(spline.evaluate(np.array([math.nan]))).all()


@pytest.mark.parametrize(
    "x, y, probes, expected",
    [
        # All abscissae equal: every gap equals the zero spacing.
        (
            [1.0, 1.0, 1.0],
            [4.0, 5.0, 6.0],
            [-np.inf, 0.0, 1.0, np.nextafter(1.0, 2.0), 2.0, np.inf],
            [4, 4, 4, 6, 6, 6],
        ),
        # Decreasing grid: at or below the first node is the first value, anything above the last.
        ([3.0, 2.0, 1.0], [7.0, 8.0, 9.0], [-np.inf, 1.0, 2.0, 3.0, 3.5, np.inf], [7, 7, 7, 7, 9, 9]),
    ],
    ids=["all-equal", "decreasing"],
)
def test_degenerate_grids_are_step_functions(x, y, probes, expected):
    spline = CubicSpline(np.array(x), np.array(y))
    assert_array_equal(spline.evaluate(np.array(probes)), np.array(expected, dtype=float))
    assert math.isnan(spline(math.nan))


# --- reproduction ---------------------------------------------------------------


@pytest.mark.parametrize(
    "slope, intercept, start, step, n",
    [
        (2.0, -1.0, 0.0, 1.0, 2),
        (2.0, -1.0, 0.0, 1.0, 3),
        (-0.75, 3.0, -5.0, 10.0 / 199.0, 200),
        (1e3, 1e-2, 1.0, 0.1, 57),
        (0.0, 4.25, -1.0, 0.5, 9),
    ],
)
def test_straight_line_is_reproduced(slope, intercept, start, step, n):
    x = start + step * np.arange(n)
    spline = CubicSpline(x, slope * x + intercept)
    probes = np.linspace(x[0], x[-1], 20 * n + 1)
    scale = np.abs(slope * probes + intercept).max() + abs(slope * step)
    assert_allclose(spline.evaluate(probes), slope * probes + intercept, rtol=0, atol=100 * EPS * scale)


@pytest.mark.parametrize(
    "x",
    [
        np.arange(50) * 0.1,
        np.linspace(-5.0, 5.0, 200),
        np.linspace(1e3, 1e3 + 7.0, 71),
        np.array([0.0, 0.001, 0.010]),
    ],
    ids=["step-0.1", "linspace-200", "offset-grid", "uneven-within-tolerance"],
)
def test_node_argument_returns_its_ordinate(x):
    y = np.cos(3.0 * x) + 0.2 * x
    spline = CubicSpline(x, y)
    assert_allclose(spline.evaluate(x), y, rtol=0, atol=64 * EPS * np.abs(y).max())
    assert_allclose([spline(v) for v in x], y, rtol=0, atol=64 * EPS * np.abs(y).max())


@pytest.mark.parametrize("n", [7, 27])
def test_node_argument_returns_its_ordinate_exactly_over_many_decades(n):
    """The map's grid, i * (10 / (n - 1)) + (-5), and ordinates over thirteen
    decades, as in a table of a power-law tail. For most nodes of these grids
    the position (x - x[0]) / h rounds to just below the node's index; the
    piece below, at its far end, is off by the rounding of terms of 1e13 (the
    map's node z = 5/3 of NIG(1, -1) with 7 nodes missed by 4e-5)."""
    x = np.arange(n) * (10.0 / (n - 1)) + -5.0
    y = -np.exp(-6.0 * x)
    spline = CubicSpline(x, y)
    assert_array_equal(spline.evaluate(x), y)


def _clamped_spline_by_dense_solve(x, y):
    """Coefficients (b, c, d) from the defining equations, solved densely: chord
    slopes at the ends, the diagonal from the actual node distances and the
    first gap everywhere else."""
    n = len(x)
    h = x[1] - x[0]
    matrix = np.zeros((n, n))
    rhs = np.zeros(n)
    matrix[0, :2] = [2 * h, h]
    matrix[-1, -2:] = [h, 2 * h]
    for i in range(1, n - 1):
        matrix[i, i - 1 : i + 2] = [h, 2 * (x[i + 1] - x[i - 1]), h]
        rhs[i] = 3 / h * (y[i + 1] - y[i]) - 3 / h * (y[i] - y[i - 1])
    c = np.linalg.solve(matrix, rhs)
    b = np.diff(y) / h - h * (c[1:] + 2 * c[:-1]) / 3
    d = np.diff(c) / (3 * h)
    return b, c[:-1], d


@pytest.mark.parametrize(
    "gaps",
    [
        # Gaps jitter by up to 0.008 around the first gap, 0.25 (sin(0) = 0): within the tolerance.
        0.25 + 0.008 * np.sin(np.arange(40) * 1.7),
        # Every gap but the first 0.0049 longer: the first gap's guess of the piece drifts by eight
        # pieces over the grid.
        np.concatenate([[0.25], np.full(399, 0.2549)]),
    ],
    ids=["jitter", "drift"],
)
def test_slightly_uneven_grid_follows_the_clamped_system(gaps):
    x = np.concatenate([[0.0], np.cumsum(gaps)])
    y = np.exp(-0.3 * x) * np.cos(x)
    b, c, d = _clamped_spline_by_dense_solve(x, y)
    spline = CubicSpline(x, y)
    # Each piece at its midpoint and at its start, where the value is the ordinate.
    mid = 0.5 * (x[:-1] + x[1:])
    t = mid - x[:-1]
    expected = y[:-1] + t * (b + t * (c + t * d))
    assert_allclose(spline.evaluate(mid), expected, rtol=1e-12, atol=1e-13)
    assert_array_equal(spline.evaluate(x), y)


# --- convergence on a smooth function ----------------------------------------
#
# Away from the ends the clamped spline interpolates sin to O(h^4) (bounded by
# 5/384 h^4 max|f''''|). The chord slopes are wrong at the ends by about
# f''(end) h / 2, which costs O(h^2) next to the ends; when f'' vanishes at
# both ends (sin on [0, pi]) the slope error is O(h^2) and the end error O(h^3).


def _sin_errors(lo, hi, n):
    x = np.linspace(lo, hi, n)
    spline = CubicSpline(x, np.sin(x))
    probes = np.linspace(lo, hi, 20001)
    error = np.abs(spline.evaluate(probes) - np.sin(probes))
    quarter = 0.25 * (hi - lo)
    interior = (probes > lo + quarter) & (probes < hi - quarter)
    return x[1] - x[0], error[interior].max(), error.max()


@pytest.mark.parametrize(
    "lo, hi, end_order",
    [(0.5, 3.0, 2.0), (-1.0, 2.0, 2.0), (0.0, math.pi, 3.0)],
    ids=["sin-on-0.5..3", "sin-on-(-1)..2", "sin-on-0..pi"],
)
def test_sin_error_shrinks_at_the_expected_order(lo, hi, end_order):
    runs = [_sin_errors(lo, hi, n) for n in (81, 161, 321)]
    for h, interior, _ in runs:
        assert interior <= 5.0 / 384.0 * h**4
    for (h0, interior0, whole0), (h1, interior1, whole1) in itertools.pairwise(runs):
        assert math.log(interior0 / interior1) / math.log(h0 / h1) == pytest.approx(4.0, abs=0.15)
        assert math.log(whole0 / whole1) / math.log(h0 / h1) == pytest.approx(end_order, abs=0.15)


# --- validation -----------------------------------------------------------------


@pytest.mark.parametrize(
    "x",
    [
        [0.0, 1000.0, 2000.02],  # 0.02 off a gap of 1000: the tolerance is absolute
        [0.0, 1.0, 2.008, 3.024],  # each gap is within 0.01 of its neighbour, not of the first
        [0.0, 2.0**-9, np.nextafter(0.01390625, 1.0)],  # one ulp beyond a deviation of exactly 0.01
    ],
    ids=["absolute-tolerance", "against-first-gap", "just-beyond"],
)
def test_uneven_grid_is_rejected(x):
    with raises_exactly(RuntimeError, "x array is not evenly spaced"):
        CubicSpline(np.array(x), np.zeros(len(x)))


@pytest.mark.parametrize(
    "x",
    [
        [0.0, 0.001, 0.010],  # gaps 0.001 and 0.009
        [0.0, 1.0, 2.009, 3.0],  # deviations 0.009 and -0.009
        [0.0, 2.0**-9, 0.01390625],  # deviation of exactly 0.01: the comparison is strict
        [0.0, 1.0, math.nan],  # a NaN deviation is not a failure
    ],
    ids=["small-gaps", "both-signs", "exactly-0.01", "nan-gap"],
)
def test_grid_within_tolerance_is_accepted(x):
    y = np.arange(len(x), dtype=float)
    spline = CubicSpline(np.array(x), y)
    assert spline(x[0]) == y[0]


@pytest.mark.parametrize(
    "x, y, message",
    [
        (np.zeros(1), np.zeros(2), "x and y arrays must have the same length"),
        (np.array([0.0, 5.0, 5.5]), np.zeros(2), "x and y arrays must have the same length"),
        (np.zeros(1), np.zeros(1), "At least two data points are required for spline interpolation"),
        (np.zeros(0), np.zeros(0), "At least two data points are required for spline interpolation"),
        (np.zeros((2, 3)), np.zeros(6), "x and y arrays must be one-dimensional"),
        (np.zeros(4), np.zeros((4, 1)), "x and y arrays must be one-dimensional"),
        (np.zeros((1, 1)), np.zeros((1, 1)), "x and y arrays must be one-dimensional"),
        (np.float64(1.0), np.zeros(3), "x and y arrays must be one-dimensional"),
    ],
    ids=[
        "len-1-vs-2",
        "uneven-and-mismatched",
        "two-of-len-1",
        "empty",
        "2d-x",
        "2d-y",
        "2d-tiny",
        "scalar-x",
    ],
)
def test_checks_run_in_order(x, y, message):
    with raises_exactly(RuntimeError, message):
        CubicSpline(x, y)


def test_more_than_int32_max_points_is_rejected():
    # Zero-stride views: 2^31 points without allocating them. The check comes
    # before anything is copied.
    many = np.broadcast_to(np.float64(0.0), (2**31,))
    with raises_exactly(ValueError, "CubicSpline supports at most 2147483647 points"):
        CubicSpline(many, many)
    with raises_exactly(RuntimeError, "x and y arrays must have the same length"):
        CubicSpline(many, np.broadcast_to(np.float64(0.0), (2**31 + 1,)))


# --- memory layout -----------------------------------------------------------------


def _views(n):
    """(x, y) pairs of non-contiguous float64 views, each holding n points."""
    x = np.linspace(-2.0, 3.0, n)
    y = np.sin(2.0 * x) + x
    wide_x = np.repeat(x, 3)
    wide_y = np.repeat(y, 3)
    table = np.stack([x, y], axis=1)  # (n, 2), C order: columns are strided
    backwards_x = x[::-1].copy()  # decreasing, so that [::-1] is increasing
    return {
        "step-3": (wide_x[::3], wide_y[::3]),
        "columns": (table[:, 0], table[:, 1]),
        "fortran-rows": (np.asfortranarray(np.stack([x, y]))[0], np.asfortranarray(np.stack([x, y]))[1]),
        "negative-stride": (backwards_x[::-1], y[::-1].copy()[::-1]),
        "zero-stride-y": (x, np.broadcast_to(np.float64(1.5), (n,))),
    }


@pytest.mark.parametrize("kind", list(_views(4)))
def test_strided_input_matches_contiguous_copy(kind):
    x, y = _views(41)[kind]
    assert not (x.flags.c_contiguous and y.flags.c_contiguous)
    strided = CubicSpline(x, y)
    contiguous = CubicSpline(np.ascontiguousarray(x), np.ascontiguousarray(y))
    probes = np.linspace(x[0] - 0.5, x[-1] + 0.5, 1001)
    assert_array_equal(strided.evaluate(probes), contiguous.evaluate(probes))
    assert_array_equal(strided.evaluate(np.ascontiguousarray(x)), contiguous.evaluate(x))


def test_spline_keeps_no_reference_to_its_input():
    x = np.linspace(0.0, 1.0, 11)
    y = x**3
    spline = CubicSpline(x, y)
    probes = np.linspace(-0.1, 1.1, 97)
    before = spline.evaluate(probes)
    x *= 2.0
    y[:] = 7.0
    assert_array_equal(spline.evaluate(probes), before)


# --- ordinates that double arithmetic cannot carry through the solve ----------


@pytest.mark.parametrize(
    "shape, exponent", [("sinh", 1023), ("zigzag", 1016), ("zigzag", 901)], ids=lambda v: str(v)
)
def test_large_ordinates_give_the_scaled_spline(shape, exponent):
    """Ordinates near the top of the double range overflowed the system's
    terms (NaN almost everywhere between the nodes; the first two cases).
    They are scaled by a power of two for the solve, which is exact: the
    spline of 2^k y is 2^k times the spline of y, bit for bit, wherever that
    is a double."""
    x = np.arange(200) * (10.0 / 199) + -5.0
    y = np.sinh(x) / np.sinh(5.0) if shape == "sinh" else np.where(np.arange(200) % 2, 1.0, -1.0)
    probes = np.linspace(-5.5, 5.5, 20_001)
    small = CubicSpline(x, y).evaluate(probes)
    large = CubicSpline(x, np.ldexp(y, exponent)).evaluate(probes)
    assert_array_equal(large, np.ldexp(small, exponent))


@pytest.mark.parametrize(
    "low, high", [(3, 0), (0, 2), (5, 7)], ids=["-inf-below", "+inf-above", "infinite-at-both-ends"]
)
def test_infinite_end_ordinates_leave_the_bulk_alone(low, high):
    """Infinite ordinates at the ends (quantiles beyond the doubles) made every
    coefficient NaN. The spline now runs through the finite nodes alone, and
    beyond the outermost of them gives the infinite end value."""
    x = np.arange(40) * (10.0 / 39) + -5.0
    y = np.sinh(x)
    y[:low] = -np.inf
    y[len(y) - high :] = np.inf
    kept = slice(low, len(y) - high)
    spline = CubicSpline(x, y)
    bulk = CubicSpline(x[kept], y[kept])
    inside = np.linspace(x[kept][0], x[kept][-1], 5001)
    assert_array_equal(spline.evaluate(inside), bulk.evaluate(inside))
    beyond_low = np.array([-np.inf, -6.0, x[0], np.nextafter(x[kept][0], -np.inf)])
    beyond_high = np.array([np.nextafter(x[kept][-1], np.inf), x[-1], 6.0, np.inf])
    assert_array_equal(spline.evaluate(beyond_low), np.full(4, y[0]))
    assert_array_equal(spline.evaluate(beyond_high), np.full(4, y[-1]))
    assert math.isnan(spline(math.nan))


@pytest.mark.parametrize(
    "y, probes, expected",
    [
        # One finite node between infinite ends: its ordinate there, the end values beyond.
        (
            [-np.inf, -np.inf, 2.5, np.inf],
            [-1.0, 1.0, 2.0, 2.5, 3.0],
            [-np.inf, -np.inf, 2.5, np.inf, np.inf],
        ),
        # No finite node: the first node of the other sign splits the line.
        (
            [-np.inf, -np.inf, np.inf, np.inf],
            [-1.0, 1.0, 1.5, 2.0, 3.0],
            [-np.inf, -np.inf, -np.inf, np.inf, np.inf],
        ),
        ([np.inf, np.inf], [-1.0, 0.0, 0.5, 2.0], [np.inf] * 4),
    ],
    ids=["one-finite-node", "no-finite-node", "all-the-same"],
)
def test_nodes_that_are_almost_all_infinite(y, probes, expected):
    x = np.arange(len(y), dtype=np.float64)
    spline = CubicSpline(x, np.array(y))
    assert_array_equal(spline.evaluate(np.array(probes)), np.array(expected))
    assert math.isnan(spline(math.nan))
