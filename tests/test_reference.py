"""pdf, cdf, ppf and the normal-to-NIG quantile map against the mpmath
reference tables (tests/reference, written by generate.py at 60 digits): one
test per table, over every parameter set in it.

The sets range from the default shape to large a with strong skew (the bulk
5 to 11 sd from loc), narrow peaks and peaks far from y = 0, huge |loc| and a
scale near the top of the double range; the tables reach into both tails
down to about 1e-305, and some cdf points to tails far below the double range.
"""

import numpy as np
import pytest
from numpy.testing import assert_allclose

import nig
from _helpers import (
    EPS,
    TAIL_REL,
    cdf_faults,
    describe,
    evaluate,
    exact_column,
    params_of,
    pdf_faults,
    pdf_tolerance,
    ppf_faults,
    rows_of,
    table_cases,
)


@pytest.mark.parametrize("case", table_cases("pdf"))
def test_pdf_matches_reference(pdf_table, case):
    rows = rows_of(pdf_table, case)
    params = params_of(rows)
    got = nig.NIG(**params).pdf(rows["x"])
    bad = pdf_faults(rows["x"], got, rows["value"], pdf_tolerance(**params, x=rows["x"]))
    assert not bad, f"{case}: {len(bad)} of {len(rows)} off\n{describe(bad)}"


@pytest.mark.parametrize("case", table_cases("cdf"))
def test_cdf_matches_reference(cdf_table, case):
    rows = rows_of(cdf_table, case)
    params = params_of(rows)
    x = rows["x"]
    true, true_sf = exact_column("cdf", "cdf")[case], exact_column("cdf", "sf")[case]
    # The table reaches deep into both tails and has points all over the
    # small side, so the bounds are not only tried in the bulk.
    assert min(true) < 1e-300 and min(true_sf) < 1e-300
    assert sum(1e-300 <= t <= 0.5 for t in true) >= 20
    got, errors = evaluate(nig.NIG(**params).cdf, x)
    bad = cdf_faults(x, got, true, params["a"], true_sf)
    assert not bad and not errors, describe(bad, errors)


@pytest.mark.parametrize("case", table_cases("ppf"))
def test_ppf_matches_reference(ppf_table, case):
    rows = rows_of(ppf_table, case)
    params = params_of(rows)
    q, true = rows["x"], rows["value"]
    # Each set is tried deep in both tails.
    assert q.size >= 25 and q.min() <= 1e-15 and q.max() >= 1.0 - 1e-9
    got, errors = evaluate(nig.NIG(**params).ppf, q)
    bad = ppf_faults(params, q, got, true)
    assert not bad and not errors, describe(bad, errors, "q")


# Interpolation error of the 200-point map against the exact map F^-1(Phi(x)),
# measured on the 1398 points of the mpmath table with |x| <= 5 (per case) and
# on 179 000 points (1000 per node interval) against the module's own
# ppf(Phi(x)). The clamped ends take the chord slopes, so the error peaks in the
# outermost intervals (38% of the way in from -5, 62% from 5 towards the last
# node) and shrinks by a factor of about 3.7 per interval inwards.
#   default  |x| <= 4.5:   abs 2.7e-9 at x = 1.96 (the same against ppf(Phi(x)))
#            4.5 < |x| <= 5: rel 1.89e-5, abs 2.23e-4 at x = 4.981 (y = 11.80)
#   heavy99  |x| <= 4.5:   abs 1.25e-6 at x = 2.11 (y = 66.5)
#            4.5 < |x| <= 5: rel 2.85e-5, abs 2.43e-2 at x = 4.981 (y = 852.2)
# Each tolerance is the measured maximum with some headroom.
MAP_INNER = 4.5
MAP_TOLERANCE = {
    # case: (absolute tolerance for |x| <= MAP_INNER, relative tolerance beyond)
    "default": (4e-9, 2.5e-5),
    "heavy99": (1.6e-6, 3.5e-5),
}


@pytest.mark.parametrize("case", table_cases("map"))
def test_map_matches_reference(map_table, case):
    """Between the nodes of the default 200-point map, within the measured
    interpolation error (at the nodes it gives quantiles within the promise
    of ppf: test_quantile_solver.py)."""
    rows = rows_of(map_table, case)
    rows = rows[np.abs(rows["x"]) <= 5.0]
    assert rows.size > 1000
    x, exact = rows["x"], rows["value"]
    mapped = nig.NIG(**params_of(rows)).nig_values_from_normal_values(x)
    atol, rtol = MAP_TOLERANCE[case]
    inner = np.abs(x) <= MAP_INNER
    assert_allclose(mapped[inner], exact[inner], rtol=0, atol=atol)
    assert_allclose(mapped[~inner], exact[~inner], rtol=rtol, atol=0)


@pytest.mark.parametrize("case", table_cases("mapnodes"))
def test_map_nodes_match_reference_at_every_table_size(reference, case):
    """reference/mapnodes.csv: the nodes of tables of 2 to 40 nodes, for |b| = a
    and other shapes. Both faults showed as misses of up to 1e-4 in tail mass:
    a node evaluated on the piece below it, at that piece's far end (N = 7 to
    27 with |b| = a), and a node above the median solved for the double
    nearest Phi(z), whose 1 - Phi(z) is off by up to eps / 2 (1.5e-10 of the
    tail mass at z = 5, every shape)."""
    rows = rows_of(reference("mapnodes"), case)
    params = params_of(rows)
    bad = []
    for n in sorted(set(rows["n"].tolist())):
        sized = rows[rows["n"] == n]
        got = nig.NIG(**params, spline_points=int(n)).nig_values_from_normal_values(sized["z"])
        true, tail, density = sized["value"], sized["tail"], sized["pdf"]
        rounding = EPS * (np.abs(true - params["loc"]) + np.abs(true))
        off = np.abs(got - true)
        for k in np.flatnonzero(~(off <= TAIL_REL * tail / density + rounding)):
            why = f"n={n}, tail mass off by {off[k] * density[k] / tail[k]:.2g}"
            bad.append((sized["z"][k], got[k], true[k], why))
    assert not bad, f"{case}: {len(bad)} of {len(rows)} nodes off\n{describe(bad, arg='z')}"
