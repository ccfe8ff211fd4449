"""cdf and ppf where the mass lies far from x = loc, in narrow peaks, or at
extreme loc and scale.

Besides the reference tables (test_reference.py holds their sets for such
shapes: large a with strong skew, peaks far from y = 0, narrow peaks, huge
|loc| and a scale near the top of the double range), three kinds of checks:
  * quantiles where loc + 100 scale rounds to loc;
  * random parameter sets against their stored mpmath truths
    (reference/random.csv);
  * a sweep over narrow and far-off peaks (a from 1e3 to 1e6, |b| / a up to
    1 - 1e-7) that needs no truth: no exception, a monotone cdf, and ppf
    inverting cdf.

The bounds checked: those of the reference tables (_helpers.py); on the
random sets ppf(q) is within 4e-9 max(|x|, |x - loc|, scale) of the true
quantile x, with 2 eps / pdf(x) more above 1/2, where the cdf moves in the
steps of the doubles just below 1.

random.csv holds 24 sets; more, from another seed, by hand:
    python tests/reference/generate.py random --random-sets 300 --random-seed 7
(some minutes per ten sets; `git checkout tests/reference/random.csv` puts the
stored ones back). NIG_SWEEP_POINTS (default 300) sets the points per set of
the sweep.
"""

import math
import os

import numpy as np
import pytest

import nig
from _helpers import (
    BRACKET_REACH,
    CDF_REL,
    EPS,
    PPF_REL,
    SMALLEST_RELATIVE,
    cdf_faults,
    describe,
    evaluate,
    exact_column,
    load_reference,
    params_of,
    rows_of,
    table_cases,
)


def test_quantiles_when_loc_plus_100_scale_rounds_to_loc(ppf_table):
    # ulp(1e19) = 2048: every quantile of the default shape rounds to a
    # neighbour of 1e19, and the bracket cannot be widened in x.
    rows = rows_of(ppf_table, "default")
    keep = (rows["x"] >= 1e-12) & (rows["x"] <= 1.0 - 1e-10)
    q, ref = np.asarray(rows["x"][keep], float), np.asarray(rows["value"][keep], float)
    got, errors = evaluate(nig.NIG(1.5, 0.5, 1e19, 1.0).ppf, q)
    expected = 1e19 + ref
    bad = [
        (qi, g, e, "not within 2 ulp")
        for qi, g, e in zip(q, got, expected)
        if not abs(g - e) <= 2 * np.spacing(1e19)
    ]
    assert not bad and not errors, describe(bad, errors, "q")


# --- random parameter sets against mpmath -------------------------------------


def random_set_id(case):
    p = params_of(rows_of(load_reference("random"), case))
    return f"a={p['a']:.3g},b={p['b']:.3g},loc={p['loc']:.3g},scale={p['scale']:.3g}"


@pytest.mark.parametrize("case", table_cases("random"), ids=random_set_id)
def test_random_sets_against_mpmath(reference, case):
    rows = rows_of(reference("random"), case)
    params = params_of(rows)
    loc, scale = params["loc"], params["scale"]
    x = rows["x"]
    true_cdf = exact_column("random", "cdf")[case]
    true_pdf = exact_column("random", "pdf")[case]
    assert len(true_cdf) == len(true_pdf) == x.size
    dist = nig.NIG(**params)

    got, errors = evaluate(dist.cdf, x)
    bad = cdf_faults(x, got, true_cdf)

    # The quantile of q = the true cdf rounded to a double is x, moved by the
    # rounding of q: |q - F(x)| / pdf(x). Far in a tail the solver bisects in
    # y = (x - loc) / scale to a relative 2^-29, which with |loc| above |x|
    # and scale is more than 4e-9 max(|x|, scale): its bound here is
    # 4e-9 max(|x|, |x - loc|, scale).
    q = np.array([float(c) for c in true_cdf])
    keep = (q >= SMALLEST_RELATIVE) & (q <= 1.0 - 1e-10) & (np.abs(x - loc) < BRACKET_REACH * scale)
    got_q, q_errors = evaluate(dist.ppf, q[keep])
    kept = [i for i in range(x.size) if keep[i]]
    for i, qi, g in zip(kept, q[keep], got_q):
        xi, c, pdf = x[i], true_cdf[i], true_pdf[i]
        tol = PPF_REL * max(abs(xi), abs(xi - loc), scale) + float(abs(qi - c) / pdf)
        if qi > 0.5:
            tol += float(2 * EPS / pdf)
        if not abs(g - xi) <= tol:
            bad.append((xi, g, xi, f"ppf({float(qi)!r}) off by {abs(g - xi):.3g} > {tol:.3g}"))
    errors.update({f"ppf({k})": v for k, v in q_errors.items()})
    assert not bad and not errors, describe(bad, errors)


# --- narrow and far-off peaks: shape of the cdf, round trip -------------------

SWEEP_POINTS = int(os.environ.get("NIG_SWEEP_POINTS", "300"))
SWEEP_SHAPES = [1e3, 1e4, 1e5, 1e6]
SWEEP_RATIOS = [0.0, 0.5, 0.9, 0.99, 0.999, 0.9999, 0.99999, 0.999999, 0.9999999]
SWEEP_SETS = [
    pytest.param(a, sign * r * a, id=f"a={a:.0e},b={sign * r:+.7g}a")
    for a in SWEEP_SHAPES
    for r in SWEEP_RATIOS
    for sign in ((1.0,) if r == 0.0 else (1.0, -1.0))
]


def sweep_grid(a, b, n):
    """x across both tails of the standardised distribution: sinh-spaced in
    units of sd around the mean b / gamma, on each side out to 40 sd plus
    800 decay lengths of the exponential tail (rate a - b on the right,
    a + b on the left), where the cdf is 0 or 1 in double precision."""
    gamma = math.sqrt((a - b) * (a + b))
    mean, sd = b / gamma, a / gamma**1.5
    left = 40.0 + 800.0 / ((a + b) * sd)
    right = 40.0 + 800.0 / ((a - b) * sd)
    t = np.sinh(np.linspace(-math.asinh(left), math.asinh(right), n))
    return np.unique(mean + sd * t)


@pytest.mark.parametrize("a, b", SWEEP_SETS)
def test_narrow_and_far_peaks(a, b):
    x = sweep_grid(a, b, SWEEP_POINTS)
    dist = nig.NIG(a, b)
    c, errors = evaluate(dist.cdf, x)
    assert not errors, describe([], errors)
    assert np.all((c >= 0.0) & (c <= 1.0))

    # Monotone within 2 ulp near 1 and 1e-10 relative to either tail.
    slack = np.maximum(2 * np.spacing(c[:-1]), CDF_REL * np.minimum(c[:-1], 1.0 - c[:-1]))
    drops = np.flatnonzero(c[1:] < c[:-1] - slack)
    assert drops.size == 0, "decreasing: " + "; ".join(
        f"cdf({float(x[i])!r}) = {float(c[i])!r} > cdf({float(x[i + 1])!r}) = {float(c[i + 1])!r}"
        for i in drops[:5]
    )

    # ppf(cdf(x)) = x up to the solver's bound and the cdf's own error
    # (1e-12 of the smaller tail and the rounding of q) divided by the density;
    # on every third point whose quantile is inside the bracket's reach.
    keep = (c >= SMALLEST_RELATIVE) & (c <= 1.0 - 1e-12) & (np.abs(x) < BRACKET_REACH)
    keep &= np.arange(x.size) % 3 == 0
    x, c = x[keep], c[keep]
    back, errors = evaluate(dist.ppf, c)
    assert not errors, describe([], errors, "q")
    dF = 1e-12 * np.minimum(c, 1.0 - c) + np.spacing(c)
    with np.errstate(divide="ignore"):
        tol = PPF_REL * np.maximum(np.abs(x), 1.0) + 2 * dF / dist.pdf(x)
    bad = np.flatnonzero(~(np.abs(back - x) <= tol))
    assert bad.size == 0, "; ".join(
        f"ppf(cdf({float(x[i])!r}) = {float(c[i])!r}) = {float(back[i])!r}, allowed {tol[i]:.3g}"
        for i in bad[:5]
    )
