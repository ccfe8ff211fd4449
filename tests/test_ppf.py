"""The quantile `ppf`: its round trip with `cdf`, its limits and its failures
(its accuracy on the mpmath reference table is checked in test_reference.py)."""

import re

import numpy as np
import pytest

import nig
from _helpers import (
    CDF_PPF_CASES,
    DOMAIN_MESSAGE,
    EPS,
    LOWER_MESSAGE,
    PPF_REL,
    UPPER_MESSAGE,
    exactly,
    params_of,
    ppf_tolerance,
    reach_of,
    rows_of,
)


@pytest.mark.parametrize("case", ["bclose_pos", "bclose_neg"])
def test_quantile_beyond_the_last_bracket_candidate_fails(ppf_table, case):
    # With b within 1e-6 of -+a one tail decays like |y|^-3/2 out to 1e6, so
    # the extreme quantiles lie beyond loc -+ 10000 scale.
    rows = rows_of(ppf_table, case)
    _, below, above = reach_of(rows)
    assert below.any() or above.any()
    dist = nig.NIG(**params_of(rows))
    # The nearest and the farthest unreachable quantile on each side.
    for side, message in [(below, LOWER_MESSAGE), (above, UPPER_MESSAGE)]:
        for q in np.unique(rows["x"][side][[0, -1]] if side.any() else []):
            with pytest.raises(RuntimeError, match=exactly(message)):
                dist.ppf(np.array([q]))


@pytest.mark.parametrize("case", CDF_PPF_CASES)
def test_zero_and_one_are_the_ends_of_the_line(ppf_table, case):
    got = nig.NIG(**params_of(rows_of(ppf_table, case))).ppf(np.array([0.0, -0.0, 1.0]))
    assert got.tolist() == [-np.inf, -np.inf, np.inf]


@pytest.mark.parametrize("case", CDF_PPF_CASES)
def test_round_trip_through_the_tails(ppf_table, case):
    params = params_of(rows_of(ppf_table, case))
    loc, scale = params["loc"], params["scale"]
    dist = nig.NIG(**params)
    # Around the mean, loc + scale b / gamma: the bulk may lie many sd from loc.
    a, b = params["a"], params["b"]
    centre = loc + scale * b / np.sqrt((a - b) * (a + b))
    offsets = scale * np.geomspace(1e-3, 3e3, 120)
    x = np.concatenate([centre - offsets[::-1], [centre], centre + offsets])
    c = dist.cdf(x)
    # Lower tail: the cdf is relatively accurate while it is a normal double.
    # Upper tail: keep the points where the steps of the doubles below 1 still
    # resolve x to well under a unit (1 - c above 1e-12).
    keep = (c >= 1e-300) & (c <= 1.0 - 1e-12)
    assert keep.sum() >= 120
    x, c = x[keep], c[keep]
    got = dist.ppf(c)
    err = np.abs(got - x)
    tol = ppf_tolerance(dist, scale, c, x)
    bad = np.flatnonzero(~(err <= tol))
    assert bad.size == 0, [(x[i], c[i], got[i], err[i] / tol[i]) for i in bad[:5]]


# --- failures -----------------------------------------------------------------


@pytest.mark.parametrize("case", ["default", "scale001", "loc1000"])
@pytest.mark.parametrize(
    "q, exc, message",
    [
        (-1e-300, RuntimeError, exactly(LOWER_MESSAGE)),
        (-0.5, RuntimeError, exactly(LOWER_MESSAGE)),
        (-np.inf, RuntimeError, exactly(LOWER_MESSAGE)),
        (1.0 + EPS, RuntimeError, exactly(UPPER_MESSAGE)),
        (2.0, RuntimeError, exactly(UPPER_MESSAGE)),
        (np.inf, RuntimeError, exactly(UPPER_MESSAGE)),
        (np.nan, ValueError, re.escape(DOMAIN_MESSAGE)),
    ],
    ids=["-1e-300", "-0.5", "-inf", "1+eps", "2", "inf", "nan"],
)
def test_probability_outside_unit_interval_fails(ppf_table, case, q, exc, message):
    dist = nig.NIG(**params_of(rows_of(ppf_table, case)))
    with pytest.raises(exc, match=message):
        dist.ppf(np.array([0.25, q, 0.75]))


@pytest.mark.parametrize(
    "position, bad, exc, message",
    [
        (0, -1.0, RuntimeError, exactly(LOWER_MESSAGE)),
        (6543, np.nan, ValueError, re.escape(DOMAIN_MESSAGE)),
        (9999, 2.0, RuntimeError, exactly(UPPER_MESSAGE)),
    ],
    ids=["first-negative", "middle-nan", "last-above-one"],
)
def test_one_failing_element_in_a_large_array(position, bad, exc, message):
    dist = nig.NIG()
    probe = np.array([1e-6, 0.3, 0.5, 0.999])
    before = dist.ppf(probe)
    q = np.linspace(0.001, 0.999, 10_000)
    q[position] = bad
    with pytest.raises(exc, match=message):
        dist.ppf(q)
    # Still here, and the object gives the same answers as before.
    assert dist.ppf(probe).tobytes() == before.tobytes()
    assert dist.cdf(np.array([-np.inf, np.inf])).tolist() == [0.0, 1.0]


# --- no fixed window: far location, far tail ---------------------------------


def test_far_location_gives_quantiles_near_loc(ppf_table):
    rows = rows_of(ppf_table, "loc1000")
    inner = rows[(rows["x"] >= 1e-6) & (rows["x"] <= 1.0 - 1e-6)]
    got = nig.NIG(**params_of(rows)).ppf(inner["x"])
    assert np.all((got > 980.0) & (got < 1030.0))
    assert np.abs(got - inner["value"]).max() <= PPF_REL * 1030.0


def test_tiny_probability_gives_the_far_tail_quantile(ppf_table):
    rows = rows_of(ppf_table, "default")
    ref = rows["value"][rows["x"] == 1e-300]
    assert ref.size == 1 and ref[0] < -300.0
    (got,) = nig.NIG().ppf(np.array([1e-300]))
    assert got == pytest.approx(ref[0], rel=PPF_REL)
