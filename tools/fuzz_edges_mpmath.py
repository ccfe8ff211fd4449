#!/usr/bin/env python3
"""Accuracy fuzzing at the edges of the double range, against mpmath.

A sibling of tools/fuzz_cdf_mpmath.py for the regions that it does not
sample: shapes with |b| = a (one in four b = 0 or |b| < a instead), a scale
log-uniform down to 1e-300 and up to 1e300, loc 0 or anywhere over many
decades; points x anywhere up to +-1e308 (so that y = (x - loc) / scale
passes the largest double), quantiles of tails from 1e-300 to 1/2 on either
side. (The nodes of the normal-to-NIG table at sizes from 2 to 40 are
tools/fuzz_map_nodes_mpmath.py's.) The truths come from
tests/reference/generate.py (imported as a module): the density from
mpmath.besselk, tails integrated on their own side of the mode (for |b| = a
on b's side in a power-law substitution), quantiles by its Newton solver at
34 digits.

The contract checked:
  * pdf: relative error <= 4e-15 + 3 eps |log f| (the density is formed in
    logs far out), or 0 where the truth is below the doubles;
  * cdf: relative error <= 1e-12 up to 1/2, absolute 1e-13 above, exactly 0
    where the truth rounds to 0;
  * ppf: the tail mass of the answer within 1e-11 of the target, relative
    (measured as |x - x_true| g / tail at x_true, up to the resolution of
    x), or the same infinity where the quantile lies beyond the doubles.

    .venv/bin/python tools/fuzz_edges_mpmath.py --seed 1 --cases 20
    .venv/bin/python tools/fuzz_edges_mpmath.py --seed 2 --cases 200 --minutes 30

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

from mpmath import mp, mpf

import nig

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reference"))
G = importlib.import_module("generate")
sys.path.insert(0, str(Path(__file__).resolve().parent))
from fuzz_cdf_mpmath import quiet_fd1  # noqa: E402

EPS = sys.float_info.epsilon
CDF_REL, CDF_ABS, TAIL_REL = 1e-12, 1e-13, 1e-11
DPS = 34
DBL_MAX = mpf(sys.float_info.max)


def draw_case(rng):
    a = 10.0 ** rng.uniform(-3, 3)
    kind = rng.random()
    b = a * (rng.choice((-1.0, 1.0)) if kind < 0.75 else (0.0 if kind < 0.85 else rng.uniform(-1, 1)))
    scale = 10.0 ** rng.uniform(-300, 300) if rng.random() < 0.7 else 10.0 ** rng.uniform(-3, 3)
    loc = 0.0 if rng.random() < 0.5 else rng.choice((-1.0, 1.0)) * 10.0 ** rng.uniform(-3, 300)
    return a, b, loc, scale


class Case:
    def __init__(self, a, b, loc, scale):
        self.a, self.b, self.loc, self.scale = a, b, loc, scale
        self.std = G.quantile_std(a, b)
        self.mode = G.quantile_mode(self.std)
        with quiet_fd1():
            self.dist = nig.NIG(a, b, loc, scale)

    def y_of(self, x):
        return (mpf(x) - mpf(self.loc)) / mpf(self.scale)

    def pdf(self, x):
        return self.std.g_besselk(self.y_of(x)) / mpf(self.scale)

    def cdf(self, x):
        y = self.y_of(x)
        side = -1 if y < self.mode else 1
        # Beyond a thousand e-folds of an exponential tail the mass is far below the doubles (and
        # would take the tail's integral ages to reach): 0 there.
        rate = self.std.a + side * -self.std.b
        if rate > 0 and rate * abs(y) > 1000 + 2 * abs(self.std.gamma):
            tail = mpf(0)
        else:
            tail = G.quantile_tail(self.std, y, side, self.mode)
        return tail if side < 0 else 1 - tail

    def quantile(self, target, side):
        """x with the tail mass `target` below (side -1) or above (+1); +-inf beyond the doubles."""
        start = None
        if self.std.gamma == 0 and side == mp.sign(self.std.b):
            start = side * 2 * self.std.a / (mp.pi * target**2)
        y, _ = G.quantile_solve(self.std, target, side, self.mode, start=start)
        x = mpf(self.loc) + mpf(self.scale) * y
        return (mp.inf if x > 0 else -mp.inf) if abs(x) > DBL_MAX else x

    def quantile_ok(self, got, x_true, target):
        """The tail mass at got within TAIL_REL of the target, up to the resolution of x: two ulp of
        x and of scale y (|x - loc|)."""
        if mp.isinf(x_true) or not math.isfinite(got):
            return got == x_true
        resolution = 2 * math.ulp(float(x_true)) + 2 * math.ulp(float(x_true - mpf(self.loc)))
        return abs(mpf(got) - x_true) <= TAIL_REL * target / self.pdf(x_true) + resolution

    def __str__(self):
        return f"NIG({self.a!r}, {self.b!r}, {self.loc!r}, {self.scale!r})"


def check_pdf_cdf(case, rng, report):
    heavy = -1.0 if case.b < 0 else 1.0
    xs = [heavy * 10.0 ** rng.uniform(-3, 308) for _ in range(3)] + [rng.uniform(-1, 1) * 1e308]
    for x in xs:
        with quiet_fd1():
            f, F = float(case.dist.pdf([x])[0]), float(case.dist.cdf([x])[0])
        f_true, F_true = case.pdf(x), case.cdf(x)
        tol = 4e-15 + 3 * EPS * abs(float(mp.log(f_true))) if f_true > 0 else 0.0
        if f_true >= sys.float_info.min and not abs(f - f_true) <= tol * f_true:
            report("pdf", case, x=x, got=f, true=float(f_true))
        elif f_true < sys.float_info.min and not abs(f - f_true) <= max(tol * f_true, 2 * math.ulp(0.0)):
            report("pdf", case, x=x, got=f, true=float(f_true))
        small = 1e-300 <= F_true <= 0.5
        off = abs(F - F_true) > CDF_ABS or (small and abs(F / F_true - 1) > CDF_REL)
        if off or (float(F_true) == 0.0 and F != 0.0):
            report("cdf", case, x=x, got=F, true=float(F_true))


def check_ppf(case, rng, report):
    for side in (-1, 1):
        target = mpf(10.0 ** -rng.uniform(0.3, 300)) if side < 0 else mpf(10.0 ** -rng.uniform(0.3, 15))
        q = float(target) if side < 0 else float(1 - target)
        target = mpf(q) if side < 0 else 1 - mpf(q)
        with quiet_fd1():
            got = float(case.dist.ppf([q])[0])
        x_true = case.quantile(target, side)
        if not case.quantile_ok(got, x_true, target):
            report("ppf", case, q=q, got=got, true=float(x_true))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--cases", type=int, default=20, help="number of parameter sets")
    p.add_argument("--minutes", type=float, default=0.0, help="stop drawing new sets after this long")
    args = p.parse_args(argv)
    rng = random.Random(args.seed)
    violations = []

    def report(kind, case, **info):
        violations.append(kind)
        print(f"VIOLATION {kind}: {case} {info}", flush=True)

    start = time.time()
    mp.dps = DPS
    for i in range(args.cases):
        if args.minutes and time.time() - start > 60 * args.minutes:
            break
        case = Case(*draw_case(rng))
        for check in (check_pdf_cdf, check_ppf):
            try:
                check(case, rng, report)
            except ArithmeticError as exc:
                print(f"note: no truth for {case} in {check.__name__}: {exc}", flush=True)
            except Exception as exc:  # noqa: BLE001 - a raise on valid input is itself a violation
                report(f"{check.__name__} raised", case, error=f"{type(exc).__name__}: {exc}")
    print(f"{i + 1} sets in {time.time() - start:.0f} s: {len(violations)} violations", flush=True)
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
