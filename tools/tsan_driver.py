"""Exercises every parallel loop of nig for ThreadSanitizer (run by tools/sanitize.sh tsan).

The element loops of cdf and ppf on objects that share the integrator's node
tables, the parallel node loop of the map's table build, failures raised in
worker threads, and Python threads calling in at once, without the interpreter
lock, on their own objects and on a shared one whose first map calls all race
for its table. Every loop runs on a team of two (forced through the module's
test-only C function: under TSan the cost model would keep many loops on one
thread). The threads' results are compared bit for bit with the same calls
made one after another, so a race that changes a value shows even where TSan
would miss it.
"""

import ctypes
import threading
import time

import numpy as np

import nig

# A skewed body, a heavy tail, a narrow peak away from loc (split integrals),
# and a near-symmetric case.
PARAMS = [
    (1.5, 0.5, 0.0, 1.0, 64),
    (0.05, -0.04, 1.0, 2.0, 48),
    (300.0, 150.0, -2.0, 0.5, 48),
    (4.0, 0.1, 10.0, 3.0, 64),
]
X = np.linspace(-8.0, 8.0, 160)
Q = np.linspace(0.0005, 0.9995, 64)
Z = np.linspace(-6.0, 6.0, 20000)
# The racing first map calls of a shared object: element loops long enough
# that, were the table built by more than one of them, one thread's loop
# could overlap another's end of build, which would replace the table in use.
Z_LONG = np.linspace(-6.0, 6.0, 1_000_000)
ROUNDS = 3


def all_methods(obj):
    return [obj.pdf(X), obj.cdf(X), obj.ppf(Q), obj.nig_values_from_normal_values(Z)]


def expect_failure(exc, call, arg):
    try:
        call(arg)
    except exc:
        return
    raise AssertionError(f"{call.__name__} did not raise {exc.__name__}")


def main():
    t0 = time.monotonic()
    ctypes.CDLL(nig.__file__).nig_testing_force_team(2)
    serial = []
    for p in PARAMS:
        obj = nig.NIG(*p)
        serial.append(all_methods(obj) + [obj.nig_values_from_normal_values(Z_LONG)])

    # Failures thrown in worker threads: carried out of the region, the rest skipped.
    obj = nig.NIG()
    expect_failure(ValueError, obj.cdf, np.where(np.arange(64) % 5 == 0, np.nan, 0.5))
    expect_failure(RuntimeError, obj.ppf, np.linspace(-0.5, 0.5, 16))
    expect_failure(OverflowError, nig.NIG(a=0.0).pdf, np.zeros(64))
    expect_failure(ValueError, nig.NIG(spline_points=1).nig_values_from_normal_values, Z)

    # Python threads, each on its own objects (every object builds its own table).
    results, errors = {}, []

    def own(k):
        try:
            results[k] = all_methods(nig.NIG(*PARAMS[k % len(PARAMS)]))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    shared_results = {}
    together = threading.Barrier(4)

    def on_shared(k):
        try:
            together.wait()
            mapped = shared.nig_values_from_normal_values(Z_LONG)  # the four first calls race for the table
            shared_results[k] = all_methods(shared) + [mapped]
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    for r in range(ROUNDS):
        threads = [threading.Thread(target=own, args=(k,)) for k in range(r * 8, r * 8 + 8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # Python threads on one shared object: the first map call builds the table.
        shared = nig.NIG(*PARAMS[r % len(PARAMS)])
        shared_results.clear()
        threads = [threading.Thread(target=on_shared, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(shared_results) == 4
        for got in shared_results.values():
            for g, e in zip(got, serial[r % len(PARAMS)], strict=True):
                np.testing.assert_array_equal(g, e)

    assert not errors, errors
    for k, got in results.items():
        for g, e in zip(got, serial[k % len(PARAMS)][:4], strict=True):
            np.testing.assert_array_equal(g, e)
    print(
        f"tsan driver: {len(results) + 4 * ROUNDS + len(PARAMS)} rounds of all four methods "
        f"in {time.monotonic() - t0:.0f} s"
    )


if __name__ == "__main__":
    main()
