#!/usr/bin/env python3
"""Time per element of the bare K1 loops: Boost's K1 (what the density calls
today) against nig's own kernel for K1(z) e^z, on one lane and four lanes at
a time (built for plain x86-64, and for AVX2 + FMA where the processor has
them), in one run.

    python benchmarks/bessel_cost.py            # about 20 seconds
    python benchmarks/bessel_cost.py --quick    # fewer rounds, to try the harness

Needs the benchmark-only module _nig_bench (make bench installs it). Runs on
one thread (OMP_NUM_THREADS=1, set before nig loads OpenMP), in the frame of
the density's loop (nig's parallel loop over a new array). The arguments are
the density's, z = a sqrt(1 + y^2) at draws y of NIG(1.5, 0.5) and of
NIG(1, 0.9) (the benchmark's pdf inputs), and z log-uniform over [1e-3, 1e3],
a third of it below the kernel's switch at 0.75, where four lanes fall back
to one. Each loop is timed in turns with the others, best of several rounds;
the ratios are Boost's time over each kernel's. Before timing, every result
below z = 700 is compared with Boost's K1(z) exp(z) (to 1e-13).
"""

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse

import _nig_bench
import numpy as np
from bench_common import best_times

N = 1_000_000


def arguments():
    """The z of each input set."""
    rng = np.random.default_rng(20250101)
    sets = {}
    for name, (a, b) in {"NIG(1.5, 0.5)": (1.5, 0.5), "NIG(1, 0.9)": (1.0, 0.9)}.items():
        gamma = np.sqrt(a * a - b * b)
        w = rng.wald(1.0 / gamma, 1.0, N)
        y = b * w + np.sqrt(w) * rng.standard_normal(N)
        sets[name] = a * np.sqrt(1.0 + y * y)
    sets["log-uniform [1e-3, 1e3]"] = 10.0 ** rng.uniform(-3.0, 3.0, N)
    return sets


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds")
    args = ap.parse_args()
    rounds = 3 if args.quick else 9

    loops = {
        "Boost K1": _nig_bench.bessel_k1_loop,
        "K1e, one lane": _nig_bench.scaled_bessel_k1_loop,
        "K1e, 4 lanes": _nig_bench.scaled_bessel_k1_lanes_loop,
    }
    if _nig_bench.has_avx2_fma():
        loops["K1e, 4 lanes AVX2+FMA"] = lambda z: _nig_bench.scaled_bessel_k1_lanes_loop(z, avx2=True)

    print("ns per element, one thread, %d elements, best of %d rounds" % (N, rounds))
    print("%-26s %s" % ("z", "  ".join("%22s" % name for name in loops)))
    for name, z in arguments().items():
        normal = z < 700.0  # beyond, K1(z) underflows and exp(z) overflows
        boost = _nig_bench.bessel_k1_loop(z[normal]) * np.exp(z[normal])
        for label, loop in list(loops.items())[1:]:
            diff = np.max(np.abs(loop(z)[normal] / boost - 1.0))
            if not diff < 1e-13:
                raise SystemExit("%s differs from Boost's K1(z) exp(z) by %.2g on %s" % (label, diff, name))
        times = best_times([lambda f=loop: f(z) for loop in loops.values()], rounds)
        cells = ["%22.2f" % (t / N * 1e9) for t in times[:1]]
        cells += ["%13.2f (%4.1fx)" % (t / N * 1e9, times[0] / t) for t in times[1:]]
        print("%-26s %s" % (name, "  ".join(cells)))


if __name__ == "__main__":
    main()
