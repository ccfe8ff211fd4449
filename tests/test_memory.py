"""Memory: objects and calls leave nothing behind, and a large input costs about
its own size plus the result's.

Resident memory is read from /proc and the bytes in use from glibc's
mallinfo2 (Linux); where those are missing the tests skip. The 10^8-element
run (1.6 GB of input and output) is for a run by hand: NIG_TEST_BIG=1.
"""

import ctypes
import json
import os
import subprocess
import sys
import textwrap

import pytest

from _helpers import needs_paths

MB = 1 << 20

# Under AddressSanitizer (tools/sanitize.sh) freed memory sits in quarantine and
# every block has redzones: resident sizes say nothing about the extension.
pytestmark = pytest.mark.skipif(
    bool(os.environ.get("NIG_UNDER_SANITIZER")), reason="resident memory is meaningless under a sanitizer"
)


def has_mallinfo2():
    try:
        return hasattr(ctypes.CDLL(None), "mallinfo2")
    except (OSError, TypeError):  # no C library to look into by that name
        return False


CHURN = textwrap.dedent(
    """
    import ctypes, gc, json, resource, sys
    import numpy as np
    import nig

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
            "uordblks", "fordblks", "keepcost")]

    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2

    def in_use():
        # Bytes handed out by malloc and not freed: C++ objects, NumPy buffers.
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    def rss():
        with open("/proc/self/statm") as fh:
            return int(fh.read().split()[1]) * resource.getpagesize()

    def expect(exc, call, *args):
        try:
            call(*args)
        except exc:
            return
        raise AssertionError(f"{call} did not raise {exc}")

    x_small = np.array([-0.5, 0.5])
    x_large = np.linspace(-6.0, 6.0, 1000)

    def churn(rounds):
        for i in range(rounds):
            obj = nig.NIG(1.0 + (i % 7) * 0.1, 0.0, 0.0, 1.0, 5)
            obj.pdf(x_large)
            obj.cdf(x_small)
            obj.ppf(np.array([0.25, 0.75]))
            obj.nig_values_from_normal_values(x_large)  # builds the 5-node table
            expect(ValueError, obj.cdf, np.array([0.0, np.nan]))  # thrown inside the loop
            expect(RuntimeError, obj.pdf, np.zeros((2, 2)))  # rejected before the loop
            expect(ValueError, nig.NIG(spline_points=1).nig_values_from_normal_values, x_small)
            del obj

    churn(500)  # warm-up: allocator pools, NumPy caches
    gc.collect()
    before = rss(), in_use(), sys.getrefcount(x_large), sys.getrefcount(x_small)
    churn(int(sys.argv[1]))
    gc.collect()
    after = rss(), in_use(), sys.getrefcount(x_large), sys.getrefcount(x_small)
    print(json.dumps({"before": before, "after": after}))
    """
)


@pytest.mark.slow
@needs_paths("/proc/self/statm")
@pytest.mark.skipif(not has_mallinfo2(), reason="needs mallinfo2 (glibc 2.33 or later)")
def test_objects_and_calls_keep_memory_flat():
    """10^4 objects, each with every method called on it, failures included.

    Resident memory must stay flat (a generous bound; a leaked 1000-element
    result alone would add 80 MB), and so must the bytes malloc has handed out
    (a tight bound: under 100 bytes per object, so even a leaked NIG or spline
    table shows). Run in a child with a passive OpenMP wait: with the default
    spinning wait every call costs milliseconds when the other core is busy,
    and the wait policy has nothing to do with memory."""
    env = dict(os.environ, OMP_WAIT_POLICY="passive")
    out = subprocess.run(
        [sys.executable, "-c", CHURN, "10000"],
        capture_output=True,
        text=True,
        check=True,
        timeout=600,
        env=env,
    ).stdout
    res = json.loads(out.splitlines()[-1])
    (rss0, heap0, refs_large0, refs_small0), (rss1, heap1, refs_large1, refs_small1) = (
        res["before"],
        res["after"],
    )
    assert rss1 - rss0 < 16 * MB, f"resident memory grew by {(rss1 - rss0) / MB:.1f} MB"
    assert heap1 - heap0 < 10_000 * 100, f"malloc'ed bytes grew by {heap1 - heap0}"
    assert (refs_large1, refs_small1) == (refs_large0, refs_small0), "a reference to an input leaked"


BIG_RUN = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    import nig

    def rss():
        with open("/proc/self/statm") as fh:
            return int(fh.read().split()[1]) * resource.getpagesize()

    def high_water_mark():
        with open("/proc/self/status") as fh:
            return next(int(line.split()[1]) * 1024 for line in fh if line.startswith("VmHWM:"))

    n, method = int(sys.argv[1]), sys.argv[2]
    obj = nig.NIG()
    getattr(obj, method)(np.zeros(3))  # the lazy table, outside the measurement
    # The high-water mark (and ru_maxrss) of a new process starts at its
    # parent's, which exec keeps: reset it before measuring.
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")
    base = rss()
    x = np.linspace(-8.0, 8.0, n)
    y = getattr(obj, method)(x)
    assert y.shape == (n,) and y.dtype == np.float64
    print(base, high_water_mark())
    """
)


# What BIG_RUN reads and writes.
needs_memory_counters = needs_paths("/proc/self/statm", "/proc/self/status", "/proc/self/clear_refs")


def peak_over_base(n: int, method: str) -> tuple[int, int]:
    """Runs method on an n-element float64 array in a fresh process; returns
    the peak resident memory above the resident size before the input existed,
    and the size of input plus output."""
    out = subprocess.run(
        [sys.executable, "-c", BIG_RUN, str(n), method],
        capture_output=True,
        text=True,
        check=True,
        timeout=600,
    ).stdout.split()
    base, peak = int(out[-2]), int(out[-1])
    return peak - base, 2 * 8 * n


@needs_memory_counters
@pytest.mark.parametrize("method", ["pdf", "nig_values_from_normal_values"])
def test_large_input_needs_input_plus_output(method):
    """10^7 elements: 160 MB of input and output. A float64 input is read in
    place, so a copy of it would show as another 80 MB. (cdf and ppf cost
    5 to 15 microseconds per element on most shapes: about a minute at this
    size.)"""
    extra, in_out = peak_over_base(10**7, method)
    assert extra < in_out * 1.05 + 32 * MB, f"peak {extra / MB:.0f} MB over base, in+out {in_out / MB:.0f} MB"


@needs_memory_counters
@pytest.mark.skipif(os.environ.get("NIG_TEST_BIG") != "1", reason="1.6 GB run: set NIG_TEST_BIG=1")
def test_hundred_million_elements_need_input_plus_output():
    extra, in_out = peak_over_base(10**8, "pdf")
    print(f"10^8 elements: peak {extra / MB:.0f} MB over base, input + output {in_out / MB:.0f} MB")
    assert extra < in_out * 1.05 + 32 * MB


# The map's table built under an address-space limit that leaves room for its two node vectors and
# `headroom` MiB more, not for the spline: the build fails, the object stays usable, and once the
# limit is lifted the table builds.
TABLE_UNDER_LIMIT = textwrap.dedent(
    """
    import ctypes, json, math, resource, sys
    import numpy as np
    import nig
    n, headroom = int(sys.argv[1]), int(sys.argv[2]) << 20
    # The team's threads are made before the limit: the OpenMP runtime ends the process
    # when it cannot start a thread.
    ctypes.CDLL(nig.__file__).nig_testing_force_team(2)
    nig.NIG().cdf(np.linspace(-3.0, 3.0, 2000))
    def address_space():
        with open("/proc/self/statm") as fh:
            return int(fh.read().split()[0]) * resource.getpagesize()
    dist = nig.NIG(spline_points=n)
    z = np.array([-5.0, 0.0, 5.0])
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + 2 * 8 * n + headroom, hard))
    out = {"limited": []}
    for _ in range(2):
        try:
            dist.nig_values_from_normal_values(z)
            out["limited"].append("built")
        except MemoryError:
            out["limited"].append("MemoryError")
    out["cdf"] = dist.cdf(z).tolist() == nig.NIG().cdf(z).tolist()
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    mapped = dist.nig_values_from_normal_values(z)
    out["first node"] = bool(mapped[0] == dist.ppf(np.array([0.5 * math.erfc(5.0 / math.sqrt(2.0))]))[0])
    print(json.dumps(out))
    """
)


@needs_paths("/proc/self/statm")
@pytest.mark.parametrize(
    "n, headroom_mib",
    [
        (1_000_000, 4),
        pytest.param(
            20_000_000,
            40,
            marks=pytest.mark.skipif(
                os.environ.get("NIG_TEST_BIG") != "1", reason="a minute: NIG_TEST_BIG=1"
            ),
        ),
    ],
)
def test_table_build_out_of_memory_raises_memory_error(n, headroom_mib):
    """The spline's allocations fail after the nodes are solved: MemoryError,
    each time, and no table kept. (The nodes were copied into NumPy arrays
    without a check that the copy succeeded, and the spline read through a
    null pointer: SIGSEGV.)"""
    done = subprocess.run(
        [sys.executable, "-c", TABLE_UNDER_LIMIT, str(n), str(headroom_mib)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, f"exit status {done.returncode}: {done.stderr[-2000:]}"
    out = json.loads(done.stdout.splitlines()[-1])
    assert out == {"limited": ["MemoryError", "MemoryError"], "cdf": True, "first node": True}
