"""Answers at the edges of the double range and of the shapes, each once
answered wrongly, against the mpmath values of reference/edges.csv
(generate.py edges): |b| = a where y = (x - loc) / scale nears or passes the
largest double, the median of symmetric shapes, a NaN loc, and a cdf that
never steps back by more than a few ulps, across the mode or anywhere else.
"""

import math

import mpmath
import numpy as np
import pytest
from mpmath import mpf

import nig
from _helpers import EPS, REFERENCE_DIR, cdf_drops, cdf_faults, describe, pdf_faults


def edge_rows(kind):
    """The rows of one kind: inputs as doubles, the value as the exact text written (mpf)."""
    rows = []
    with open(REFERENCE_DIR / "edges.csv", encoding="utf-8") as f:
        names = next(f).rstrip("\n").split(",")
        for line in f:
            if line.startswith("#"):
                continue
            row = dict(zip(names, line.rstrip("\n").split(",")))
            if row["kind"] == kind:
                row.update({k: float(row[k]) for k in ("a", "b", "loc", "scale", "x")})
                row["value"] = mpf(row["value"])
                rows.append(pytest.param(row, id=f"{row['case']}-x={row['x']!r}"))
    return rows


def make(row):
    return nig.NIG(row["a"], row["b"], row["loc"], row["scale"])


@pytest.mark.parametrize("row", edge_rows("pdf"))
def test_pdf_where_y_nears_or_passes_the_largest_double(row):
    """A few ulp of log f: beyond the doubles the density is formed in logs."""
    x = np.array([row["x"]])
    got = make(row).pdf(x)
    tol = 4e-15 + 3 * EPS * abs(float(mpmath.log(row["value"])))
    bad = pdf_faults(x, got, [row["value"]], tol)
    assert not bad, describe(bad)


@pytest.mark.parametrize("row", edge_rows("cdf"))
def test_cdf_where_y_nears_or_passes_the_largest_double(row):
    x = np.array([row["x"]])
    got = make(row).cdf(x)
    bad = cdf_faults(x, got, [row["value"]], row["a"])
    assert not bad, describe(bad)


@pytest.mark.parametrize("row", edge_rows("ppf"))
def test_ppf_where_the_quantile_passes_the_largest_y(row):
    """1e-11 in tail mass: on a power-law tail the mass goes as |y|^(-1/2),
    so 2e-11 relative in |x - loc|; the symmetric medians are exact."""
    got = make(row).ppf([row["x"]])[0]
    true = float(row["value"])
    if math.isinf(true) or row["case"].startswith("symmetric"):
        assert got == true
    else:
        assert abs(got - true) <= 2e-11 * abs(true - row["loc"])


@pytest.mark.parametrize(
    "a, b, q",
    [(1.0, 1.0, 1.0 - 1e-16), (1.0, -1.0, 1e-15), (0.01, 0.0, 1e-300), (1.5, 0.5, 0.3)],
)
def test_nan_loc_gives_nan_quantiles(a, b, q):
    assert np.isnan(nig.NIG(a, b, np.nan, 1.0).ppf([q])[0])


def mode_scan(a, b, mode):
    """x = y through the mode: +-300 consecutive doubles about it, and the
    quantiles of 20001 probabilities from 1e-3 to 0.999."""
    ulps = [mode]
    for _ in range(300):
        ulps.insert(0, np.nextafter(ulps[0], -np.inf))
        ulps.append(np.nextafter(ulps[-1], np.inf))
    bulk = nig.NIG(a, b).ppf(np.linspace(1e-3, 0.999, 20001))
    return np.unique(np.concatenate([ulps, bulk]))


@pytest.mark.parametrize("row", edge_rows("mode"))
def test_cdf_steps_back_at_most_4_ulps_in_the_body(row):
    """The cdf is monotone up to 4 ulp of its own value in the body
    (_helpers.cdf_drops): where its two sides meet at the mode, at the
    median, and over the bulk."""
    x = mode_scan(row["a"], row["b"], float(row["value"]))
    got = make(row).cdf(x)
    drops = cdf_drops(got, row["a"])
    assert drops.size == 0, "\n".join(
        f"x={x[i]!r} -> {x[i + 1]!r}: {got[i]!r} -> {got[i + 1]!r}" for i in drops[:8]
    )


def test_tail_that_falls_within_an_ulp_of_its_start():
    """At y = -8.7e195 with b = a the lower tail falls by e^237 per unit, far
    inside one ulp of y: it is 0, answered at once, not by a march of panels
    that ran into its guard."""
    a = 118.67873639666547
    assert nig.NIG(a, a).cdf([-8.7191115110649216e195])[0] == 0.0
