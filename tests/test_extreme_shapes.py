"""cdf and ppf where the mass lies far from x = loc, in narrow peaks, or at
extreme loc and scale.

Besides the reference tables (test_reference.py holds their sets for such
shapes: large a with strong skew, peaks far from y = 0, narrow peaks, huge
|loc| and a scale near the top of the double range; test_quantile_solver.py
how the quantiles follow extreme loc and scale), two kinds of checks:
  * random parameter sets against their stored mpmath truths
    (reference/random.csv);
  * a sweep over narrow and far-off peaks (a from 1e3 to 1e6, |b| / a up to
    1 - 1e-7) that needs no truth: no exception, and ppf inverting cdf (the
    cdf's monotony on the same grid is in test_cdf.py).

The bounds checked are the promises of cdf and ppf (_helpers.py); where
the probability given to ppf is itself off (a true cdf rounded to a double,
or nig's own cdf), that error in the tail mass is allowed for on top.

random.csv holds 24 sets; more, from another seed, by hand:
    python tests/reference/generate.py random --random-sets 300 --random-seed 7
(some minutes per ten sets; `git checkout tests/reference/random.csv` puts the
stored ones back). NIG_SWEEP_POINTS (default 300) sets the points per set of
the sweep.
"""

import numpy as np
import pytest
from mpmath import mpf

import nig
from _helpers import (
    SMALLEST_NORMAL,
    SWEEP_SETS,
    cdf_allowance,
    cdf_faults,
    describe,
    evaluate,
    exact_column,
    load_reference,
    params_of,
    ppf_faults,
    rows_of,
    sweep_grid,
    sweep_id,
    table_cases,
)

# --- random parameter sets against mpmath -------------------------------------


def random_set_id(case):
    p = params_of(rows_of(load_reference("random"), case))
    return f"a={p['a']:.3g},b={p['b']:.3g},loc={p['loc']:.3g},scale={p['scale']:.3g}"


@pytest.mark.parametrize("case", table_cases("random"), ids=random_set_id)
def test_random_sets_against_mpmath(reference, case):
    rows = rows_of(reference("random"), case)
    params = params_of(rows)
    x = rows["x"]
    true_cdf = exact_column("random", "cdf")[case]
    true_sf = exact_column("random", "sf")[case]
    assert len(true_cdf) == len(true_sf) == x.size
    dist = nig.NIG(**params)

    got, errors = evaluate(dist.cdf, x)
    bad = cdf_faults(x, got, true_cdf, params["a"], true_sf)

    # The true quantile of q, the true cdf rounded to a double, is x; the
    # rounding of q is an error in the tail mass that q stands for, allowed
    # for to first order where it is small against that mass (not so for q
    # within about 1e-10 of 1).
    q = np.array([float(c) for c in true_cdf])
    rounding = np.array([float(abs(mpf(qi) - c)) for qi, c in zip(q, true_cdf)])
    keep = (q > 0.0) & (q < 1.0) & (rounding <= 1e-6 * np.minimum(q, 1.0 - q))
    got_q, q_errors = evaluate(dist.ppf, q[keep])
    bad += ppf_faults(params, q[keep], got_q, x[keep], mass_error=rounding[keep])
    errors.update({f"ppf({k})": v for k, v in q_errors.items()})
    assert not bad and not errors, describe(bad, errors)


# --- narrow and far-off peaks: shape of the cdf, round trip -------------------


@pytest.mark.parametrize("a, b", [pytest.param(a, b, id=sweep_id(a, b)) for a, b in SWEEP_SETS])
def test_ppf_inverts_cdf_in_narrow_and_far_peaks(a, b):
    """ppf(cdf(x)) = x up to the quantile's promise and the cdf's own error
    in the tail mass that c stands for, on every third point of the sweep
    grid (the cdf's shape on it is checked in test_cdf.py)."""
    x = sweep_grid(a, b)
    dist = nig.NIG(a, b)
    c, errors = evaluate(dist.cdf, x)
    assert not errors, describe([], errors)
    keep = (c >= SMALLEST_NORMAL) & (c <= 1.0 - 1e-12) & (np.arange(x.size) % 3 == 0)
    x, c = x[keep], c[keep]
    back, errors = evaluate(dist.ppf, c)
    assert not errors, describe([], errors, "q")
    bad = ppf_faults(dict(a=a, b=b, loc=0.0, scale=1.0), c, back, x, mass_error=cdf_allowance(a, c))
    assert not bad, describe(bad, arg="q")
