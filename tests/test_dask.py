"""nig on the chunks of a large array with dask, one NIG object built inside
each task (the object cannot be pickled, and building it is cheap): the result
is the direct call's, element for element."""

import numpy as np
import pytest

import nig

da = pytest.importorskip("dask.array")

PARAMS = (1.0, 0.9, 0.5, 2.0)


def in_task(block, method):
    return getattr(nig.NIG(*PARAMS), method)(block)


def inputs(method, n):
    rng = np.random.default_rng(7)
    if method == "ppf":
        return rng.uniform(0.0, 1.0, n)
    if method == "nig_values_from_normal_values":
        return rng.standard_normal(n)
    return rng.normal(1.0, 6.0, n)


@pytest.mark.parametrize(
    ("method", "n", "chunk"),
    [
        ("pdf", 1_000_000, 150_000),
        ("cdf", 20_000, 3_000),
        ("ppf", 1_000, 150),
        ("nig_values_from_normal_values", 1_000_000, 150_000),
    ],
)
def test_map_blocks_equals_direct_call(method, n, chunk):
    x = inputs(method, n)
    lazy = da.from_array(x, chunks=chunk).map_blocks(in_task, method, dtype=np.float64)
    assert lazy.numblocks[0] > 1
    # dask's default for arrays: a pool of threads, so the calls come from threads
    # other than the one that imported nig
    result = lazy.compute(scheduler="threads")
    direct = getattr(nig.NIG(*PARAMS), method)(x)
    assert result.dtype == np.float64
    np.testing.assert_array_equal(result, direct)
