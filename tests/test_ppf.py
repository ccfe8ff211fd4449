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
    UPPER_MESSAGE,
    cdf_allowance,
    exactly,
    params_of,
    ppf_faults,
    rows_of,
)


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
    # Where c is a normal double and 1 - c is well above the steps of the
    # doubles below 1 (1e-12 against 1.1e-16): the cdf's own error in the tail
    # mass that c stands for is then small against it.
    keep = (c >= 1e-300) & (c <= 1.0 - 1e-12)
    assert keep.sum() >= 120
    x, c = x[keep], c[keep]
    bad = ppf_faults(params, c, dist.ppf(c), x, mass_error=cdf_allowance(a, c))
    assert not bad, bad[:5]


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
