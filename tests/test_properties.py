"""Properties that hold for every valid parameter set (a > 0, |b| <= a, scale > 0)
and every finite x, checked with hypothesis over random parameters.

Parameter ranges, and why they are bounded:
  a      10^-3 ... 10^4 (log-uniform); the map 10^-3 ... 10^2, since a table of
         N nodes costs N quantile solves and one solve costs tens of
         milliseconds once a reaches 10^3;
  b      a * r, r uniform in [-1, 1], the ends |b| = a included;
  scale  10^-3 ... 10^3 (log-uniform);
  loc    0 or uniform in [-10^6, 10^6].
cdf costs about a millisecond per element and ppf a few, so arrays stay short.

The default profile runs a few dozen derandomised examples per property so that
`make test` gains only seconds; NIG_HYPOTHESIS_PROFILE=long runs thousands of
random ones, by hand.
"""

import os

import numpy as np
from hypothesis import HealthCheck, assume, given, note, settings
from hypothesis import strategies as st

import nig
from _helpers import LOWER_MESSAGE, UPPER_MESSAGE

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

# The quantile solver's bracket grows from loc in steps of 100 * scale, at most
# 100 of them: quantiles further out than 10^4 scales are out of its reach.
BRACKET_REACH = 1e4
# Quadrature tolerance of the cdf (relative to the integral it computes).
QUAD_TOL = 1e-12
# Bisection, in the standardised variable y = (x - loc) / scale, stops once the
# bracket is within 2^-29 of its ends (eps_tolerance(30)).
BISECT_REL = 2.0**-29


def log_uniform(lo_exp, hi_exp):
    return st.floats(lo_exp, hi_exp).map(lambda e: 10.0**e)


@st.composite
def parameters(draw, a_max_exp=4):
    a = draw(log_uniform(-3, a_max_exp))
    b = a * draw(st.floats(-1.0, 1.0))
    loc = draw(st.one_of(st.just(0.0), st.floats(-1e6, 1e6)))
    scale = draw(log_uniform(-3, 3))
    return a, b, loc, scale


# Standardised offsets (x - loc) / scale: the body, the tails, and far out.
offsets = st.one_of(
    st.floats(-10.0, 10.0),
    st.floats(-BRACKET_REACH / 2, BRACKET_REACH / 2),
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


def unless_out_of_reach(method, arg):
    """method(arg); where the quantile solver's bracket gave up (not a wrong
    answer, but it must be the documented one), the example is dropped."""
    try:
        return method(arg)
    except RuntimeError as exc:
        assert str(exc) in (LOWER_MESSAGE, UPPER_MESSAGE)
        assume(False)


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
    """Each value is its own quadrature, so neighbours may disagree by the
    quadrature error: relative QUAD_TOL for the left-tail integral (x < loc),
    absolute QUAD_TOL where the value is 1 - integral (x >= loc). A larger drop
    is a real fault."""
    params, x = case
    loc = params[2]
    x = np.sort(x)
    note(f"params={params!r} x={x.tolist()!r}")
    c = make(params).cdf(x)
    note(f"cdf={c.tolist()!r}")
    assert np.all((c >= 0.0) & (c <= 1.0))
    both_left = (x[:-1] < loc) & (x[1:] < loc)
    slack = np.where(both_left, 2 * QUAD_TOL * c[:-1], 2 * QUAD_TOL)
    assert np.all(c[1:] >= c[:-1] - slack)


@PROFILE
@given(points(st.floats(-BRACKET_REACH / 2, BRACKET_REACH / 2), max_size=6))
def test_ppf_inverts_cdf_where_cdf_is_not_flat(case):
    """ppf(cdf(x)) returns x up to what the solver and double precision allow.

    The solver stops on a Newton step of a few ulp or else bisects in
    y = (x - loc) / scale until the bracket is within a relative 2^-29 of its
    ends, so x is good to 2^-29 scale |y| plus the rounding of loc + scale y.
    Beyond that, an error dF
    in the computed cdf moves the root by up to 2 dF / pdf(x): dF is the
    quadrature tolerance (relative to the value left of loc, where the cdf is
    an integral from -inf; absolute from loc on, where it is 1 - integral)
    plus one ulp of q. Where one ulp of q, or the tolerance, already moves x
    by more than 10^-6 scales, the cdf is flat in double precision (the far
    right tail, where q is 1 - a few ulp, or the density underflows) and x is
    not recoverable; those points are not checked. Offsets stay within the
    solver's bracket reach of 10^4 scales."""
    params, x = case
    _, _, loc, scale = params
    d = make(params)
    q = d.cdf(x)
    dens = d.pdf(x)

    def root_spread(relative):
        dF = np.where(relative, QUAD_TOL * q, QUAD_TOL) + np.spacing(q)
        with np.errstate(divide="ignore", over="ignore"):
            return 2.0 * dF / dens

    keep = (q > 0.0) & (q < 1.0) & (root_spread(x < loc) <= 1e-6 * scale)
    assume(np.any(keep))
    x, q, dens = x[keep], q[keep], dens[keep]
    note(f"params={params!r} x={x.tolist()!r} q={q.tolist()!r}")
    back = unless_out_of_reach(d.ppf, q)
    note(f"ppf={back.tolist()!r}")
    # A root found across loc was solved against the absolute-error branch.
    spread = root_spread((x < loc) & (back < loc))
    y, y_back = (x - loc) / scale, (back - loc) / scale
    tol = (
        BISECT_REL * scale * np.maximum(np.abs(y), np.abs(y_back))
        + 4.0 * np.spacing(np.maximum(np.abs(x), np.abs(back)))
        + spread
        + 1e-12
    )
    assert np.all(np.abs(back - x) <= tol)


@PROFILE
@given(
    parameters(a_max_exp=2),
    st.integers(50, 250),
    st.lists(st.floats(-7.0, 7.0), min_size=2, max_size=40),
)
def test_map_is_non_decreasing(params, spline_points, z):
    """The table holds increasing quantiles; between nodes a cubic spline can
    still overshoot where the quantiles bend sharply, which with a few dozen
    nodes or more it does not do for these parameters. Tables the solver
    cannot fill (quantiles beyond its bracket) are skipped."""
    z = np.sort(np.array(z + [-5.0, 0.0, 5.0]))
    note(f"params={params!r} spline_points={spline_points} z={z.tolist()!r}")
    d = make(params, spline_points)
    y = unless_out_of_reach(d.nig_values_from_normal_values, z)
    note(f"map={y.tolist()!r}")
    assert np.all(np.isfinite(y))
    assert np.all(np.diff(y) >= 0.0)
    # The ends are the quantiles of Phi(-5) and Phi(5): the map spans the body.
    assert y[-1] > y[0]
