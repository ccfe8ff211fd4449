"""The distribution function `cdf`: its shape where the integrated tails meet,
its limits and its failures (its accuracy on the mpmath reference tables is
checked in test_reference.py, far from loc and in heavy tails included)."""

import numpy as np
import pytest

import nig
from _helpers import (
    CDF_PPF_CASES,
    NAN_MESSAGE,
    SWEEP_SETS,
    cdf_drops,
    describe,
    evaluate,
    kernel_grid,
    load_reference,
    params_of,
    raises_exactly,
    rows_of,
    sweep_grid,
    sweep_id,
    switch_points,
    table_cases,
    table_grid,
)


def dist_of(rows):
    return nig.NIG(**params_of(rows))


@pytest.mark.parametrize("case", CDF_PPF_CASES)
def test_continuous_where_the_branches_meet(cdf_table, pdf_table, case):
    """Lower and upper tails are integrated from opposite ends: the two
    branches meet without a step, and the central difference there is the
    density."""
    rows = rows_of(cdf_table, case)
    scale = rows[0]["scale"]
    dist = dist_of(rows)
    for point in switch_points(params_of(rows)):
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


MONOTONY_GRIDS = (
    [pytest.param(table_grid, case, id=f"table-{case}") for case in CDF_PPF_CASES]
    + [pytest.param(kernel_grid, case, id=f"kernel-{case}") for case in table_cases("kernel")]
    + [
        pytest.param(lambda ab: (sweep_grid(*ab), dict(a=ab[0], b=ab[1])), ab, id=f"sweep-{sweep_id(*ab)}")
        for ab in SWEEP_SETS
    ]
)


@pytest.mark.parametrize("grid, case", MONOTONY_GRIDS)
def test_monotone_and_within_unit_interval(grid, case):
    """On dense grids through the bulk, both tails and the mode of the
    reference tables' sets, the kernel table's hardest shapes and narrow and
    far-off peaks: in [0, 1], and no drop beyond the noise of separate
    integrals (_helpers.cdf_drops), where the two tails meet included."""
    x, params = grid(case)
    got, errors = evaluate(nig.NIG(**params).cdf, x)
    assert not errors, describe([], errors)
    assert got.min() >= 0.0 and got.max() <= 1.0
    drops = cdf_drops(got, params["a"])
    assert drops.size == 0, "\n".join(
        f"x={x[i]!r} -> {x[i + 1]!r}: {got[i]!r} -> {got[i + 1]!r}" for i in drops[:8]
    )


@pytest.mark.parametrize("case", CDF_PPF_CASES)
def test_infinite_arguments_are_exact(cdf_table, case):
    got = dist_of(rows_of(cdf_table, case)).cdf(np.array([-np.inf, np.inf]))
    assert got.tolist() == [0.0, 1.0]
    assert not np.signbit(got[0])


@pytest.mark.parametrize("a, b", [(-1.0, 0.0), (0.0, 0.0)])
def test_infinite_arguments_do_not_evaluate_the_density(a, b):
    # These parameters make every density evaluation fail (see below).
    assert nig.NIG(a=a, b=b).cdf(np.array([-np.inf, np.inf])).tolist() == [0.0, 1.0]


def nan_case(case):
    """(params, points): the default shape on 999 points of its body, or the
    kernel table's far-off peak (a = 1e5, 45 sd from y = 0) on its points,
    each eight times."""
    if case == "default":
        return dict(a=1.5, b=0.5, loc=0.0, scale=1.0), np.linspace(-5.0, 5.0, 999)
    rows = rows_of(load_reference("kernel"), case)
    return params_of(rows), np.repeat(rows["x"], 8)


@pytest.mark.parametrize("threads", [1, 2], ids=lambda t: f"team={t}")
@pytest.mark.parametrize("where", ["alone", "one-of-three", "first", "inside", "last"])
@pytest.mark.parametrize("case", ["default", "far_p9998"])
def test_nan_argument_is_a_value_error(team, case, where, threads):
    """A NaN alone or among other points (one of three; first, inside or last
    of many), on one thread and on a team of two: the call fails with the
    module's whole message, and the object answers afterwards as a new one
    does."""
    params, x = nan_case(case)
    bad = x.copy()
    if where == "alone":
        bad = np.array([np.nan])
    elif where == "one-of-three":
        bad = np.array([x[0], np.nan, x[-1]])
    else:
        bad[{"first": 0, "inside": 100, "last": -1}[where]] = np.nan
    dist = nig.NIG(**params)
    team.force(threads)
    with raises_exactly(ValueError, NAN_MESSAGE):
        dist.cdf(bad)
    assert dist.cdf(x).tobytes() == nig.NIG(**params).cdf(x).tobytes()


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
