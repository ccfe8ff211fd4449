"""Inputs that once gave wrong values, each checked against an independent
value with the promise of its method (_helpers.py).

cdf truths: mpmath (mp.dps = 30, mp.quad of the density over the tail on its
own side). The quantiles that once went wrong are sets of
reference/quantiles.csv (narrow_1e4_5e3, far_tail_1e5, loc_dwarfs_scale),
checked with the others in test_quantile_solver.py.
"""

import numpy as np
import pytest
from mpmath import mp, mpf

import nig
from _helpers import cdf_faults, describe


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
    with mp.workdps(30):
        true = mpf(expected)
    bad = cdf_faults([x], got, [true], a=1.5)
    assert not bad, describe(bad)


def test_narrow_peak_away_from_loc():
    # Mean b / gamma = 0.577, sd about 0.01: the peak fell between the nodes
    # and the cdf came out 0 and 1 swapped. The true cdf at 0.1 is 4.3e-389
    # (0 as a double), 1 minus it at 1.0 is 6.0e-212. (Its quantile of 1/2,
    # once -0, is the set narrow_1e4_5e3 of quantiles.csv.)
    assert nig.NIG(1e4, 5e3).cdf(np.array([0.1, 1.0])).tolist() == [0.0, 1.0]


def test_unaligned_record_field_is_read_correctly():
    # A float64 field after a 4-byte field is unaligned; it is read in place
    # (the sanitizer run in CI reports any misaligned load).
    rec = np.zeros(3, dtype=[("c", "U1"), ("x", "f8")])
    rec["x"] = [0.1, 0.2, -1.0]
    assert rec["x"].ctypes.data % 8 != 0
    dist = nig.NIG()
    np.testing.assert_array_equal(dist.pdf(rec["x"]), dist.pdf(np.array([0.1, 0.2, -1.0])))
