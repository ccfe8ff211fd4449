"""nig's own K1 kernel (src/nig/numerics/bessel_k1e.hpp), through the test-only
module `_nig_numerics_testing` (built from tests/_numerics_ext), against
mpmath.besselk's values in reference/bessel.csv.

The promise: K1(z) e^z within 3 ulp from the switch (0.75) up to the largest
double, K1(z) within 3 ulp below it, down to where K1 leaves the doubles
(+inf there); four lanes at a time the same as one; and the checked form
raises the errors users saw while Boost computed K1, to the byte.
"""

import math

import numpy as np
import pytest
from _nig_numerics_testing import (
    bessel_k1_checked,
    bessel_k1_small,
    scaled_bessel_k1,
    scaled_bessel_k1_fit,
    scaled_bessel_k1_from,
    scaled_bessel_k1_lanes,
)
from mpmath import mp, mpf
from numpy.testing import assert_array_equal

from _helpers import REFERENCE_DIR, raises_exactly

PROMISED_ULP = 3.0
INF = math.inf
NAN = math.nan


@pytest.fixture(scope="module")
def bessel_table():
    """(z, K1(z) e^z, K1(z) or None) per row, the values exact as written
    (parsed at 60 digits; mpmath's default would round them to doubles)."""
    rows = []
    with open(REFERENCE_DIR / "bessel.csv", encoding="utf-8") as f, mp.workdps(60):
        assert next(f).strip() == "z,k1e,k1"
        for line in f:
            if not line.startswith("#"):
                z, k1e, k1 = line.rstrip("\n").split(",")
                rows.append((float(z), mpf(k1e), mpf(k1) if k1 else None))
    return rows


def ulp_faults(zs, got, truths):
    """(z, got, error in ulp of the truth) where got is off by more than
    PROMISED_ULP, or not +inf where the truth exceeds the largest double."""
    faults = []
    for z, g, t in zip(zs, got, truths):
        if math.isinf(float(t)):
            if g != INF:
                faults.append((z, g, "should be +inf"))
            continue
        ulp = math.ldexp(1.0, math.frexp(float(t))[1] - 53)
        error = float(abs(mpf(g) - t)) / ulp if math.isfinite(g) else INF
        if error > PROMISED_ULP:
            faults.append((z, g, error))
    return faults


def test_scaled_k1_within_promise(bessel_table):
    """K1(z) e^z over the whole table: the fit from the switch on (every
    interval, its ends and the doubles beside them, up to the largest double),
    K1(z) exp(z) below it."""
    zs = np.array([z for z, _, _ in bessel_table])
    truths = [t for _, t, _ in bessel_table]
    assert (zs >= scaled_bessel_k1_from).sum() > 400 and zs.max() == np.finfo(float).max
    assert ulp_faults(zs, scaled_bessel_k1(zs), truths) == []


def test_k1_within_promise_below_the_switch(bessel_table):
    """K1(z) below the switch, from 5e-324 on: +inf where K1 exceeds the
    largest double (below about 5.56e-309), within 3 ulp above."""
    rows = [(z, k1) for z, _, k1 in bessel_table if z < scaled_bessel_k1_from]
    zs = np.array([z for z, _ in rows])
    truths = [k1 for _, k1 in rows]
    assert zs.min() == 5e-324 and sum(math.isinf(float(t)) for t in truths) >= 4
    assert ulp_faults(zs, bessel_k1_small(zs), truths) == []


def test_lanes_equal_one_lane(bessel_table):
    """Four lanes at a time, each lane on its own interval (the table's z in
    a fixed shuffle, so that the lanes of one group mix intervals and the
    range below the switch), give the scalar fit's result to the bit: NaN
    below the switch and for NaN, 0 at +inf."""
    zs = np.array([z for z, _, _ in bessel_table] + [NAN, INF, 0.0, -0.0, -1.0, 0.7499999999999999])
    zs = np.random.default_rng(5).permutation(zs)[:-1]  # not a multiple of four
    lanes = scaled_bessel_k1_lanes(zs)
    assert_array_equal(lanes, scaled_bessel_k1_fit(zs))
    assert_array_equal(np.isnan(lanes), ~(zs >= scaled_bessel_k1_from))
    assert lanes[zs == INF] == 0.0


@pytest.mark.parametrize(
    "z, k1, scaled",
    [
        (0.0, INF, INF),
        (-0.0, INF, INF),
        (5e-324, INF, INF),
        (-1.0, NAN, NAN),
        (-INF, NAN, NAN),
        (NAN, NAN, NAN),
        (INF, None, 0.0),
    ],
)
def test_kernel_edges_return_values(z, k1, scaled):
    """The kernel raises nothing: K1(0) = +inf, NaN without a value."""
    got = scaled_bessel_k1(np.array([z]))[0]
    assert got == scaled or (math.isnan(scaled) and math.isnan(got))
    if k1 is not None:
        got = bessel_k1_small(np.array([z]))[0]
        assert got == k1 or (math.isnan(k1) and math.isnan(got))


BESSEL_KN = "Error in function boost::math::bessel_kn<double>(double,double): "
NEGATIVE = "but argument x must be non-negative, complex number result not supported."
CYL_OVERFLOW = "Error in function boost::math::cyl_bessel_k<double>(double,double): numeric overflow"


@pytest.mark.parametrize(
    "z, error, message",
    [
        (-1.0, ValueError, BESSEL_KN + "Got x = -1, " + NEGATIVE),
        (-2.5e-7, ValueError, BESSEL_KN + "Got x = -2.4999999999999999e-07, " + NEGATIVE),
        (-INF, ValueError, BESSEL_KN + "Got x = -inf, " + NEGATIVE),
        (0.0, OverflowError, BESSEL_KN + "Overflow Error"),
        (-0.0, OverflowError, BESSEL_KN + "Overflow Error"),
        (1e-309, OverflowError, CYL_OVERFLOW),
        (5e-324, OverflowError, CYL_OVERFLOW),
    ],
)
def test_checked_k1_raises_boosts_messages(z, error, message):
    """The texts nig.NIG(a, 0).pdf([0.0]) gave for a = -1, 0, 1e-309 while
    Boost computed K1 (ValueError from std::domain_error, OverflowError from
    std::overflow_error)."""
    with raises_exactly(error, message):
        bessel_k1_checked(z)


def test_checked_k1_passes_nan_and_values(bessel_table):
    """NaN without an error; K1 itself wherever the table has it and it is a
    double (z < 1: the series below the switch, the fit times exp(-z) above)."""
    assert math.isnan(bessel_k1_checked(NAN))
    rows = [(z, k1) for z, _, k1 in bessel_table if k1 is not None and math.isfinite(float(k1))]
    zs = [z for z, _ in rows]
    assert ulp_faults(zs, [bessel_k1_checked(z) for z in zs], [k1 for _, k1 in rows]) == []
