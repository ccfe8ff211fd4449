"""The quantile `ppf` against the mpmath reference table, its round trip with
`cdf`, its limits and its failures."""

import re

import numpy as np
import pytest

import nig

CASES = [
    "default",
    "sym",
    "negskew",
    "heavy99",
    "heavy45",
    "bclose_pos",
    "bclose_neg",
    "scale100",
    "scale001",
    "loc1000",
    "near_normal",
    "near_normal_skew",
    # large a, strong skew of either sign, the bulk 5 to 11 sd from loc
    "skew_a125",
    "skew_a88",
    "skew_a186",
    "skew_a60",
    "negskew_a150",
    "negskew_a300",
]

EPS = np.finfo(np.float64).eps
# The bisection fallback stops at a relative width of 2^-29 (1.9e-9); Newton
# stops on a step below 1e-12 or a few ulp.
X_TOL = 4e-9
# Above q = 1/2 the cdf is 1 minus the upper-tail integral, so it moves in the
# steps of the doubles just below 1 (eps/2); a quantile there is resolved only
# to about that step divided by the density, which far out in the upper tail
# is hundreds of times X_TOL. Allowed there: EPS_STEPS * eps / pdf(x) on top of
# X_TOL. The largest excess over X_TOL measured on the reference table and the
# round trips below is 0.4 eps / pdf(x) (heavy99, near_normal).
EPS_STEPS = 2

LOWER_MESSAGE = "Failed to find a suitable lower bound for PPF computation."
UPPER_MESSAGE = "Failed to find a suitable upper bound for PPF computation."
DOMAIN_MESSAGE = "The domain of integration is not sensible; please check the bounds."


def exact(message):
    return f"^{re.escape(message)}$"


@pytest.fixture(scope="module")
def ppf_table(reference):
    return reference("ppf")


def rows_of(table, case):
    rows = table[table["case"] == case]
    assert rows.size > 0, f"no reference rows for {case}"
    return rows


def params_of(rows):
    first = rows[0]
    return dict(a=first["a"], b=first["b"], loc=first["loc"], scale=first["scale"])


def allowed_error(dist, scale, q, x):
    """|ppf(q) - x| allowed at the true quantile x of q: 4e-9 max(|x|, scale),
    plus the resolution of the cdf above 1/2. The density (checked against
    mpmath by the pdf tests) only sets the size of the allowance."""
    tol = X_TOL * np.maximum(scale, np.abs(x))
    upper = q > 0.5
    tol[upper] += EPS_STEPS * EPS / dist.pdf(x[upper])
    return tol


def reach_of(rows):
    """Which quantiles the bracket searches can reach: their 100th candidates
    are loc -+ 10000 scale. Quantiles within a unit of scale of that limit
    are left out."""
    params = params_of(rows)
    offset = (rows["value"] - params["loc"]) / params["scale"]
    return np.abs(offset) < 9999.0, offset < -10001.0, offset > 10001.0


@pytest.mark.parametrize("case", CASES)
def test_matches_reference(ppf_table, case):
    rows = rows_of(ppf_table, case)
    assert rows["x"].min() <= 1e-300 and rows["x"].max() >= 1.0 - 1e-10
    reachable, _, _ = reach_of(rows)
    assert reachable.sum() >= 25
    q, ref = rows["x"][reachable], rows["value"][reachable]
    params = params_of(rows)
    dist = nig.NIG(**params)
    got = dist.ppf(q)
    err = np.abs(got - ref)
    tol = allowed_error(dist, params["scale"], q, ref)
    bad = np.flatnonzero(~(err <= tol))
    assert bad.size == 0, [(q[i], got[i], ref[i], err[i] / tol[i]) for i in bad[:5]]


@pytest.mark.parametrize("case", ["bclose_pos", "bclose_neg"])
def test_quantile_beyond_ten_thousand_scales_is_found(ppf_table, case):
    # With b within 1e-6 of -+a one tail decays like |y|^-3/2 out to 1e6, so
    # the extreme quantiles lie beyond loc -+ 10000 scale, where the bracket
    # of the earlier solver stopped with its error.
    rows = rows_of(ppf_table, case)
    _, below, above = reach_of(rows)
    far = below | above
    assert far.sum() >= 5
    params = params_of(rows)
    dist = nig.NIG(**params)
    q, ref = rows["x"][far], rows["value"][far]
    err = np.abs(dist.ppf(q) - ref)
    tol = allowed_error(dist, params["scale"], q, ref)
    assert np.all(err <= tol), [(qi, e / t) for qi, e, t in zip(q, err, tol)]


@pytest.mark.parametrize("case", CASES)
def test_zero_and_one_are_the_ends_of_the_line(ppf_table, case):
    got = nig.NIG(**params_of(rows_of(ppf_table, case))).ppf(np.array([0.0, -0.0, 1.0]))
    assert got.tolist() == [-np.inf, -np.inf, np.inf]


@pytest.mark.parametrize("case", CASES)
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
    tol = allowed_error(dist, scale, c, x)
    bad = np.flatnonzero(~(err <= tol))
    assert bad.size == 0, [(x[i], c[i], got[i], err[i] / tol[i]) for i in bad[:5]]


# --- failures -----------------------------------------------------------------


@pytest.mark.parametrize("case", ["default", "scale001", "loc1000"])
@pytest.mark.parametrize(
    "q, exc, message",
    [
        (-1e-300, RuntimeError, exact(LOWER_MESSAGE)),
        (-0.5, RuntimeError, exact(LOWER_MESSAGE)),
        (-np.inf, RuntimeError, exact(LOWER_MESSAGE)),
        (1.0 + EPS, RuntimeError, exact(UPPER_MESSAGE)),
        (2.0, RuntimeError, exact(UPPER_MESSAGE)),
        (np.inf, RuntimeError, exact(UPPER_MESSAGE)),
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
        (0, -1.0, RuntimeError, exact(LOWER_MESSAGE)),
        (6543, np.nan, ValueError, re.escape(DOMAIN_MESSAGE)),
        (9999, 2.0, RuntimeError, exact(UPPER_MESSAGE)),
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
    assert np.abs(got - inner["value"]).max() <= X_TOL * 1030.0


def test_tiny_probability_gives_the_far_tail_quantile(ppf_table):
    rows = rows_of(ppf_table, "default")
    ref = rows["value"][rows["x"] == 1e-300]
    assert ref.size == 1 and ref[0] < -300.0
    (got,) = nig.NIG().ppf(np.array([1e-300]))
    assert got == pytest.approx(ref[0], rel=X_TOL)
