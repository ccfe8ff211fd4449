"""The cdf's tail integrals where they are hardest, against stored mpmath
truths (reference/kernel.csv, written by `generate.py kernel`; loc 0, scale 1).
The families (the prefix of the case name):

  * far: peaks 45 standard deviations from y = 0 (a = 1e5, b = +-0.9998 a),
    both tails from 1e-300 to the mode, the mode, and y = 0, where the tail
    towards it is about e^-98000;
  * below: NIG(100, 80) at y = 0 and around it, 6 sd below the mode;
  * subnormal: a = 1e5, b = 0 and 5e4, smaller tails from 2e-308 down to
    1e-323, and three below (3e-324, 1e-324, 1e-330);
  * random: 40 shapes from a seed (a log-uniform in [0.01, 1e5], b / a
    uniform in [-0.999999, 0.999999]) and two with b = +-a, each with three
    points on either side of the mode whose smaller tail is log-uniform
    between 1e-300 and 1/2.

The bounds are the cdf's promise (_helpers.cdf_faults): each tail to
1e-12 of itself, 2e-12 at a = 1e6; subnormal values to a few steps of the
smallest subnormal; exactly 0 where F rounds to 0; 0 and 1 at x = -inf and
inf. The cdf's monotony on a dense grid through each mode and a NaN among
these points are checked in test_cdf.py, the same bits on any team on those
grids in test_concurrency.py.
"""

import numpy as np
import pytest
from mpmath import mpf

import nig
from _helpers import (
    SMALLEST_NORMAL,
    SMALLEST_SUBNORMAL,
    cdf_faults,
    describe,
    evaluate,
    exact_column,
    load_reference,
    params_of,
    rows_of,
    table_cases,
)

CASES = table_cases("kernel")
FAMILIES = ["far", "below", "subnormal", "random", "fuzz"]


def family(case):
    return case.split("_", 1)[0]


def table(case):
    rows = rows_of(load_reference("kernel"), case)
    return rows, params_of(rows)


@pytest.mark.parametrize("case", CASES)
def test_cdf_against_mpmath(case):
    rows, params = table(case)
    x = rows["x"]
    truth = exact_column("kernel", "cdf")[case]
    got, errors = evaluate(nig.NIG(**params).cdf, np.concatenate([[-np.inf], x, [np.inf]]))
    assert not errors, describe([], errors)
    assert got[0] == 0.0 and got[-1] == 1.0 and not np.signbit(got[0])
    bad = cdf_faults(x, got[1:-1], truth, params["a"], exact_column("kernel", "sf")[case])
    assert not bad, f"{case} {params}: {len(bad)} of {x.size} off\n{describe(bad)}"


def test_table_tries_every_bound():
    """Every family is in the table, and each bound has points of its own:
    relative ones down to 1e-300, subnormal and underflowing truths, and
    points above 1/2."""
    assert {family(c) for c in CASES} == set(FAMILIES)
    lower = [t for c in CASES for t in exact_column("kernel", "cdf")[c]]
    upper = [t for c in CASES for t in exact_column("kernel", "sf")[c]]
    assert sum(mpf("1e-300") <= t <= 0.5 for t in lower) >= 150
    assert min(t for t in lower if t >= mpf("1e-300")) < mpf("1e-290")
    assert min(upper) < mpf("1e-290")
    assert sum(SMALLEST_SUBNORMAL <= float(t) < SMALLEST_NORMAL for t in lower) >= 10
    assert sum(float(t) == 0.0 for t in lower) >= 3
    assert sum(t > 0.5 for t in lower) >= 50
