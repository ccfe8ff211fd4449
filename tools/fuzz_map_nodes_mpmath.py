#!/usr/bin/env python3
"""Accuracy fuzzing of the map's table nodes against mpmath.

Random shapes and table sizes from a seed; every node of each table is
compared with F^-1(Phi(z)) from tests/reference/generate.py (imported as a
module: mapnode_rows solves each node on its own tail at 34 digits, as for
reference/mapnodes.csv), and the map between the nodes is checked for NaN.

Shapes: a log-uniform in [1e-3, 1e3]; b = a * sign * (1 - d) with d
log-uniform in [1e-10, 1], or (one in three) b = +-a; loc 0 and scale 1,
or (one in four) scale log-uniform in [1e-300, 1e300] with loc 0 or a
random multiple of it. Table sizes: uniform in 2 ... 40.

The contract checked at every node z, with x the true quantile, T its tail
mass on its own side of the median and f the density at x:
  * |map(z) - x| f / T <= TAIL (the quantile solver's promise) plus the
    rounding of x = loc + scale y;
  * where x lies beyond the largest double, map(z) is the infinite of its
    sign;
and nowhere in [-6, 6] (nor at +-inf) is the map NaN.

    .venv/bin/python tools/fuzz_map_nodes_mpmath.py --seed 1 --cases 20
    .venv/bin/python tools/fuzz_map_nodes_mpmath.py --seed 2 --cases 500 --minutes 30

The exit status is 1 if a violation was found.
"""

from __future__ import annotations

import argparse
import importlib
import math
import os
import random
import sys
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
from mpmath import mp

import nig

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reference"))
G = importlib.import_module("generate")

TAIL = 1e-11
EPS = sys.float_info.epsilon
DBL_MAX = sys.float_info.max


def draw_case(rng: random.Random, k: int) -> tuple[str, float, float, float, float, int]:
    a = 10.0 ** rng.uniform(-3, 3)
    sign = rng.choice((-1.0, 1.0))
    b = sign * a if rng.random() < 1 / 3 else sign * a * (1.0 - 10.0 ** rng.uniform(-10, 0))
    loc, scale = 0.0, 1.0
    if rng.random() < 1 / 4:
        scale = 10.0 ** rng.uniform(-300, 300)
        loc = rng.choice((0.0, rng.uniform(-3, 3) * scale))
    return f"case_{k:04d}", a, b, loc, scale, rng.randint(2, 40)


def check(case) -> list[str]:
    """The violations of one shape and table size."""
    cid, a, b, loc, scale, n = case
    G.MAPNODE_SIZES = (n,)
    rows, _ = G.mapnode_rows((cid, a, b, loc, scale))
    dist = nig.NIG(a, b, loc, scale, n)
    z = np.array([float(r[7]) for r in rows])
    got = dist.nig_values_from_normal_values(z)
    where = f"NIG({a!r}, {b!r}, {loc!r}, {scale!r}, spline_points={n})"
    bad = []
    for (*_, x, density, tail), zi, g in zip(rows, z, got, strict=True):
        if abs(x) > DBL_MAX:
            if g != math.copysign(math.inf, float(mp.sign(x))):
                bad.append(f"{where} at z={zi!r}: {g!r}, the quantile {mp.nstr(x, 5)} is beyond the doubles")
            continue
        true = float(x)
        off = abs(g - true) if math.isfinite(g) else math.inf
        allowed = TAIL * float(tail / density) + EPS * (abs(true - loc) + abs(true))
        if not off <= allowed:
            weighed = off * float(density / tail) if math.isfinite(off) else math.inf
            bad.append(f"{where} at z={zi!r}: {g!r}, true {true!r} (tail mass off by {weighed:.2g})")
    between = np.concatenate([[-np.inf], np.linspace(-6.0, 6.0, 4001), [np.inf]])
    if np.isnan(dist.nig_values_from_normal_values(between)).any():
        bad.append(f"{where}: NaN between the nodes")
    return bad


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--cases", type=int, default=20)
    ap.add_argument("--minutes", type=float, default=math.inf, help="stop after this long")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    start = time.monotonic()
    violations, done, untrue = 0, 0, 0
    for k in range(args.cases):
        if time.monotonic() - start > 60 * args.minutes:
            break
        case = draw_case(rng, k)
        try:
            lines = check(case)
        except ArithmeticError as exc:  # the mpmath solver's, not nig's
            print(f"{case}: no truth ({exc})", flush=True)
            untrue += 1
            continue
        for line in lines:
            print(line, flush=True)
            violations += 1
        done += 1
    print(f"{done} tables, {violations} violations, {untrue} without truth, {time.monotonic() - start:.0f} s")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
