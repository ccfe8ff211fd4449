#!/usr/bin/env python3
"""Accuracy fuzzing of NIG.cdf against mpmath.

Random shapes from a seed, each with points placed by the size of their
smaller tail, compared with truths from tests/reference/generate.py (imported
as a module: its quantile solver places the points, tail_from and
quantile_power_tail integrate the tails at 60 digits).

Shapes: a log-uniform in [1e-3, 1e6]; b = a * sign * (1 - d) with d
log-uniform in [1e-13, 1], or (one in ten each) b = a, b = -a, b = 0; loc 0
and scale 1, or (one in eight) loc and scale drawn over six decades each, or
loc 1e3 and scale 1e-3.

Points of a shape: the mode; on either side, points whose smaller tail is
10^-k with k log-uniform in [0.3, 300] (for |b| = a, on b's side no further
out than the doubles reach); points beyond the mode whose small tail lies
between the tail at the mode and 1/2, and two points a short way either side
of the mode; now and then a point whose tail is 10^-k, k in [300, 330] (the
subnormal range and below).  The solver starts from nig's own ppf (its
answer only saves Newton steps; the point is where the mpmath solver puts
it, and the truth is taken at the double x actually evaluated).

The contract checked, with F the true cdf at the double x:
  * F <= 1/2: relative error <= REL (2 * REL for a >= 1e5, where rounding
    y = (x - loc) / scale alone moves F by about that much); for F below
    1e-300 the same bound, reported apart; subnormal F: SUBNORMAL_ULPS steps
    of the smallest subnormal or REL, whichever is larger;
  * F > 1/2: absolute error <= ABS;
  * F that rounds to 0: exactly 0;
  * monotone up to NOISE_ULPS ulp on small grids through every point;
  * for the first ROUNDTRIP_SHAPES shapes, ppf(cdf(x)) within 1e-9 relative
    of x (plus what the cdf's own rounding moves it by).
Every violation is printed with the exact parameters and also written as a
JSON line to --log.  Violations of the truth-vs-cdf kind are checked again
with an independent truth (the normal variance-mean mixture, or for |b| = a
the tail in another substitution) before they are reported.

    .venv/bin/python tools/fuzz_cdf_mpmath.py --seed 1 --cases 50
    .venv/bin/python tools/fuzz_cdf_mpmath.py --seed 2 --cases 1000 --minutes 40 --log fz.jsonl

The exit status is 1 if a violation was found.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import json
import math
import os
import random
import sys
import time
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
from mpmath import mp, mpf

import nig

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reference"))
G = importlib.import_module("generate")

REL = 1e-12
ABS = 1e-13
LARGE_A = 1e5  # from here on 2 * REL
SUBNORMAL_ULPS = 4
NOISE_ULPS = 8
ROUNDTRIP_SHAPES = 20
ROUNDTRIP_REL = 1e-9
SMALLEST_NORMAL = sys.float_info.min
SMALLEST_SUBNORMAL = math.ulp(0.0)
TRUTH_ERR = mpf("1e-30")  # tail_from's own error estimate accepted
LOCATE = ((15, 500, mpf("1e-3")),)  # a point's tail within 0.1 % of its target
REGIONS = ("F<=1e-100", "1e-100<F<=1e-10", "1e-10<F<=0.5", "F>0.5")


@contextlib.contextmanager
def quiet_fd1():
    """The constructor's report line goes straight to file descriptor 1."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def make(a, b, loc=0.0, scale=1.0):
    with quiet_fd1():
        return nig.NIG(a, b, loc, scale)


def cdf1(d, x):
    return float(d.cdf(np.array([x], dtype=np.float64))[0])


# --------------------------------------------------------------------------
# draws


def draw_shape(rng):
    a = 10.0 ** rng.uniform(-3, 6)
    kind = rng.random()
    if kind < 0.1:
        b = a
    elif kind < 0.2:
        b = -a
    elif kind < 0.3:
        b = 0.0
    else:
        b = a * rng.choice((-1.0, 1.0)) * (1.0 - 10.0 ** rng.uniform(-13, 0))
    loc, scale = 0.0, 1.0
    pick = rng.random()
    if pick < 0.125:
        loc = rng.choice((-1.0, 1.0)) * 10.0 ** rng.uniform(-3, 3)
        scale = 10.0 ** rng.uniform(-3, 3)
    elif pick < 0.2:
        loc, scale = 1e3, 1e-3
    return a, b, loc, scale


def draw_targets(rng):
    """(side, what): what is a tail 10^-k, 'far' (beyond the mode) or 'near'
    (a fraction of the bulk's width off the mode)."""
    out = []
    for side in (-1, 1):
        for _ in range(3):
            k = 10.0 ** rng.uniform(math.log10(0.3), math.log10(300.0))
            out.append((side, ("tail", k)))
        out.append((side, ("far", rng.random())))
        out.append((side, ("near", 10.0 ** rng.uniform(-3, 0))))
    if rng.random() < 0.15:
        out.append((rng.choice((-1, 1)), ("tail", rng.uniform(300.0, 330.0))))
    return out


# --------------------------------------------------------------------------
# truth


class Shape:
    def __init__(self, a, b, loc, scale):
        self.a, self.b, self.loc, self.scale = a, b, loc, scale
        self.std = G.quantile_std(a, b)
        self.mode = G.quantile_mode(self.std)
        self.power = int(mp.sign(self.std.b)) if self.std.gamma == 0 else 0
        self.dist = make(a, b, loc, scale)
        self._mirror = None

    def params(self):
        return {"a": repr(self.a), "b": repr(self.b), "loc": repr(self.loc), "scale": repr(self.scale)}

    def y_of(self, x):
        return (mpf(x) - mpf(self.loc)) / mpf(self.scale)

    def x_of(self, y):
        return float(mpf(self.loc) + mpf(self.scale) * mpf(y))

    def mirror(self):
        if self._mirror is None:
            self._mirror = make(self.a, -self.b)
        return self._mirror

    def start_from_nig(self, side, target):
        """nig's quantile of the standardised shape, as a start only."""
        if target < mpf(SMALLEST_SUBNORMAL):
            return None
        t = float(target)
        with contextlib.suppress(RuntimeError, ValueError):
            if side < 0:
                y = float(make(self.a, self.b).ppf(np.array([t]))[0])
            else:
                y = -float(self.mirror().ppf(np.array([t]))[0])
            if math.isfinite(y):
                return y
        return None

    def tail_at(self, y, side):
        """Tail below (side -1) or above (+1) y on its own side, at 60 digits."""
        if side == self.power:
            return G.quantile_power_tail(self.std, y, side), mpf(0)
        return G.tail_from(self.std, y, side)

    def truth(self, x):
        """(F, error estimate) at the double x: the tail on x's side of the
        mode integrated, the other one 1 minus it."""
        y = self.y_of(x)
        side = -1 if y < self.mode else 1
        tail, err = self.tail_at(y, side)
        return (tail if side < 0 else 1 - tail), err, side, tail

    def check_truth(self, x, side, tail):
        """Relative difference of tail from an independent evaluation."""
        y = self.y_of(x)
        with mp.workdps(G.MIXTURE_DPS):
            if side == self.power:
                other = G.power_tail_check(self.std, y)
            else:
                (other,) = G.mixture_tails(self.std.a, self.std.b, y, (-side,))
        return float(abs(other / tail - 1))

    def place(self, side, what):
        """The standardised y of a point, or None where there is none."""
        std, mode = self.std, self.mode
        kind, v = what
        with mp.workdps(15):
            at_mode = G.quantile_tail(std, mpf(mode), side, mode)
        if kind == "near":
            width = 1.0 / max(float(std.g(mpf(mode))), 1e-300)
            return mode + side * v * width
        if kind == "far":
            # the side's tail between its value at the mode and 1/2: the point
            # lies beyond the mode, where the small tail is the other side's
            # integral from across the peak
            if at_mode >= mpf(0.5):
                return None
            lo, hi = mp.log(at_mode), mp.log(mpf(0.5))
            target = mp.exp(lo + mpf(v) * (hi - lo))
        else:
            target = mpf(10) ** -mpf(v)
            if target >= min(mpf(0.5), at_mode):
                return None
            if side == self.power:
                # tail ~ |y|^-1/2: no double beyond 1e300
                with mp.workdps(15):
                    floor = 10 * G.quantile_power_tail(std, side * mpf("1e300"), side)
                if target < floor:
                    return None
        start = self.start_from_nig(side, target)
        if start is None and side == self.power:
            y0 = mode + side * max(1.0, abs(mode))
            with mp.workdps(15):
                start = y0 * (G.quantile_tail(std, mpf(y0), side, mode) / target) ** 2
        with mp.workdps(15):
            y = G.quantile_solve(std, target, side, mode, LOCATE, start)[0]
        return float(y)


# --------------------------------------------------------------------------
# the campaign


def region(f):
    if f <= mpf("1e-100"):
        return 0
    if f <= mpf("1e-10"):
        return 1
    if f <= mpf(0.5):
        return 2
    return 3


class Campaign:
    def __init__(self, log):
        self.log = log
        self.violations = []
        self.worst = [None] * len(REGIONS)
        self.counts = [0] * len(REGIONS)
        self.deep = 0  # points with F below 1e-300
        self.shapes = 0
        self.points = 0
        self.roundtrips = 0
        self.monotone_points = 0
        self.worst_drop = None  # (ulps of F, record)
        self.notes = []

    def report(self, kind, shape, **info):
        rec = {"kind": kind, **shape.params(), **info}
        self.violations.append(rec)
        print("VIOLATION %s" % json.dumps(rec), flush=True)
        if self.log:
            self.log.write(json.dumps(rec) + "\n")
            self.log.flush()

    def note(self, kind, shape, **info):
        rec = {"note": kind, **shape.params(), **info}
        self.notes.append(rec)
        print("note %s" % json.dumps(rec), flush=True)
        if self.log:
            self.log.write(json.dumps(rec) + "\n")
            self.log.flush()

    def compare(self, shape, x):
        got = cdf1(shape.dist, x)
        f, err, side, tail = shape.truth(x)
        if err > TRUTH_ERR:
            self.note("truth error estimate", shape, x=repr(x), err=mp.nstr(err, 3))
            return
        self.points += 1
        info = {"x": repr(x), "got": repr(got), "truth": mp.nstr(f, 20)}
        rel_bound = REL * (2 if shape.a >= LARGE_A else 1)
        if not (0.0 <= got <= 1.0):
            self.report("not in [0, 1]", shape, **info)
            return
        if f > mpf(0.5):
            e = float(abs(mpf(got) - f))
            info["abs_err"] = e
            bad = e > ABS
            kind = "abs error above 1/2"
        elif float(f) == 0.0:
            e = 0.0 if got == 0.0 else math.inf
            info["rel_err"] = e
            bad = got != 0.0
            kind = "nonzero below the double range"
        else:
            e = float(abs(mpf(got) - f) / f)
            info["rel_err"] = e
            if f < mpf(SMALLEST_NORMAL):
                bad = abs(mpf(got) - f) > max(SUBNORMAL_ULPS * mpf(SMALLEST_SUBNORMAL), rel_bound * f)
                kind = "subnormal"
            else:
                bad = e > rel_bound
                kind = "rel error below 1e-300" if f < mpf("1e-300") else "rel error"
        # sensitivity of F to a relative change 2^-53 of y: where it is near
        # the bound, rounding y = (x - loc) / scale explains the error
        y = shape.y_of(x)
        with mp.workdps(20):
            small = f if f <= mpf(0.5) else 1 - f
            dens = shape.std.g(y)
            info["y_rounding"] = float(abs(y) * dens / small * mpf(2) ** -53) if small > 0 else 0.0
        if f < mpf("1e-300"):
            self.deep += 1
        else:
            r = region(f)
            self.counts[r] += 1
            if self.worst[r] is None or e > self.worst[r][0]:
                self.worst[r] = (e, {**shape.params(), **info})
        if bad:
            indep = shape.check_truth(x, side, tail)
            info["truth_check"] = indep
            if indep > 1e-20:
                self.note("truths disagree", shape, **info)
            else:
                self.report(kind, shape, **info)

    def monotone(self, shape, xs):
        """Small grids through every point, and all the points in order."""
        d = shape.dist
        for x in xs:
            if not math.isfinite(x):
                continue
            f = cdf1(d, x)
            dens = float(d.pdf(np.array([x]))[0])
            width = min(f, 1 - f) / dens if dens > 0 and 0 < f < 1 else abs(x) * 1e-6 + 1e-300
            for step in (math.ulp(x) if x != 0 else SMALLEST_SUBNORMAL, width * 1e-9, width * 1e-4):
                grid = np.array([x + i * step for i in range(-20, 21)])
                grid = np.unique(grid[np.isfinite(grid)])
                self.check_order(shape, grid)
        grid = np.unique(np.array([x for x in xs if math.isfinite(x)]))
        self.check_order(shape, grid)

    def check_order(self, shape, grid):
        """A drop between neighbours beyond NOISE_ULPS ulp of max(F, 1 - F)
        is a violation; the largest drop in ulp of F itself is kept apart
        (in a far tail that is noise far below the relative bound)."""
        if len(grid) < 2:
            return
        vals = shape.dist.cdf(grid)
        self.monotone_points += len(grid)
        drops = np.nonzero(vals[1:] < vals[:-1])[0]
        for i in drops:
            hi, lo = float(vals[i]), float(vals[i + 1])
            drop = hi - lo
            ulps = drop / math.ulp(max(hi, 1.0 - hi))
            own = drop / math.ulp(hi)
            rec = {
                **shape.params(),
                "x0": repr(float(grid[i])),
                "x1": repr(float(grid[i + 1])),
                "f0": repr(hi),
                "f1": repr(lo),
                "ulps_of_max_F_1mF": ulps,
                "ulps_of_F": own,
                "relative": drop / hi,
            }
            if self.worst_drop is None or own > self.worst_drop[0]:
                self.worst_drop = (own, rec)
            if ulps > NOISE_ULPS:
                self.report(
                    "not monotone", shape, **{k: v for k, v in rec.items() if k not in shape.params()}
                )

    def roundtrip(self, shape, xs):
        d = shape.dist
        ymode = shape.x_of(shape.mode)
        dmode = float(d.pdf(np.array([ymode]))[0])
        bulk = 1.0 / dmode if dmode > 0 else abs(shape.scale)
        for x in xs:
            if not math.isfinite(x):
                continue
            f = cdf1(d, x)
            if not 0.0 < f < 1.0:
                continue
            dens = float(d.pdf(np.array([x]))[0])
            if dens <= 0.0:
                continue
            try:
                p = float(d.ppf(np.array([f]))[0])
            except (RuntimeError, ValueError) as exc:
                self.report("ppf raised", shape, x=repr(x), F=repr(f), error=str(exc))
                continue
            self.roundtrips += 1
            # what the rounding of F (and the cdf's own error) moves x by
            ferr = (REL * 4 * f if f <= 0.5 else 4 * ABS) + 4 * math.ulp(f)
            tol = ROUNDTRIP_REL * max(abs(x), bulk) + ferr / dens
            if not abs(p - x) <= tol:
                self.report(
                    "ppf(cdf(x)) != x", shape, x=repr(x), F=repr(f), ppf=repr(p), diff=abs(p - x), tol=tol
                )

    def run_shape(self, rng, a, b, loc, scale, roundtrip):
        shape = Shape(a, b, loc, scale)
        self.shapes += 1
        ys = [shape.mode]
        for side, what in draw_targets(rng):
            try:
                y = shape.place(side, what)
            except (ArithmeticError, ValueError, ZeroDivisionError) as exc:
                self.note("placement failed", shape, side=side, what=repr(what), error=str(exc))
                continue
            if y is not None and math.isfinite(y):
                ys.append(y)
        xs = sorted({shape.x_of(y) for y in ys})
        xs = [x for x in xs if math.isfinite(x)]
        for x in xs:
            try:
                self.compare(shape, x)
            except (ArithmeticError, ValueError, ZeroDivisionError) as exc:
                self.note("truth failed", shape, x=repr(x), error=str(exc))
        self.monotone(shape, xs)
        if roundtrip:
            self.roundtrip(shape, xs)

    def summary(self):
        print()
        print(
            "shapes %d, points compared %d (and %d with F < 1e-300), monotony grid points %d, "
            "ppf round trips %d"
            % (self.shapes, self.points, self.deep, self.monotone_points, self.roundtrips)
        )
        for name, count, w in zip(REGIONS, self.counts, self.worst):
            what = "abs" if name == "F>0.5" else "rel"
            if w is None:
                print("  %-18s %5d points" % (name, count))
            else:
                print(
                    "  %-18s %5d points, worst %s error %.3g at %s"
                    % (name, count, what, w[0], json.dumps(w[1]))
                )
        if self.worst_drop is not None:
            print(
                "  largest monotony drop: %.3g ulp of F at %s"
                % (self.worst_drop[0], json.dumps(self.worst_drop[1]))
            )
        print("violations %d, notes %d" % (len(self.violations), len(self.notes)))
        kinds = {}
        for v in self.violations:
            kinds.setdefault(v["kind"], []).append(v)
        for kind, vs in kinds.items():
            print("  %s: %d" % (kind, len(vs)))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--cases", type=int, default=100, help="number of shapes")
    p.add_argument("--minutes", type=float, default=0.0, help="stop drawing new shapes after this long")
    p.add_argument("--log", help="violations and notes as JSON lines")
    p.add_argument("--skip", type=int, default=0, help="draw but do not run the first SKIP shapes")
    args = p.parse_args(argv)
    rng = random.Random(args.seed)
    log = open(args.log, "a", encoding="utf-8") if args.log else None
    camp = Campaign(log)
    t0 = time.time()
    for i in range(args.cases):
        shape_rng = random.Random(rng.getrandbits(64))
        a, b, loc, scale = draw_shape(shape_rng)
        if i < args.skip:
            continue
        if args.minutes and time.time() - t0 > 60 * args.minutes:
            print("time is up after %d shapes" % i)
            break
        print("shape %d: a=%r b=%r loc=%r scale=%r" % (i, a, b, loc, scale), flush=True)
        camp.run_shape(shape_rng, a, b, loc, scale, i < ROUNDTRIP_SHAPES)
    camp.summary()
    if log:
        log.close()
    return 1 if camp.violations else 0


if __name__ == "__main__":
    sys.exit(main())
