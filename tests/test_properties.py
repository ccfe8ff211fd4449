"""Properties that hold for every valid parameter set (a > 0, |b| <= a, scale > 0)
and every finite x, checked with hypothesis over random parameters.

Parameter ranges:
  a      10^-3 ... 10^4 (log-uniform);
  b      a * r, r uniform in [-1, 1], the ends |b| = a included;
  scale  10^-3 ... 10^3 (log-uniform);
  loc    0 or uniform in [-10^6, 10^6].
The bounds are the promises of _helpers.py.

The default profile runs a few dozen derandomised examples per property so that
`make test` gains only seconds; NIG_HYPOTHESIS_PROFILE=long runs thousands of
random ones, by hand.
"""

import os

import numpy as np
from hypothesis import HealthCheck, assume, given, note, settings
from hypothesis import strategies as st

import nig
from _helpers import SMALLEST_NORMAL, cdf_allowance, cdf_drops, ppf_faults, quantile_allowance

settings.register_profile(
    "nig-default",
    max_examples=25,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.register_profile(
    "nig-long",
    max_examples=2000,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow],
)
PROFILE = settings.get_profile(
    "nig-long" if os.environ.get("NIG_HYPOTHESIS_PROFILE") == "long" else "nig-default"
)


def log_uniform(lo_exp, hi_exp):
    return st.floats(lo_exp, hi_exp).map(lambda e: 10.0**e)


@st.composite
def parameters(draw):
    a = draw(log_uniform(-3, 4))
    b = a * draw(st.floats(-1.0, 1.0))
    loc = draw(st.one_of(st.just(0.0), st.floats(-1e6, 1e6)))
    scale = draw(log_uniform(-3, 3))
    return a, b, loc, scale


# Standardised offsets (x - loc) / scale: the body, the tails, and far out.
offsets = st.one_of(
    st.floats(-10.0, 10.0),
    st.floats(-5e3, 5e3),
    st.floats(allow_nan=False, allow_infinity=False),
)


@st.composite
def points(draw, offset_strategy=offsets, max_size=12):
    """Parameters and a short array of finite x, some placed relative to loc and
    scale, some anywhere in the double range."""
    a, b, loc, scale = draw(parameters())
    ys = draw(st.lists(offset_strategy, min_size=1, max_size=max_size))
    anywhere = draw(st.lists(st.floats(allow_nan=False, allow_infinity=False), max_size=3))
    with np.errstate(over="ignore"):
        x = np.array([loc + scale * y for y in ys] + anywhere, dtype=np.float64)
    x = x[np.isfinite(x)]
    return (a, b, loc, scale), x


def make(params, spline_points=5):
    a, b, loc, scale = params
    return nig.NIG(a, b, loc, scale, spline_points)


@PROFILE
@given(points())
def test_pdf_is_finite_and_non_negative(case):
    params, x = case
    note(f"params={params!r} x={x.tolist()!r}")
    p = make(params).pdf(x)
    assert p.dtype == np.float64 and p.shape == x.shape
    assert np.all(np.isfinite(p))
    assert np.all(p >= 0.0)


@PROFILE
@given(points())
def test_cdf_is_in_unit_interval_and_non_decreasing(case):
    """Each value is its own integral, so neighbours may disagree by the
    noise of separate integrals (_helpers.cdf_drops); a larger drop is a
    real fault."""
    params, x = case
    x = np.sort(x)
    note(f"params={params!r} x={x.tolist()!r}")
    c = make(params).cdf(x)
    note(f"cdf={c.tolist()!r}")
    assert np.all((c >= 0.0) & (c <= 1.0))
    assert cdf_drops(c, params[0]).size == 0


@PROFILE
@given(points(max_size=6))
def test_ppf_inverts_cdf_where_cdf_is_not_flat(case):
    """ppf(cdf(x)) returns x up to the quantile's promise, with the cdf's own
    error bound as an error in the tail mass that cdf(x) stands for. Where
    that allowance is above 10^-6 scales, the cdf is flat in double precision
    (the far right tail, where q is 1 - a few ulp, or the density underflows)
    and x is not recoverable; those points are not checked."""
    params, x = case
    a, b, loc, scale = params
    d = make(params)
    q = d.cdf(x)
    keep = (q >= SMALLEST_NORMAL) & (q < 1.0)
    x, q = x[keep], q[keep]
    mass_error = cdf_allowance(a, q)
    allowed = quantile_allowance(a, b, loc, scale, q, x, mass_error)
    with np.errstate(over="ignore"):  # the spacing of the largest double is infinite
        keep = np.isfinite(allowed) & (allowed <= 1e-6 * scale + 4.0 * np.spacing(np.abs(x)))
    assume(np.any(keep))
    x, q, mass_error = x[keep], q[keep], mass_error[keep]
    note(f"params={params!r} x={x.tolist()!r} q={q.tolist()!r}")
    back = d.ppf(q)
    note(f"ppf={back.tolist()!r}")
    bad = ppf_faults(dict(a=a, b=b, loc=loc, scale=scale), q, back, x, mass_error)
    assert not bad, bad
