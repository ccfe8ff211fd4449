"""Inputs that once gave wrong values, each checked against an independent
value with the promise of its method (_helpers.py).

cdf truths: mpmath (mp.dps = 30, mp.quad of the density over the tail on its
own side). Quantile truths: reference/quantiles.csv (mpmath, generate.py).
"""

import numpy as np
import pytest
from mpmath import mpf

import nig
from _helpers import cdf_faults, describe, params_of, ppf_faults


@pytest.mark.parametrize(
    "x, expected",
    [
        # Thin bands of x where the cdf came out 4e-10 low.
        (1.7285, "0.93456052240918385299"),
        (-0.02322, "0.33660709218838410499"),
    ],
    ids=["upper-branch-band", "lower-branch-band"],
)
def test_cdf_in_the_bands_where_the_quadrature_stopped_early(x, expected):
    got = nig.NIG().cdf(np.array([x]))
    bad = cdf_faults([x], got, [mpf(expected)], a=1.5)
    assert not bad, describe(bad)


@pytest.fixture(scope="module")
def quantile_truth(reference):
    table = reference("quantiles")

    def rows(case):
        return table[(table["kind"] == "ppf") & (table["case"] == case)]

    return rows


def test_narrow_peak_away_from_loc(quantile_truth):
    # Mean b / gamma = 0.577, sd about 0.01: the peak fell between the nodes
    # and the cdf came out 0 and 1 swapped, ppf(0.5) as -0. The true cdf at
    # 0.1 is 4.3e-389 (0 as a double), 1 minus it at 1.0 is 6.0e-212.
    dist = nig.NIG(1e4, 5e3)
    assert dist.cdf(np.array([0.1, 1.0])).tolist() == [0.0, 1.0]
    rows = quantile_truth("narrow_1e4_5e3")
    bad = ppf_faults(params_of(rows), rows["x"], dist.ppf(rows["x"]), rows["value"])
    assert not bad, bad


def test_quantiles_when_loc_dwarfs_scale(quantile_truth):
    # ulp(1e6) = 1.2e-10 against a spread of 2e-4: the quantiles once came
    # out far coarser than that ulp.
    rows = quantile_truth("loc_dwarfs_scale")
    params = params_of(rows)
    bad = ppf_faults(params, rows["x"], nig.NIG(**params).ppf(rows["x"]), rows["value"])
    assert not bad, bad


def test_tiny_quantile_far_below_the_mean(quantile_truth):
    # q = 1e-300 in the lower tail of a = 1e5, b = 99999 (mean 224, sd 11),
    # 17 sd below the mean: the quantile once came out wrong there.
    rows = quantile_truth("far_tail_1e5")
    assert rows["x"].tolist() == [1e-300]
    params = params_of(rows)
    bad = ppf_faults(params, rows["x"], nig.NIG(**params).ppf(rows["x"]), rows["value"])
    assert not bad, bad


def test_unaligned_record_field_is_read_correctly():
    # A float64 field after a 4-byte field is unaligned; it is read in place
    # (the sanitizer run in CI reports any misaligned load).
    rec = np.zeros(3, dtype=[("c", "U1"), ("x", "f8")])
    rec["x"] = [0.1, 0.2, -1.0]
    assert rec["x"].ctypes.data % 8 != 0
    dist = nig.NIG()
    np.testing.assert_array_equal(dist.pdf(rec["x"]), dist.pdf(np.array([0.1, 0.2, -1.0])))
