#!/usr/bin/env python3
"""Reference values of the NIG distribution, computed with mpmath.

Writes pdf.csv, cdf.csv, ppf.csv, map.csv, random.csv, kernel.csv,
quantiles.csv, edges.csv, bessel.csv and mapnodes.csv into the folder of this script.

    python tests/reference/generate.py              # every file
    python tests/reference/generate.py ppf map      # only the files named
    python tests/reference/generate.py kernel       # kernel.csv only
    python tests/reference/generate.py bessel       # bessel.csv only
    python tests/reference/generate.py mapnodes     # mapnodes.csv only
    python tests/reference/generate.py --jobs 1     # no worker processes
    python tests/reference/generate.py random --random-sets 300 --random-seed 7

With the standardised argument y = (x - loc)/scale and gamma = sqrt(a^2 - b^2)

    pdf(x) = a/(pi*scale) * K1(a*sqrt(1+y^2)) / sqrt(1+y^2) * exp(gamma + b*y)

Every parameter and every input is a double; it is taken exactly (mpf(value))
and everything after that is done in mpmath at DPS significant digits.

* pdf: mpmath.besselk, with extra digits where the exponent gamma + b*y - z
  is large (the large-shape sets).
* cdf/sf: the real line of y is cut into pieces on which log g changes by at
  most STEP_NATS (g the standardised density) and whose width stays small
  against the distance to the branch points y = +-i; the two outermost pieces
  reach out to where the density has fallen by TAIL_NATS below its peak, and
  the two infinite ends are integrated on their own.  Every piece is
  integrated with mp.quad (Gauss-Legendre on the finite pieces, tanh-sinh on
  the infinite ends), with the integrand scaled to order one because mp.quad
  stops on an absolute error.  The lower tail at y is the sum of the pieces
  left of y plus the integral from the piece's left end to y; the upper tail
  is built the same way from the right, so neither tail is ever formed as
  1 - something.  A point beyond the outermost pieces (a tail far below the
  smallest double) has its small tail integrated from y outward on its own,
  with breakpoints in units of the local decay length; its large tail is
  the partition's plus the mass between the last piece and y.  The
  integrand uses a fast K1 (power series in fixed point below z = 90,
  asymptotic series above) that is checked against mpmath.besselk before
  use (mpmath.besselk takes milliseconds for 1 < z < 80).
* ppf: safeguarded Newton on log(tail) - log(target) inside the piece that
  holds the target, first at 25 digits, then at DPS digits; a quantile is
  accepted when the relative residual of its tail, evaluated at DPS digits,
  is below PPF_RESIDUAL.  Targets above 0.5 are solved on the upper tail with
  the exact complement 1 - mpf(q).  Quantiles beyond the largest double
  (only with scale near the top of the double range) are not written.
* map: ppf(Phi(z)) with Phi = mpmath.ncdf; for z > 0 the upper tail is solved
  for Phi(-z).
* random: parameter sets drawn from a seed (numpy's default_rng, the only
  use of numpy here), each with points at the mode and where the density has
  fallen by RANDOM_DENSITY_DROPS nats on either side; at a point left of the
  mode the lower tail is integrated with tail_from and the upper one is 1
  minus it, right of the mode the other way round.
* kernel: the cdf's hard places, loc 0 and scale 1 (kernel_sets): peaks
  far from y = 0, points far below a mode, tails in and below the subnormal
  range, random shapes up to |b| = a; see the section of kernel.csv below.
* bessel: K1(z) e^z and K1(z) from mpmath.besselk alone, for nig's own K1
  kernel (src/nig/numerics/bessel_k1e.hpp); see the section of bessel.csv.
* checks: total mass, lower + upper tail = 1 at every cdf point, agreement of
  the fast integrand with besselk, and an independent evaluation of both tails
  at a few points per set (and at every extra point of CDF_EXTRA_X) through
  the normal variance-mean mixture (x | w ~ N(b w, w), w inverse Gaussian),
  which needs no Bessel function; where the mixture integrand's peak is
  narrower than its grid (large gamma, far tails) the grid is refined there;
  for the random sets, at every point, at MIXTURE_DPS digits.
  The results are written into the comment lines of the files.

tail_from integrates one tail at one point without a partition, at the
current precision.
"""

import argparse
import bisect
import math
import os
import re
import sys
import time
from multiprocessing import Pool

import mpmath
from mpmath import mp, mpf
from mpmath.libmp import from_man_exp, to_fixed

DPS = 60  # working precision, significant digits
LOW_DPS = 25  # first Newton stage of the quantile solver
DIGITS = 25  # significant digits written for values
STEP_NATS = 10  # largest change of log g across one quadrature piece
TAIL_NATS = 850  # pieces go down to exp(-850) ~ 1e-369 below the peak
PPF_RESIDUAL = mpf("1e-45")
K1_ASYMPTOTIC_FROM = 90  # at DPS digits; higher at higher precision
MIXTURE_MIN_POINTS = 7  # grid points under the mixture integrand's peak

DBL_MAX = mpf(sys.float_info.max)
HERE = os.path.dirname(os.path.abspath(__file__))
METHODS = ("pdf", "cdf", "ppf", "map", "random", "kernel")

mp.dps = DPS


def _nearest_double_sqrt2e6():
    with mp.workdps(60):
        return float(mp.sqrt(2) * 10**6)


# Parameter sets: (case, a, b, loc, scale, kind).  kind 'full': pdf, cdf and
# ppf; 'ppf': quantiles only; 'pdf': density only, on the generic grid; a
# list: density at those x.
CASES = [
    ("default", 1.5, 0.5, 0.0, 1.0, "full"),
    ("sym", 1.0, 0.0, 0.0, 1.0, "full"),
    ("negskew", 1.5, -0.5, 0.0, 1.0, "full"),
    ("heavy99", 1.0, 0.99, 0.0, 1.0, "full"),
    ("heavy45", 0.5, 0.45, 0.0, 1.0, "full"),
    ("bclose_pos", 1.0, 0.999999, 0.0, 1.0, "full"),
    ("bclose_neg", 1.0, -0.999999, 0.0, 1.0, "full"),
    ("scale100", 1.5, 0.5, 0.0, 100.0, "full"),
    ("scale001", 1.5, 0.5, 0.0, 0.01, "full"),
    ("loc1000", 1.5, 0.5, 1000.0, 1.0, "full"),
    ("near_normal", 50.0, 0.0, 0.0, 1.0, "full"),
    ("near_normal_skew", 50.0, 10.0, 0.0, 1.0, "full"),
    ("large_shape", _nearest_double_sqrt2e6(), 1e6, 0.0, 1.0, "pdf"),
    ("shape1000", 1000.0, 500.0, 0.0, 1.0, "pdf"),
    ("tail_b09", 1.0, 0.9, 0.0, 1.0, [-300.0, 400.0, 800.0, 1200.0]),
    ("tail_b05", 1.0, 0.5, 0.0, 1.0, [-400.0, 1000.0, 1500.0, 1600.0]),
    # Large a with strong skew (b/a about +-0.8): the bulk lies 5 to 11
    # standard deviations from y = 0 (x = loc), so between loc and the bulk
    # the cdf (or the sf) is tiny.
    ("skew_a125", 125.18607324263296, 107.3089932682862, -597.5162986959383, 51.632697339513726, "full"),
    ("skew_a88", 87.9816590329583, 68.75246808362267, 945.5257821526961, 0.26887659103972505, "full"),
    ("skew_a186", 186.425, 155.796, -247.219, 548.635, "full"),
    ("skew_a60", 60.0, 49.2, -0.05, 0.004, "full"),
    ("negskew_a150", 150.0, -120.0, 2.5, 0.01, "full"),
    ("negskew_a300", 300.0, -255.0, -4000.0, 25.0, "full"),
    # Narrow peaks (sd down to 0.002) and peaks far from y = 0 (mean up to
    # 45 standard deviations away); some cdf points lie so far out that
    # their tail is far below the smallest double.
    ("farpeak_1e5_99980", 1e5, 99980.0, 0.0, 1.0, "full"),
    ("farpeak_1e6_m999999", 1e6, -999999.0, 0.0, 1.0, "full"),
    ("farpeak_1e5_m99990", 1e5, -99990.0, 0.0, 1.0, "full"),
    ("narrow_1e5_0", 1e5, 0.0, 0.0, 1.0, "full"),
    ("narrow_3e5_m15e4", 3e5, -1.5e5, 0.0, 1.0, "full"),
    ("narrow_3e5_15e4", 3e5, 1.5e5, 0.0, 1.0, "full"),
    ("narrow_3e5_24e4", 3e5, 2.4e5, 0.0, 1.0, "full"),
    ("narrow_1e6_9e5", 1e6, 9e5, 0.0, 1.0, "full"),
    # Quantiles only: |loc| far above scale, and a scale near the top of the
    # double range (quantiles beyond the largest double are not written).
    ("loc1e15", 1.5, 0.5, 1e15, 1.0, "ppf"),
    ("scale1e307", 1.5, 0.5, 0.0, 1e307, "ppf"),
]
CASE = {c[0]: c for c in CASES}
PDF_EXTRA_X = {"large_shape": [1.0]}
# cdf points besides the generic grid: inputs once answered wrongly
CDF_EXTRA_X = {
    "skew_a125": [-574.0077950939299],
    "skew_a88": [945.571725165458],
    "farpeak_1e5_99980": [0.024996249843738383],
    "farpeak_1e6_m999999": [-707.1, -200.0, -113.14, -50.0],
    "farpeak_1e5_m99990": [-22.567849947339738, -22.44895646956983],
    "narrow_1e5_0": [0.12191707410961791],
    "narrow_3e5_m15e4": [-0.6662359919513153],
    "narrow_3e5_15e4": [0.6662359919513153],
    "narrow_3e5_24e4": [1.4901504979091076],
    "narrow_1e6_9e5": [2.2019977807619746],
}
MAP_CASES = ("default", "heavy99")

# density levels (powers of ten) located in both tails of the pdf grid
PDF_TAIL_EXPONENTS = [
    4,
    5,
    6,
    8,
    10,
    12,
    15,
    20,
    25,
    30,
    40,
    50,
    60,
    70,
    80,
    90,
    100,
    120,
    140,
    160,
    180,
    200,
    220,
    240,
    260,
    280,
    290,
    300,
    302,
    305,
    308,
    310,
    315,
    320,
]
# tail masses (powers of ten) located in both tails of the cdf grid
CDF_TAIL_EXPONENTS = [
    2,
    3,
    4,
    5,
    6,
    8,
    10,
    12,
    16,
    20,
    25,
    30,
    40,
    50,
    60,
    80,
    100,
    120,
    150,
    200,
    250,
    280,
    300,
    305,
]
CDF_BULK_LEVELS = [0.01, 0.02, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99]


# random.csv: how many sets, from which seed, and the points of each set: the
# mode and where the density has fallen this many nats below its peak, on
# both sides (from the bulk to tails of about 1e-300).
RANDOM_SETS = 24
RANDOM_SEED = 20240613
RANDOM_DENSITY_DROPS = (1.0, 6.0, 30.0, 120.0, 350.0, 650.0)
MIXTURE_DPS = 30  # the mixture check of the random sets: 30 digits check 25


def random_sets(n, seed):
    """n parameter sets (case, a, b, loc, scale): a log-uniform in
    [0.05, 300], b/a uniform in (-0.98, 0.98), scale log-uniform in
    [1e-3, 1e3], loc 0 (one in five) or of either sign log-uniform in
    [1e-3, 1e4]."""
    import numpy as np  # only for the draws

    rng = np.random.default_rng(seed)
    sets = []
    for i in range(n):
        a = 10.0 ** rng.uniform(math.log10(0.05), math.log10(300.0))
        b = a * rng.uniform(-0.98, 0.98)
        scale = 10.0 ** rng.uniform(-3.0, 3.0)
        loc = 0.0 if rng.uniform() < 0.2 else rng.choice([-1.0, 1.0]) * 10.0 ** rng.uniform(-3.0, 4.0)
        sets.append(
            ("random_%0*d" % (max(2, len(str(n - 1))), i), float(a), float(b), float(loc), float(scale))
        )
    return sets


def ppf_levels():
    qs = [float("1e-%d" % k) for k in range(300, 19, -10)]
    qs += [float("1e-%d" % k) for k in (15, 12, 10, 9, 8, 7, 6, 5, 4, 3)]
    qs += [0.01, 0.02, 0.05] + [i / 20 for i in range(2, 20)] + [0.98, 0.99]
    qs += [1.0 - 10.0**-k for k in range(3, 11)]
    return sorted(set(qs))


def map_grid():
    # -5, -4.99, ..., 5 (the doubles nearest to the decimals), the 200 nodes
    # i * (10/199) - 5 as formed in double, their midpoints, and a few
    # points outside [-5, 5]
    zs = {(i - 500) / 100 for i in range(1001)}
    step = 10.0 / 199
    nodes = [i * step + (-5.0) for i in range(200)]
    zs.update(nodes)
    zs.update(0.5 * (nodes[i] + nodes[i + 1]) for i in range(199))
    zs.update([-6.0, -5.5, -5.25, 5.25, 5.5, 6.0])
    return sorted(zs)


# --------------------------------------------------------------------------
# K1 for the integrand


def _k1_series(z, prec):
    """K1(z) for 0 < z < K1_ASYMPTOTIC_FROM, from the ascending series
    K1 = 1/z + z/2 * sum t_k (ln(z/2) + euler - (H_k + H_{k+1})/2),
    t_k = (z^2/4)^k / (k! (k+1)!), summed in fixed point with enough bits to
    absorb the cancellation of terms of size e^z against a result of e^-z."""
    bits = prec + int(2.9 * float(z)) + 40
    one = 1 << bits
    zf = to_fixed(z._mpf_, bits)
    u = (zf * zf) >> (bits + 2)
    t = one
    h_k, h_k1 = 0, one
    s1 = t
    s2 = (t * (h_k + h_k1)) >> (bits + 1)
    k = 1
    while t:
        t = ((t * u) >> bits) // (k * (k + 1))
        h_k = h_k1
        h_k1 += one // (k + 1)
        s1 += t
        s2 += (t * (h_k + h_k1)) >> (bits + 1)
        k += 1
    with mp.workprec(bits + 10):
        log_term = mp.log(z / 2) + mp.euler
    lf = to_fixed(log_term._mpf_, bits)
    inner = ((lf * s1) >> bits) - s2
    res = ((zf * inner) >> (bits + 1)) + (one << bits) // zf
    return mp.make_mpf(from_man_exp(res, -bits, prec, "n"))


def _k1e_asymptotic(z, prec):
    """e^z K1(z) for z >= K1_ASYMPTOTIC_FROM from the asymptotic series; for
    real z the remainder is below the first omitted term."""
    bits = prec + 30
    one = 1 << bits
    zf = to_fixed(z._mpf_, bits)
    inv8z = (one << bits) // (8 * zf)
    term = one
    total = one
    stop = 1 << (bits - prec - 20)
    k = 1
    while True:
        new = term * (4 - (2 * k - 1) ** 2) * inv8z >> bits
        new = -((-new) // k) if new < 0 else new // k
        if abs(new) >= abs(term):
            raise ArithmeticError("asymptotic series of K1 diverges at z=%s" % z)
        term = new
        total += term
        if abs(term) < stop:
            break
        k += 1
    s = mp.make_mpf(from_man_exp(total, -bits, prec, "n"))
    return mp.sqrt(mp.pi / (2 * z)) * s


def k1e(z):
    """e^z K1(z) at the current precision, z > 0.  The asymptotic series is
    used where its smallest term, about e^(-2z), is far below the precision."""
    prec = mp.prec + 20
    if z >= max(K1_ASYMPTOTIC_FROM, (prec + 60) / 2.885):
        return _k1e_asymptotic(z, prec)
    with mp.workprec(prec):
        return _k1_series(z, prec) * mp.exp(z)


def check_k1():
    """Largest relative difference between k1e and mpmath.besselk."""
    worst = mpf(0)
    for i in range(121):
        z = mpf(10) ** (mpf(i - 40) / 20)  # 1e-2 .. 1e4
        for zz in (z, z * mpf("1.37")):
            ref = mp.besselk(1, zz) * mp.exp(zz)
            worst = max(worst, abs(k1e(zz) / ref - 1))
    for zz in (
        mpf(K1_ASYMPTOTIC_FROM) - mpf("1e-9"),
        mpf(K1_ASYMPTOTIC_FROM),
        mpf(89.5),
        mpf(95),
        mpf(110),
        mpf(2e6),
        mpf("1.7e9"),
    ):
        ref = mp.besselk(1, zz) * mp.exp(zz)
        worst = max(worst, abs(k1e(zz) / ref - 1))
    return worst


# --------------------------------------------------------------------------
# the standardised distribution


class Std:
    """The NIG density in the standardised argument y (loc 0, scale 1)."""

    def __init__(self, a, b):
        self.a = mpf(a)
        self.b = mpf(b)
        with mp.workdps(DPS + 20):
            self.gamma = mp.sqrt(self.a * self.a - self.b * self.b)
        self.mean = self.b / self.gamma
        self.sd = mp.sqrt(self.a**2 / self.gamma**3)

    def g(self, y):
        """Density at y with the fast K1 (quadrature integrand)."""
        s = mp.sqrt(1 + y * y)
        z = self.a * s
        return self.a / (mp.pi * s) * k1e(z) * mp.exp(self.gamma + self.b * y - z)

    def integral(self, cuts):
        """Integral of g over the intervals between the points of cuts (the
        ends may be infinite), with its estimated relative error.  mp.quad
        stops on an absolute error, so the integrand is scaled to order one by
        the larger density at the finite ends."""
        if cuts[0] == cuts[-1]:
            return mpf(0), mpf(0)
        ends = [c for c in (cuts[0], cuts[-1]) if mp.isfinite(c)]
        scale = mp.exp(mpf(max(self.lg(c) for c in ends)))
        # The pieces are short against the distance to the branch points of g,
        # where Gauss-Legendre needs far fewer nodes than tanh-sinh.
        method = "gauss-legendre" if len(ends) == 2 else "tanh-sinh"
        v, err = mp.quad(lambda y: self.g(y) / scale, cuts, method=method, error=True)
        return v * scale, err / v

    def lg(self, y):
        """log g(y) at low precision (for placing points)."""
        with mp.workdps(20):
            y = mpf(y)
            s = mp.sqrt(1 + y * y)
            z = self.a * s
            return float(mp.log(self.a / (mp.pi * s) * k1e(z)) + (self.gamma + self.b * y - z))

    def g_besselk(self, y):
        """Density at y from mpmath.besselk, with guard digits for the
        exponent gamma + b*y - z."""
        y = mpf(y)
        big = abs(self.gamma) + abs(self.b * y) + self.a * mp.sqrt(1 + y * y)
        extra = 10 + max(0, int(mp.log10(big + 1)))
        with mp.workdps(DPS + extra):
            s = mp.sqrt(1 + y * y)
            z = self.a * s
            v = self.a / (mp.pi * s) * mp.besselk(1, z) * mp.exp(self.gamma + self.b * y)
        return +v


def find_level(std, level, start, direction, h0):
    """y on the given side of start with log g(y) = level (log g decreasing
    away from start on that side), by doubling then bisection in floats."""
    lo = start
    h = h0
    while std.lg(lo + direction * h) > level:
        lo = lo + direction * h
        h *= 2
    hi = lo + direction * h
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if mid == lo or mid == hi:
            break
        if std.lg(mid) > level:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def mode_of(std):
    """Location and log density of the mode (golden section on floats)."""
    m, sd = float(std.mean), float(std.sd)
    lo, hi = m - 3 * sd, m + 3 * sd
    ys = [lo + (hi - lo) * i / 60 for i in range(61)]
    i = max(range(61), key=lambda j: std.lg(ys[j]))
    lo, hi = ys[max(i - 1, 0)], ys[min(i + 1, 60)]
    r = (math.sqrt(5) - 1) / 2
    for _ in range(100):
        c, d = hi - r * (hi - lo), lo + r * (hi - lo)
        if std.lg(c) > std.lg(d):
            hi = d
        else:
            lo = c
        if hi - lo <= 1e-12 * (abs(lo) + sd):
            break
    y = 0.5 * (lo + hi)
    return y, std.lg(y)


# --------------------------------------------------------------------------
# partition of the real line and the tail integrals


def march(std, start, direction, sd, peak, depth=TAIL_NATS, step=STEP_NATS):
    """Points from start outward until log g is depth nats below peak, log g
    changing by at most step nats between neighbours."""
    pts = [start]
    p, lp = start, std.lg(start)
    h = sd / 2
    while lp > peak - depth:
        h = min(h, 0.5 * math.sqrt(1 + p * p))
        q = p + direction * h
        lq = std.lg(q)
        lmid = std.lg(p + direction * h / 2)
        change = max(abs(lq - lp), abs(lmid - lp))
        if change > step:
            h /= 2
            continue
        pts.append(q)
        p, lp = q, lq
        if change < step / 2:
            h *= 2
    return pts


class Partition:
    """Pieces of the real line with their integrals and the cumulative sums:
    lower[k] = integral of g over (-inf, pts[k]],
    upper[k] = integral of g over [pts[k], inf)."""

    def __init__(self, a, b):
        self.a, self.b = a, b
        std = Std(a, b)
        ymode, peak = mode_of(std)
        sd = float(std.sd)
        left = march(std, ymode, -1, sd, peak)
        right = march(std, ymode, +1, sd, peak)
        pts = [mpf(p) for p in left[::-1] + right[1:]]
        self.pts = pts
        self.mode = ymode
        self.quad_err = mpf(0)
        pieces = []
        for lo, hi in zip(pts[:-1], pts[1:]):
            v, err = std.integral([lo, hi])
            pieces.append(v)
            self.quad_err = max(self.quad_err, err)
        self.pieces = pieces
        self.tail_lo = self._end(std, pts[0], pts[1], -1)
        self.tail_hi = self._end(std, pts[-1], pts[-2], +1)
        n = len(pts)
        lower = [self.tail_lo]
        for v in pieces:
            lower.append(lower[-1] + v)
        upper = [self.tail_hi]
        for v in reversed(pieces):
            upper.append(upper[-1] + v)
        self.lower = lower
        self.upper = upper[::-1]
        assert len(self.lower) == len(self.upper) == n
        self.mass = self.lower[-1] + self.tail_hi
        self.log_lower = [float(mp.log(v)) for v in self.lower]
        self.log_upper = [float(mp.log(v)) for v in self.upper]

    def _end(self, std, edge, inner, direction):
        # local decay rate from the last piece; breakpoints in its units
        rate = (std.lg(inner) - std.lg(edge)) / float(abs(edge - inner))
        unit = mpf(1 / rate)
        cuts = [edge + direction * unit * m for m in (0, 1, 4, 16, 64, 256)]
        cuts.append(direction * mp.inf)
        if direction < 0:
            cuts = cuts[::-1]
        v, err = std.integral(cuts)
        self.quad_err = max(self.quad_err, err)
        return v

    def piece_of(self, y):
        k = bisect.bisect_right(self.pts, y) - 1
        if not 0 <= k < len(self.pts) - 1:
            raise ValueError("y=%s outside the partition" % y)
        return k


def tail_from(std, y, direction, depth=60):
    """Integral of g from y outward, for y on the side of the mode that the
    direction points to, without a partition: pieces from march (of up to 20
    nats, fewer than the partition's at the low precision used here) down to
    depth nats below g(y), then far_tail from the last point on.  For a few
    points of a parameter set (the tests); with its relative error.  The far
    part is below e^-depth of the whole, so 15 digits and two pieces for it
    are plenty."""
    ly = std.lg(y)
    pts = [mpf(p) for p in march(std, float(y), direction, float(std.sd), ly, depth, 20)]
    pts[0] = mpf(y)
    if direction < 0:
        pts = pts[::-1]
    near, err = std.integral(pts)
    with mp.workdps(15):
        far = far_tail(std, pts[0] if direction < 0 else pts[-1], direction, (0, 64))[0]
    return near + far, err


def far_tail(std, y, direction, multiples=(0, 1, 4, 16, 64, 256)):
    """Integral of g from y outward (over (-inf, y] for direction -1, over
    [y, inf) for +1), for y beyond the partition, where log g falls steadily.
    The breakpoints are in units of the decay length 1 / |d log g / dy| at y,
    taken from the leading terms b y - a s of log g; the integral is scaled
    to order one by g(y)."""
    with mp.workdps(20):
        yy = mpf(y)
        rate = abs(std.b - std.a * yy / mp.sqrt(1 + yy * yy))
    unit = mpf(1) / rate
    cuts = [y + direction * unit * m for m in multiples]
    cuts.append(direction * mp.inf)
    if direction < 0:
        cuts = cuts[::-1]
    return std.integral(cuts)


class Dist:
    """One parameter set in x, with its partition."""

    def __init__(self, a, b, loc, scale, part=None):
        self.a, self.b, self.loc, self.scale = a, b, loc, scale
        self.std = Std(a, b)
        self.part = part

    def y_of(self, x):
        return (mpf(x) - mpf(self.loc)) / mpf(self.scale)

    def x_of(self, y):
        return mpf(self.loc) + mpf(self.scale) * y

    def pdf(self, x):
        return self.std.g_besselk(self.y_of(x)) / mpf(self.scale)

    def tails(self, x):
        """(lower tail, upper tail, relative mismatch of the split piece).
        Beyond the ends of the partition the small tail is integrated on its
        own (far_tail) and the large one is the partition's tail plus the mass
        between the end and y."""
        part, std = self.part, self.std
        y = self.y_of(x)
        if y < part.pts[0]:
            lower = far_tail(std, y, -1)[0]
            return lower, part.upper[0] + (part.lower[0] - lower), mpf(0)
        if y >= part.pts[-1]:
            upper = far_tail(std, y, +1)[0]
            return part.lower[-1] + (part.upper[-1] - upper), upper, mpf(0)
        k = part.piece_of(y)
        left = std.integral([part.pts[k], y])[0]
        right = std.integral([y, part.pts[k + 1]])[0]
        mismatch = abs(left + right - part.pieces[k]) / part.pieces[k]
        return part.lower[k] + left, right + part.upper[k + 1], mismatch

    def solve(self, target, upper_side):
        """y with lower tail = target (or upper tail = target if upper_side).
        Returns (y, relative residual of the tail at y)."""
        part, std = self.part, self.std
        target = mpf(target)
        log_t = mp.log(target)
        if upper_side:
            cum = part.upper
            k = bisect.bisect_left([-v for v in cum], -target) - 1
            # cum[k] >= target > cum[k+1]
        else:
            cum = part.lower
            k = bisect.bisect_right(cum, target) - 1
            # cum[k] <= target < cum[k+1]
        if not 0 <= k < len(part.pts) - 1:
            raise ValueError("target %s outside the partition" % target)
        p_lo, p_hi = part.pts[k], part.pts[k + 1]
        f0 = float(mp.log(cum[k]) - log_t)
        f1 = float(mp.log(cum[k + 1]) - log_t)
        frac = f0 / (f0 - f1) if f0 != f1 else 0.5
        y = p_lo + (p_hi - p_lo) * mpf(min(max(frac, 0.001), 0.999))

        def h(y):
            # increasing in y, zero at the quantile; also returns dh/dy
            if upper_side:
                tail = part.upper[k + 1] + std.integral([y, p_hi])[0]
                return log_t - mp.log(tail), std.g(y) / tail, tail
            tail = part.lower[k] + std.integral([p_lo, y])[0]
            return mp.log(tail) - log_t, std.g(y) / tail, tail

        width = abs(y) + std.sd
        for dps, tol in ((LOW_DPS, mpf(10) ** -(LOW_DPS - 3)), (DPS, 0)):
            # a bracket from the noisy first stage may exclude the root
            lo, hi = p_lo, p_hi
            with mp.workdps(dps):
                for _ in range(100):
                    hv, dh, tail = h(y)
                    resid = abs(tail / target - 1)
                    if dps == DPS and resid < PPF_RESIDUAL:
                        return y, resid
                    if hv == 0:
                        break
                    if hv < 0:
                        lo = y
                    else:
                        hi = y
                    step = hv / dh
                    if abs(step) < tol * width:
                        y -= step
                        break
                    ynew = y - step
                    if not lo < ynew < hi:
                        ynew = (lo + hi) / 2
                    y = ynew
                else:
                    raise ArithmeticError("no convergence for target %s" % target)
        raise ArithmeticError("no convergence for target %s" % target)

    def ppf(self, q):
        q = mpf(q)
        if q <= mpf(0.5):
            y, resid = self.solve(q, False)
        else:
            y, resid = self.solve(1 - q, True)
        return self.x_of(y), resid

    def map(self, z):
        z = mpf(z)
        if z <= 0:
            y, resid = self.solve(mp.ncdf(z), False)
        else:
            y, resid = self.solve(mp.ncdf(-z), True)
        return self.x_of(y), resid


# --------------------------------------------------------------------------
# independent check of the tails through the normal variance-mean mixture


def mixture_tails(a, b, y, signs=(1, -1)):
    """Lower and upper tail at standardised y (or only those of signs: 1 the
    lower, -1 the upper) from P(Y <= y) = E[Phi((y - b W)/sqrt(W))], W
    inverse Gaussian with mean 1/gamma and shape 1, integrated over u = log W."""
    a, b, y = mpf(a), mpf(b), mpf(y)
    gamma = mp.sqrt(a * a - b * b)

    def log_w_density(u):
        w = mp.exp(u)
        return u - mp.log(2 * mp.pi) / 2 - 3 * u / 2 + gamma - (1 / w + gamma**2 * w) / 2

    def integrand(u, sign):
        w = mp.exp(u)
        t = sign * (y - b * w) / mp.sqrt(w)
        return mp.ncdf(t) * mp.exp(log_w_density(u))

    # Points in u: a grid, and a geometric cluster around u* = log(y/b) where
    # the normal factor steps from 0 to 1 over a width of about
    # 1/(|b| sqrt(y/b)), which is tiny far out in a heavy tail.
    us = [mpf(i) / 4 for i in range(-240, 241)]
    if b != 0 and y / b > 0:
        ustar = mp.log(y / b)
        step = min(1 / (abs(b) * mp.sqrt(y / b)), mpf(1) / 4) / 4
        us.append(ustar)
        while step < 4:
            us += [ustar - step, ustar + step]
            step *= 2
    grid = sorted(set(u for u in us if -60 <= u <= 60))
    out = []
    for sign in signs:
        us = list(grid)

        def log_integrand(u):
            with mp.workdps(20):
                v = integrand(u, sign)
                return float(mp.log(v)) if v > 0 else -1e300

        logs = [log_integrand(u) for u in us]
        while True:
            top = max(logs)
            keep = [i for i, log_value in enumerate(logs) if log_value > top - 300]
            if keep[0] == 0 or keep[-1] == len(us) - 1:
                raise ArithmeticError("mixture integrand not inside the scanned range")
            if len(keep) >= MIXTURE_MIN_POINTS:
                break
            # A peak narrower than the grid (large gamma, or far out in a
            # tail): 64 more points across the part that matters.
            lo, hi = us[keep[0] - 1], us[keep[-1] + 1]
            new = [lo + (hi - lo) * i / 64 for i in range(1, 64)]
            pairs = sorted(zip(us + new, logs + [log_integrand(u) for u in new]))
            us, logs = [p[0] for p in pairs], [p[1] for p in pairs]
        # Outside the scanned window the integrand falls off double
        # exponentially (the inverse Gaussian density), so the integral is
        # taken over the window only; the part left out is below e^-300 of
        # the peak.  (Infinite ends would send ncdf to absurd arguments.)
        cuts = us[keep[0] - 1 : keep[-1] + 2]
        scale = mp.exp(mpf(top))
        out.append(scale * mp.quad(lambda u: integrand(u, sign) / scale, cuts))
    return tuple(out)


# --------------------------------------------------------------------------
# tasks


def nice(x):
    """A short double near x (8 significant digits)."""
    return float("%.8g" % float(x))


def fmt_in(v):
    return repr(float(v))


def fmt_val(v):
    return mp.nstr(v, DIGITS)


def build_partition(ab):
    t0 = time.time()
    part = Partition(*ab)
    return ab, part, time.time() - t0


def pdf_points(case):
    cid, a, b, loc, scale, kind = case
    std = Std(a, b)
    if isinstance(kind, list):
        return list(kind)
    ymode, peak = mode_of(std)
    sd = float(std.sd)
    # bulk: evenly between the points where the density is 1e-4 of the peak
    yl = find_level(std, peak - math.log(1e4), ymode, -1, sd / 4)
    yr = find_level(std, peak - math.log(1e4), ymode, +1, sd / 4)
    ys = [yl + (yr - yl) * i / 40 for i in range(41)]
    # tails: where the density (in x) crosses 10^-k
    for k in PDF_TAIL_EXPONENTS:
        level = -k * math.log(10) + math.log(scale)
        if level < peak - math.log(1e4):
            ys.append(find_level(std, level, yl, -1, sd))
            ys.append(find_level(std, level, yr, +1, sd))
    ys.append(float(std.mean))
    xs = {nice(loc + scale * y) for y in ys}
    xs.update(PDF_EXTRA_X.get(cid, []))
    if std.lg(0.0) - math.log(scale) > -745:  # x = loc unless its density is out of all range
        xs.add(float(loc))
    return sorted(xs)


def task_pdf(case):
    cid, a, b, loc, scale, kind = case
    d = Dist(a, b, loc, scale)
    rows, worst = [], mpf(0)
    for x in pdf_points(case):
        v = d.pdf(x)
        y = d.y_of(x)
        fast = d.std.g(y) / mpf(scale)
        worst = max(worst, abs(fast / v - 1))
        rows.append((cid, a, b, loc, scale, x, fmt_val(v)))
    return "pdf", cid, rows, {"fast_vs_besselk": worst}


def cdf_points(d):
    part = d.part
    lo_log, up_log = part.log_lower, part.log_upper
    ys = []

    def locate(logs, level):
        for k in range(len(logs) - 1):
            l0, l1 = logs[k], logs[k + 1]
            if (l0 - level) * (l1 - level) <= 0 and l0 != l1:
                p0, p1 = float(part.pts[k]), float(part.pts[k + 1])
                return p0 + (p1 - p0) * (level - l0) / (l1 - l0)
        raise ValueError("level %g not in the partition" % level)

    for k in CDF_TAIL_EXPONENTS:
        ys.append(locate(lo_log, -k * math.log(10)))
        ys.append(locate(up_log, -k * math.log(10)))
    for q in CDF_BULK_LEVELS:
        ys.append(locate(lo_log, math.log(q)) if q <= 0.5 else locate(up_log, math.log(1 - q)))
    y0 = locate(lo_log, math.log(1e-3))
    y1 = locate(up_log, math.log(1e-3))
    ys += [y0 + (y1 - y0) * i / 30 for i in range(31)]
    ys.append(float(d.std.mean))
    xs = {nice(d.loc + d.scale * y) for y in ys}
    xs.add(float(d.loc))
    return sorted(xs)


def mixture_picks(xs, cid):
    """The cdf points checked through the mixture: five spread over the
    file, and the extra points of the set."""
    picks = {xs[0], xs[len(xs) // 6], xs[len(xs) // 2], xs[5 * len(xs) // 6], xs[-1]}
    picks.update(CDF_EXTRA_X.get(cid, []))
    return sorted(picks)


def task_cdf(case, part):
    cid, a, b, loc, scale, kind = case
    d = Dist(a, b, loc, scale, part)
    rows = []
    worst_sum, worst_split = mpf(0), mpf(0)
    for x in sorted(set(cdf_points(d)) | set(CDF_EXTRA_X.get(cid, []))):
        lower, upper, mismatch = d.tails(x)
        worst_sum = max(worst_sum, abs(lower + upper - 1))
        worst_split = max(worst_split, mismatch)
        rows.append((cid, a, b, loc, scale, x, fmt_val(lower), fmt_val(upper)))
    # independent check at a few points of the file
    worst_mix = mpf(0)
    for x in mixture_picks([r[5] for r in rows], cid):
        lower, upper, _ = d.tails(x)
        ml, mu = mixture_tails(a, b, d.y_of(x))
        worst_mix = max(worst_mix, abs(ml / lower - 1), abs(mu / upper - 1))
    stats = {
        "|cdf+sf-1|": worst_sum,
        "split piece": worst_split,
        "mixture check": worst_mix,
        "mass-1": abs(part.mass - 1),
        "quad error estimate": part.quad_err,
        "pieces": len(part.pieces),
    }
    return "cdf", cid, rows, stats


def task_ppf(case, part):
    cid, a, b, loc, scale, kind = case
    d = Dist(a, b, loc, scale, part)
    rows, worst = [], mpf(0)
    for q in ppf_levels():
        x, resid = d.ppf(q)
        if abs(x) > DBL_MAX:
            continue
        worst = max(worst, resid)
        rows.append((cid, a, b, loc, scale, q, fmt_val(x)))
    return "ppf", cid, rows, {"relative tail residual": worst}


def task_map(case, part, zs):
    cid, a, b, loc, scale, kind = case
    d = Dist(a, b, loc, scale, part)
    rows, worst = [], mpf(0)
    for z in zs:
        x, resid = d.map(z)
        worst = max(worst, resid)
        rows.append((cid, a, b, loc, scale, z, fmt_val(x)))
    return "map", cid, rows, {"relative tail residual": worst}


def task_random(case):
    cid, a, b, loc, scale = case
    d = Dist(a, b, loc, scale)
    std = d.std
    y_mode, peak = mode_of(std)
    sd = float(std.sd)
    ys = [y_mode] + [
        find_level(std, peak - drop, y_mode, side, sd) for drop in RANDOM_DENSITY_DROPS for side in (-1, 1)
    ]
    rows, worst_quad, worst_mix = [], mpf(0), mpf(0)
    for x in sorted({loc + scale * y for y in ys}):
        if not math.isfinite(x):
            continue
        y = d.y_of(x)
        side = -1 if y <= y_mode else 1
        tail, err = tail_from(std, y, side)
        if err > mpf("1e-40"):
            raise ArithmeticError("quadrature of %s at x=%r: relative error %s" % (cid, x, err))
        lower, upper = (tail, 1 - tail) if side < 0 else (1 - tail, tail)
        with mp.workdps(MIXTURE_DPS):
            mix = mixture_tails(a, b, y)[0 if side < 0 else 1]
        worst_quad = max(worst_quad, err)
        worst_mix = max(worst_mix, abs(mix / tail - 1))
        rows.append((cid, a, b, loc, scale, x, fmt_val(lower), fmt_val(upper), fmt_val(d.pdf(x))))
    return "random", cid, rows, {"quad error estimate": worst_quad, "mixture check": worst_mix}


def run_task(args):
    kind, rest = args[0], args[1:]
    t0 = time.time()
    fn = {
        "pdf": task_pdf,
        "cdf": task_cdf,
        "ppf": task_ppf,
        "map": task_map,
        "random": task_random,
        "kernel": task_kernel,
    }[kind]
    out = fn(*rest)
    return out + (time.time() - t0,)


# --------------------------------------------------------------------------
# files


COLUMNS = {
    "pdf": ("case,a,b,loc,scale,x,value", "x is the argument, value the density"),
    "cdf": (
        "case,a,b,loc,scale,x,cdf,sf",
        "x is the argument; cdf the lower tail, sf the upper tail, each integrated on its own side",
    ),
    "ppf": ("case,a,b,loc,scale,x,value", "x is the probability q, value the quantile"),
    "map": ("case,a,b,loc,scale,x,value", "x is the standard normal value z, value ppf(Phi(z))"),
    "random": (
        "case,a,b,loc,scale,x,cdf,sf,pdf",
        "random parameter sets (%s); x the argument; cdf the lower tail, sf the upper "
        "tail: left of the mode the lower one integrated on its own side and the upper "
        "1 minus it, right of the mode the other way round; pdf the density",
    ),
    "kernel": (
        "case,a,b,loc,scale,x,cdf,sf",
        "x is the argument; cdf the lower tail, sf the upper tail: below the mode the lower "
        "one integrated on its own side and the upper 1 minus it, from the mode on the other "
        "way round",
    ),
}


def write_file(method, rows, stats, seconds, draw=""):
    path = os.path.join(HERE, method + ".csv")
    header, meaning = COLUMNS[method]
    if method == "random":
        meaning = meaning % draw
    order = {c[0]: i for i, c in enumerate(CASES)}
    order.update((c, len(CASES) + i) for i, c in enumerate(sorted(set(stats) - set(order))))
    rows = sorted(rows, key=lambda r: (order[r[0]], r[5]))
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        # The header comes first: numpy.genfromtxt(..., names=True, comments='#')
        # takes its names from the first line even when that is a comment.
        f.write(header + "\n")
        f.write("# NIG %s reference values, generated by tests/reference/generate.py\n" % method)
        f.write(
            "# mpmath %s, mp.dps = %d; values rounded to %d significant digits\n"
            % (mpmath.__version__, DPS, DIGITS)
        )
        f.write("# %s; inputs are exact doubles (Python repr)\n" % meaning)
        for cid in sorted(stats, key=lambda c: order[c]):
            items = ", ".join(
                "%s %s" % (k, v if isinstance(v, int) else mp.nstr(v, 2)) for k, v in stats[cid].items()
            )
            f.write("# check %s: %s\n" % (cid, items))
        for r in rows:
            f.write(",".join([r[0]] + [fmt_in(v) for v in r[1:6]] + list(r[6:])) + "\n")
    return path, len(rows)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument(
        "methods",
        nargs="*",
        metavar="method",
        help="files to regenerate, any of %s (default: all)" % ", ".join(METHODS),
    )
    ap.add_argument("--jobs", type=int, default=2, help="worker processes (default 2)")
    ap.add_argument(
        "--random-sets",
        type=int,
        default=RANDOM_SETS,
        help="parameter sets in random.csv (default %d)" % RANDOM_SETS,
    )
    ap.add_argument(
        "--random-seed",
        type=int,
        default=RANDOM_SEED,
        help="seed of the random sets (default %d)" % RANDOM_SEED,
    )
    args = ap.parse_args(argv)
    if generate_extra_files(args):
        return
    methods = args.methods or list(METHODS)
    for m in methods:
        if m not in METHODS:
            ap.error("unknown method %r" % m)
    methods = [m for m in METHODS if m in methods]
    t_start = time.time()

    worst_k1 = check_k1()
    print("fast K1 against mpmath.besselk: max relative difference %s" % mp.nstr(worst_k1, 3))
    if worst_k1 > mpf("1e-50"):
        raise SystemExit("fast K1 disagrees with mpmath.besselk")

    full = [c for c in CASES if c[5] == "full"]
    quantiles = [c for c in CASES if c[5] in ("full", "ppf")]
    need_part = set()
    if "cdf" in methods:
        need_part.update((c[1], c[2]) for c in full)
    if "ppf" in methods:
        need_part.update((c[1], c[2]) for c in quantiles)
    if "map" in methods:
        need_part.update((CASE[c][1], CASE[c][2]) for c in MAP_CASES)

    pool = Pool(args.jobs) if args.jobs > 1 else None
    pmap = pool.imap_unordered if pool else map
    parts = {}
    for ab, part, sec in pmap(build_partition, sorted(need_part)):
        parts[ab] = part
        print(
            "partition a=%r b=%r: %d pieces, mass-1 = %s, %.1f s"
            % (ab[0], ab[1], len(part.pieces), mp.nstr(part.mass - 1, 3), sec),
            flush=True,
        )
        if abs(part.mass - 1) > mpf("1e-45"):
            raise SystemExit("total mass of a=%r b=%r is off" % ab)

    tasks = []
    if "map" in methods:
        zs = map_grid()
        chunks = 8
        for c in MAP_CASES:
            case = CASE[c]
            for i in range(chunks):
                tasks.append(("map", case, parts[(case[1], case[2])], zs[i::chunks]))
    if "ppf" in methods:
        tasks += [("ppf", c, parts[(c[1], c[2])]) for c in quantiles]
    if "cdf" in methods:
        tasks += [("cdf", c, parts[(c[1], c[2])]) for c in full]
    if "pdf" in methods:
        tasks += [("pdf", c) for c in CASES if c[5] != "ppf"]
    if "random" in methods:
        tasks += [("random", c) for c in random_sets(args.random_sets, args.random_seed)]
    if "kernel" in methods:
        # the sets with the most points first, for an even load
        tasks += [("kernel", c) for c in sorted(kernel_sets(), key=lambda c: -len(c[3]) - len(c[4]))]

    rows = {m: [] for m in methods}
    stats = {m: {} for m in methods}
    seconds = {m: 0.0 for m in methods}
    for method, cid, r, st, sec in pmap(run_task, tasks):
        rows[method] += r
        seconds[method] += sec
        old = stats[method].get(cid)
        if old:
            st = {k: max(old[k], v) for k, v in st.items()}
        stats[method][cid] = st
        print("%s %s: %d rows, %.1f s" % (method, cid, len(r), sec), flush=True)
    if pool:
        pool.close()
        pool.join()

    for m in methods:
        draw = "%d drawn from seed %d by random_sets" % (args.random_sets, args.random_seed)
        path, n = write_file(m, rows[m], stats[m], seconds[m], draw)
        print("wrote %s (%d rows)" % (os.path.relpath(path), n))
        for cid, st in stats[m].items():
            print(
                "  %s: %s"
                % (
                    cid,
                    ", ".join(
                        "%s %s" % (k, v if isinstance(v, int) else mp.nstr(v, 2)) for k, v in st.items()
                    ),
                )
            )
    print("total %.0f s" % (time.time() - t_start))


# --------------------------------------------------------------------------
# quantiles.csv: quantiles of random parameter sets and of the quantile
# solver's hard sets (power-law and heavy skewed tails, |b| = a, tiny a, a
# bulk far from loc, large and tiny scales), each solved here by Newton's
# method on the logarithm of the tail integral (tail_from, no partition);
# and the density where a tiny scale lifts an underflowing g(y) / scale.
# Self-contained: `generate.py quantiles` writes only this file.

QUANTILE_DPS = 34  # digits of the final solve and the checks
QUANTILE_RESIDUAL = mpf("1e-28")  # |tail(y) / target - 1| accepted
QUANTILE_STAGES = ((20, 300, mpf("1e-14")), (QUANTILE_DPS, 20, QUANTILE_RESIDUAL))
QUANTILE_RANDOM_SETS = 24
QUANTILE_SEED = 20250807
# (case, a, b, loc, scale, probabilities); 'pdf:' cases give x values instead.
QUANTILE_SETS = [
    ("upper_1e10", 1.5, 0.5, 0.0, 1.0, [1.0 - 1e-10, 1.0 - 1e-6, 0.999, 1e-12]),
    ("heavy_a01", 0.1, 0.099, 0.0, 1.0, [1.0 - 1e-10, 1.0 - 1e-3, 0.9, 0.5, 1e-3, 1e-12]),
    ("heavy_09995", 1.0, 0.9995, 0.0, 1.0, [2.866515718791939e-07, 0.5, 0.9, 0.9999997133484281]),
    ("power_b_eq_a", 1.0, 1.0, 0.0, 1.0, [1e-12, 0.3, 0.5, 0.9, 0.999]),
    ("power_b_eq_minus_a", 2.0, -2.0, 0.0, 1.0, [1e-6, 0.1, 0.5, 1.0 - 1e-10]),
    ("near_power_5e9", 0.1, 0.0999999995, 0.0, 1.0, [1e-6, 0.5, 0.7, 0.999]),
    ("tiny_a", 0.001, 0.0, 0.0, 1.0, [1e-12, 1e-3, 0.3, 0.999999]),
    ("tiny_a_skew", 1e-4, -9e-5, 0.0, 1.0, [1e-9, 0.2, 0.5, 0.9999]),
    ("bulk_far_from_loc", 1000.0, -300.0, 5.0, 0.01, [1e-12, 0.5, 1.0 - 1e-10]),
    ("scale_1e6", 1.5, 0.5, 0.0, 1e6, [1e-12, 0.3, 0.5, 1.0 - 1e-10]),
    ("scale_1e12", 1.5, 0.5, 0.0, 1e12, [1e-12, 0.3, 0.5, 1.0 - 1e-10]),
    ("scale_1e-300", 1.5, 0.5, 0.0, 1e-300, [1e-300, 0.5, 1.0 - 1e-10]),
    ("pdf:scale_1e-300", 1.5, 0.5, 0.0, 1e-300, [-3.7e-298, -3.6e-298, -7e-298, 2.5e-298]),
    # inputs that once gave wrong quantiles (test_regressions.py)
    ("narrow_1e4_5e3", 1e4, 5e3, 0.0, 1.0, [0.5]),
    ("far_tail_1e5", 1e5, 99999.0, 0.0, 1.0, [1e-300]),
    ("loc_dwarfs_scale", 100.0, 0.0, 1e6, 1e-3, [0.01, 0.5, 0.99]),
]


def quantile_std(a, b):
    """Std, also for |b| = a, where gamma = 0 leaves no mean and no standard
    deviation: sd (which tail_from uses only for its first step) is then 1."""
    std = Std.__new__(Std)
    std.a, std.b = mpf(a), mpf(b)
    with mp.workdps(DPS + 20):
        std.gamma = mp.sqrt((std.a - std.b) * (std.a + std.b))
    std.mean = std.b / std.gamma if std.gamma > 0 else mp.sign(std.b) * mp.inf
    std.sd = mp.sqrt(std.a**2 / std.gamma**3) if std.gamma > 0 else mpf(1)
    return std


def quantile_mode(std):
    """The mode, roughly (golden section on log g between 0 and the mean, or,
    where there is none, sign(b) max(1e3, a): for |b| = a the mode lies near
    b / 3 when a is large): it only chooses the side of each integral."""
    if std.b == 0:
        return 0.0
    end = float(std.mean) if mp.isfinite(std.mean) else float(mp.sign(std.b)) * max(1e3, float(std.a))
    lo, hi = min(0.0, end), max(0.0, end)
    r = (math.sqrt(5) - 1) / 2
    for _ in range(80):
        c, d = hi - r * (hi - lo), lo + r * (hi - lo)
        if std.lg(c) > std.lg(d):
            hi = d
        else:
            lo = c
    return 0.5 * (lo + hi)


def quantile_power_tail(std, y, direction):
    """The tail beyond y on b's side for |b| = a (y of b's sign), where g falls
    off as |t|^-3/2 without end (tail_from needs an exponential rate): with
    t = y e^s the integrand g(t) t falls as e^(-s/2), below e^-80 of its start
    (and of the digits kept) from s = 160 on."""

    def f(s):
        t = y * mp.exp(s)
        return std.g(t) * abs(t)

    scale = f(0)
    cuts = [0, 1, 2, 4, 8, 16, 32, 64, 128, 160]
    return mp.quad(lambda s: f(s) / scale, cuts) * scale


def quantile_tail(std, y, side, mode):
    """The tail mass beyond y (side -1: below, +1: above), integrated on its
    own side of the mode; beyond the mode from the tail, 1 - the other tail,
    which is then of order one and keeps its digits."""
    own = (y - mode) * side >= 0
    direction = side if own else -side
    if std.gamma == 0 and direction == mp.sign(std.b):
        tail = quantile_power_tail(std, y, direction)
    else:
        tail = tail_from(std, y, direction)[0]
    return tail if own else 1 - tail


def quantile_solve(std, target, side, mode, stages=QUANTILE_STAGES, start=None, tail_of=None):
    """(y, relative residual) with tail(y) = target: Newton on log tail from
    start (default: the mode) through the stages (digits, most steps,
    residual that ends the stage; the last one's is accepted), by default
    first at 20 digits with a bracket (steps outward at most four times the
    distance from the mode, bisection when a step leaves the bracket), then at
    QUANTILE_DPS digits.  The tail is tail_of(std, y, side, mode), by default
    quantile_tail."""
    tail_of = quantile_tail if tail_of is None else tail_of
    target = mpf(target)
    y = mpf(mode if start is None else start)
    inner = outer = None  # tail above / below the target there
    for stage, (dps, steps, enough) in enumerate(stages):
        with mp.workdps(dps):
            log_t = mp.log(target)
            for _ in range(steps):
                tail = tail_of(std, y, side, mode)
                resid = tail / target - 1
                if abs(resid) < enough:
                    if stage == len(stages) - 1:
                        return y, abs(resid)
                    break
                if tail > target:
                    inner = y
                else:
                    outer = y
                new = y + side * (mp.log(tail) - log_t) * tail / std.g(y)
                reach = 4 * (abs(y - mode) + 1)
                if abs(new - y) > reach and outer is None:
                    new = y + side * reach
                if (
                    inner is not None
                    and outer is not None
                    and not min(inner, outer) < new < max(inner, outer)
                ):
                    new = (inner + outer) / 2
                y = new
    raise ArithmeticError("no convergence for target %s" % target)


def random_quantile_sets(n, seed):
    """a log-uniform in [1e-3, 1e3], b / a uniform in (-1, 1) or within
    10^-2 ... 10^-9 of +-1, loc 0 or +-10^U(-3, 6), scale 10^U(-4, 4); per set
    a lower-tail q down to 1e-300, two in the body and an upper-tail q up to
    1 - 1e-15."""
    import random

    rng = random.Random(seed)
    sets = []
    for i in range(n):
        a = 10.0 ** rng.uniform(-3, 3)
        ratio = rng.uniform(-1, 1) if i % 3 else rng.choice((-1, 1)) * (1 - 10.0 ** -rng.uniform(2, 9))
        loc = 0.0 if i % 4 == 0 else rng.choice((-1, 1)) * 10.0 ** rng.uniform(-3, 6)
        scale = 10.0 ** rng.uniform(-4, 4)
        qs = [
            10.0 ** -rng.uniform(1, 300),
            rng.uniform(0.02, 0.5),
            rng.uniform(0.5, 0.98),
            1.0 - 10.0 ** -rng.uniform(1, 15),
        ]
        sets.append(("random_%02d" % i, a, a * ratio, loc, scale, qs))
    return sets


def quantile_rows(case):
    """The rows of one set: (kind, case, a, b, loc, scale, x, value, dps)."""
    cid, a, b, loc, scale, points = case
    with mp.workdps(QUANTILE_DPS):
        std = quantile_std(a, b)
        rows, worst = [], mpf(0)
        if cid.startswith("pdf:"):
            for x in points:
                y = mpf(x) / mpf(scale)
                value = std.g_besselk(y) / mpf(scale)
                rows.append(("pdf", cid[4:], a, b, loc, scale, x, mp.nstr(value, DIGITS), QUANTILE_DPS))
            return rows, worst
        mode = quantile_mode(std)
        for q in points:
            q_mp = mpf(q)
            side = -1 if q_mp <= mpf(0.5) else 1
            y, resid = quantile_solve(std, q_mp if side < 0 else 1 - q_mp, side, mode)
            x = mpf(loc) + mpf(scale) * y
            if abs(x) > DBL_MAX:
                continue
            worst = max(worst, resid)
            rows.append(("ppf", cid, a, b, loc, scale, q, mp.nstr(x, DIGITS), QUANTILE_DPS))
    return rows, worst


def write_quantiles(jobs):
    t0 = time.time()
    cases = QUANTILE_SETS + random_quantile_sets(QUANTILE_RANDOM_SETS, QUANTILE_SEED)
    pool = Pool(jobs) if jobs > 1 else None
    results = (pool.map if pool else map)(quantile_rows, cases)
    if pool:
        pool.close()
        pool.join()
    rows, worst = [], mpf(0)
    for r, w in results:
        rows += r
        worst = max(worst, w)
    path = os.path.join(HERE, "quantiles.csv")
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("kind,case,a,b,loc,scale,x,value,dps\n")
        f.write(
            "# NIG quantile (kind ppf: x is q) and density (kind pdf) reference values, "
            "generated by tests/reference/generate.py quantiles\n"
        )
        f.write(
            "# mpmath %s, mp.dps = %d (column dps); values rounded to %d significant digits\n"
            % (mpmath.__version__, QUANTILE_DPS, DIGITS)
        )
        f.write(
            "# random sets: seed %d; largest relative tail residual of a quantile %s\n"
            % (QUANTILE_SEED, mp.nstr(worst, 2))
        )
        for r in rows:
            f.write(",".join(list(r[:2]) + [fmt_in(v) for v in r[2:7]] + [r[7], str(r[8])]) + "\n")
    print(
        "wrote %s (%d rows, residual <= %s, %.0f s)"
        % (os.path.relpath(path), len(rows), mp.nstr(worst, 2), time.time() - t0)
    )


# --------------------------------------------------------------------------
# kernel.csv: the cdf where its tail integrals are hardest: peaks 45
# standard deviations from y = 0 with both tails down to 1e-300, points far
# below a mode, tails in the subnormal range and below it, and random shapes
# up to |b| = a; loc 0 and scale 1 throughout.  Most points are placed by the
# smaller tail they should have (quantile_solve at low precision: only where
# the points lie depends on it).  At each point the tail on its own side of
# the mode (the lower one below the mode, the upper one from the mode on) is
# integrated at DPS digits by tail_from, or for |b| = a on b's side by
# quantile_power_tail, and the other one is 1 minus it; the mixture form
# checks every point but those of the power-law tails, where it would need
# W beyond e^60.

KERNEL_SEED = 20250923
KERNEL_RANDOM_SHAPES = 40  # and two more with b = a and b = -a
KERNEL_RANDOM_PER_SIDE = 3  # points on each side of the mode
KERNEL_LOCATE = ((15, 500, mpf("1e-3")),)  # a point's tail within 0.1 % of its target
KERNEL_SMALLEST = mpf("1e-300")  # smallest tail drawn for the random shapes
# smaller tails at which the far-off peaks get points, on both sides
KERNEL_FAR_TAILS = [mpf(10) ** -k for k in (300, 250, 200, 150, 100, 60, 30, 15, 8, 4, 2, 1)] + [
    mpf("0.2"),
    mpf("0.3"),
    mpf("0.4"),
]
# smaller tails in the subnormal range (down to 1e-323), and three below the
# double range (one that rounds to the smallest subnormal, two that round to 0)
KERNEL_SUBNORMAL_TAILS = [
    mpf(t)
    for t in (
        "2e-308",
        "1e-308",
        "3e-309",
        "1e-310",
        "1e-312",
        "1e-315",
        "1e-318",
        "1e-320",
        "1e-322",
        "1e-323",
        "3e-324",
        "1e-324",
        "1e-330",
    )
]
# points of NIG(100, 80) around y = 0, 6 standard deviations below its mode
KERNEL_BELOW_MODE_Y = [-0.5, -0.2, -0.05, -1e-3, -1e-8, -1e-300, 0.0, 1e-300, 1e-8, 1e-3, 0.05, 0.2, 0.5]


def kernel_sets():
    """(case, a, b, ys, targets) of kernel.csv: fixed points ys ('mode' for
    the mode) and (side, tail) pairs, the tail of a random shape given as
    ('u', u): a fraction u of the way from log KERNEL_SMALLEST to the log of
    the largest tail of that side (1/2, or the tail at the mode if smaller)."""
    import random

    both = [(side, t) for side in (-1, 1) for t in KERNEL_FAR_TAILS]
    subnormal = [(side, t) for side in (-1, 1) for t in KERNEL_SUBNORMAL_TAILS]
    sets = [
        # mean 50, sd 1.1, the tail on b's side falling by e^-20 per unit far
        # out; also at the mode and at y = 0, where the tail towards it is
        # about e^-98000
        ("far_p9998", 1e5, 99980.0, ["mode", 0.0], both),
        ("far_m9998", 1e5, -99980.0, ["mode", 0.0], both),
        ("below_mode_100_80", 100.0, 80.0, KERNEL_BELOW_MODE_Y, []),
        ("subnormal_b0", 1e5, 0.0, [], subnormal),
        ("subnormal_b5e4", 1e5, 5e4, [], subnormal),
        # Points where an earlier version of the cdf was off (tools/fuzz_cdf_mpmath.py):
        # just past the mode of a heavy side with |b| = a (or gamma = 0.01) at large a,
        # and the mode of symmetric shapes, where the two sides meet.
        ("fuzz_b_a_200", 200.0, 200.0, [68.0], []),
        ("fuzz_b_a_1e4", 1e4, 1e4, [3400.0], []),
        ("fuzz_b_ma_1e4", 1e4, -1e4, [-3400.0], []),
        ("fuzz_gamma_001", 1e4, 9999.999999995, [3336.63023637482], []),
        ("fuzz_b_ma_694", 694.1178138397513, -694.1178100713332, [-269.4700806788611], []),
        ("fuzz_b_ma_1157", 1156.6718271312125, -1156.6718271312125, [-403.7218083554724], []),
        ("fuzz_sym_12", 12.516702724278536, 0.0, [-5e-324, 0.0], []),
        ("fuzz_sym_6e5", 589170.9318501102, 0.0, [-5e-324, 0.0], []),
    ]
    rng = random.Random(KERNEL_SEED)
    for i in range(KERNEL_RANDOM_SHAPES + 2):
        a = 10.0 ** rng.uniform(-2, 5)
        if i < KERNEL_RANDOM_SHAPES:
            b = a * rng.uniform(-0.999999, 0.999999)
        else:
            b = a if i == KERNEL_RANDOM_SHAPES else -a
        draws = [(side, ("u", rng.random())) for side in (-1, 1) for _ in range(KERNEL_RANDOM_PER_SIDE)]
        sets.append(("random_%02d" % i, a, b, [], draws))
    return sets


def kernel_points(std, mode, ys, targets):
    """The points of a set: ys, and where the tail on the given side has
    about the target's size (left out where the side's tail never falls to
    it or the point is beyond the doubles)."""
    power = int(mp.sign(std.b)) if std.gamma == 0 else 0  # side of a power-law tail
    points = [mode if y == "mode" else y for y in ys]
    with mp.workdps(15):
        for side, target in targets:
            largest = min(mpf(0.5), quantile_tail(std, mpf(mode), side, mode))
            if isinstance(target, tuple):
                smallest = KERNEL_SMALLEST
                if side == power:
                    # tail ~ |y|^-1/2: beyond 1e298 there is no double
                    smallest = max(smallest, 10 * quantile_power_tail(std, side * mpf("1e300"), side))
                target = mp.exp(mp.log(smallest) + target[1] * (mp.log(largest) - mp.log(smallest)))
            elif target >= largest:
                continue
            start = None
            if side == power:
                # from the tail's |y|^-1/2 law, where Newton in y would need
                # hundreds of bounded steps
                y0 = mode + side * max(1.0, abs(mode))
                start = y0 * (quantile_tail(std, mpf(y0), side, mode) / target) ** 2
            y = float(quantile_solve(std, target, side, mode, KERNEL_LOCATE, start)[0])
            if math.isfinite(y):
                points.append(y)
    return sorted(set(points))


def power_tail_check(std, y):
    """The tail beyond y on b's side for |b| = a another way than
    quantile_power_tail: with t = y / v^2, v in (0, 1], the integrand
    2 |y| g(t) / v^3 tends to a constant as v -> 0; the exponent
    b t - a s = -a / (s + |t|) is taken in that form, without cancellation."""

    def f(v):
        t = y / (v * v)
        s = mp.sqrt(1 + t * t)
        g = std.a / (mp.pi * s) * k1e(std.a * s) * mp.exp(-std.a / (s + abs(t)))
        return 2 * abs(y) * g / v**3

    scale = f(mpf(1))
    return mp.quad(lambda v: f(v) / scale, [0, mpf(1) / 4, mpf(1) / 2, 1]) * scale


def task_kernel(case):
    cid, a, b, ys, targets = case
    std = quantile_std(a, b)
    mode = quantile_mode(std)
    power = int(mp.sign(std.b)) if std.gamma == 0 else 0
    rows, worst_quad, worst_mix, worst_power, checked = [], mpf(0), mpf(0), mpf(0), 0
    for x in kernel_points(std, mode, ys, targets):
        y = mpf(x)
        side = -1 if y < mode else 1
        if side == power:
            tail = quantile_power_tail(std, y, side)
            with mp.workdps(MIXTURE_DPS):
                check = power_tail_check(std, y)
            worst_power = max(worst_power, abs(check / tail - 1))
        else:
            tail, err = tail_from(std, y, side)
            if err > mpf("1e-40"):
                raise ArithmeticError("quadrature of %s at x=%r: relative error %s" % (cid, x, err))
            worst_quad = max(worst_quad, err)
            with mp.workdps(MIXTURE_DPS):
                (mix,) = mixture_tails(a, b, y, (-side,))
            worst_mix = max(worst_mix, abs(mix / tail - 1))
            checked += 1
        lower, upper = (tail, 1 - tail) if side < 0 else (1 - tail, tail)
        rows.append((cid, a, b, 0.0, 1.0, x, fmt_val(lower), fmt_val(upper)))
    stats = {
        "quad error estimate": worst_quad,
        "mixture check": worst_mix,
        "points": len(rows),
        "checked by the mixture": checked,
    }
    if power:
        stats["power-law tail check"] = worst_power
    return "kernel", cid, rows, stats


# --------------------------------------------------------------------------
# edges.csv: answers at the edges of the double range and of the shapes,
# each once answered wrongly: |b| = a where y = (x - loc) / scale nears or
# passes the largest double (also through a tiny scale, or an x - loc that
# overflows while y does not), the median of symmetric shapes, and the
# modes of shapes whose cdf is scanned ulp by ulp across them (kind mode:
# x is unused, value the y of the mode). Self-contained: `generate.py
# edges` writes only this file.

EDGE_DPS = 40
# (kind, case, a, b, loc, scale, x); x is q for kind ppf.
EDGE_POINTS = [
    ("pdf", "power_lower_tiny_scale", 1.0, -1.0, 0.0, 1e-300, -1e8),
    ("pdf", "power_lower_tiny_scale", 1.0, -1.0, 0.0, 1e-300, -1e10),
    ("pdf", "power_lower", 1.0, -1.0, 0.0, 1.0, -1e308),
    ("pdf", "power_upper", 1.0, 1.0, 0.0, 1.0, 1e308),
    ("pdf", "power_upper_offset_overflow", 1.0, 1.0, -1e308, 1.0, 1e308),
    ("pdf", "offset_overflow", 1.5, 0.5, -1e308, 1e308, 1e308),
    # Where K1(z) e^-z and exp(gamma + b y) were each near the bottom of the doubles while the
    # density is not (small a, |b| near a, z near 700): the product lost digits in the subnormals.
    ("pdf", "subnormal_product", 1e-6, 1e-6, 0.0, 1.0, 7.053e8),
    ("pdf", "subnormal_product", 1e-3, 1e-3, 0.0, 1.0, 7.02e5),
    ("pdf", "subnormal_product", 1e-4, 1e-4, 0.0, 1.0, 7.02e6),
    ("pdf", "subnormal_product", 0.0067028084832238990, 0.00425979375470513, 0.0, 1.0, 104737.26153540067),
    ("cdf", "power_lower", 1.0, -1.0, 0.0, 1.0, -1e308),
    ("cdf", "power_lower", 1.0, -1.0, 0.0, 1.0, -8.99e307),
    ("cdf", "power_lower", 1.0, -1.0, 0.0, 1.0, -8.98e307),
    ("cdf", "power_upper", 1.0, 1.0, 0.0, 1.0, 8.99e307),
    ("cdf", "power_lower_tiny_scale", 1.0, -1.0, 0.0, 1e-300, -1e8),
    ("cdf", "power_lower_tiny_scale", 1.0, -1.0, 0.0, 1e-300, -1e10),
    ("cdf", "power_lower_offset_overflow", 1.0, -1.0, 1e308, 1.0, -1e308),
    ("cdf", "offset_overflow", 1.5, 0.5, -1e308, 1e308, 1e308),
    ("cdf", "symmetric", 1.0, 0.0, 0.0, 1.0, 0.0),
    ("cdf", "symmetric_loc", 3.0, 0.0, 2.5, 0.7, 2.5),
    ("ppf", "power_small_a_tiny_scale", 1e-3, -1e-3, 0.0, 1e-300, 1e-200),
    ("ppf", "power_tiny_scale", 1.0, -1.0, 0.0, 1e-100, 1e-160),
    ("ppf", "power_large_a_tiny_scale", 1e3, -1e3, 0.0, 1e-200, 1e-250),
    ("ppf", "power_beyond", 1.0, -1.0, 0.0, 1e-10, 1e-160),
    ("ppf", "power_upper_tiny_scale", 1.0, 1.0, 0.0, 1e-300, 1.0 - 2.0**-53),
    ("ppf", "symmetric", 1.0, 0.0, 0.0, 1.0, 0.5),
    ("ppf", "symmetric_loc", 3.0, 0.0, 2.5, 0.7, 0.5),
]
# Shapes whose cdf the tests scan across the mode, ulp by ulp.
EDGE_MODES = [
    (3.335, 3.335),
    (1.5, 0.5),
    (11.774154985086273, 10.607658751392801),
    (11.623403297716578, 5.88214430125481),
    (17.675069627240863, -7.88692700589589),
    (1.0, 0.99),
    (50.0, 10.0),
    (0.01, 0.0099),
    (100.0, -80.0),
    (1e3, 999.0),
]


def edge_mode(a, b):
    """The root of d/dy log g = b - 2y / s^2 - a (y / s) K0(a s) / K1(a s)."""
    std = quantile_std(a, b)

    def slope(y):
        s = mp.sqrt(1 + y * y)
        z = std.a * s
        return std.b - 2 * y / (s * s) - std.a * (y / s) * mp.besselk(0, z) / mp.besselk(1, z)

    return mp.findroot(slope, mpf(quantile_mode(std)), tol=mpf(10) ** (-EDGE_DPS + 5))


def edge_value(row):
    """The true value at one point of EDGE_POINTS (text; -inf where a quantile lies beyond the doubles)."""
    kind, _, a, b, loc, scale, x = row
    std = quantile_std(a, b)
    if kind == "pdf":
        y = (mpf(x) - mpf(loc)) / mpf(scale)
        return fmt_val(std.g_besselk(y) / mpf(scale))
    mode = quantile_mode(std)
    if kind == "cdf":
        y = (mpf(x) - mpf(loc)) / mpf(scale)
        if std.b == 0 and y == 0:
            return fmt_val(mpf(1) / 2)
        side = -1 if y < mode else 1
        tail = quantile_tail(std, y, side, mode)
        return fmt_val(tail if side < 0 else 1 - tail)
    q = mpf(x)
    if std.b == 0 and q == mpf(1) / 2:
        return fmt_val(mpf(loc))
    side = -1 if q <= mpf(1) / 2 else 1
    target = q if side < 0 else 1 - q
    start = None
    if std.gamma == 0 and side == mp.sign(std.b):
        # The power law: target = sqrt(2a / pi) |y|^(-1/2).
        start = side * 2 * std.a / (mp.pi * target**2)
    y, _ = quantile_solve(std, target, side, mode, start=start)
    value = mpf(loc) + mpf(scale) * y
    return ("-inf" if value < 0 else "inf") if abs(value) > DBL_MAX else fmt_val(value)


def write_edges(jobs):
    t0 = time.time()
    rows = []
    with mp.workdps(EDGE_DPS):
        for row in EDGE_POINTS:
            rows.append(list(row[:2]) + [fmt_in(v) for v in row[2:]] + [edge_value(row)])
        for a, b in EDGE_MODES:
            rows.append(["mode", "mode", fmt_in(a), fmt_in(b), "0.0", "1.0", "nan", fmt_val(edge_mode(a, b))])
    path = os.path.join(HERE, "edges.csv")
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("kind,case,a,b,loc,scale,x,value\n")
        f.write(
            "# NIG values at the edges of the double range, generated by tests/reference/generate.py edges\n"
        )
        f.write(
            "# mpmath %s, mp.dps = %d; values rounded to %d significant digits; kind mode: value is the y of "
            "the mode\n" % (mpmath.__version__, EDGE_DPS, DIGITS)
        )
        for r in rows:
            f.write(",".join(r) + "\n")
    print("wrote %s (%d rows, %.0f s)" % (os.path.relpath(path), len(rows), time.time() - t0))


# bessel.csv: K1(z) e^z for every z and K1(z) for z < BESSEL_K1_BELOW, for
# nig's own K1 kernel, straight from mpmath.besselk at DPS digits (no fast
# series here: the kernel's generator, tools/generate_bessel_k1.py, uses one).
# z log-spaced from 1e-300 to 1e6, more densely over [0.25, 100] where the
# kernel's fits lie; the ends of the fits' intervals, read from
# src/nig/numerics/bessel_k1_fits.hpp, with their neighbouring doubles; the
# doubles around 5.56e-309, below which K1 exceeds the largest double; and z
# up to the largest double.  Self-contained: `generate.py bessel` writes only
# this file.

BESSEL_LOG_POINTS = 1000  # over [1e-300, 1e6]
BESSEL_FIT_POINTS = 500  # over [0.25, 100]
BESSEL_DIGITS = 45
BESSEL_K1_BELOW = 1.0
BESSEL_FITS = os.path.join(HERE, "..", "..", "src", "nig", "numerics", "bessel_k1_fits.hpp")


def bessel_interval_ends():
    """Where the kernel's scaled fit starts and where its intervals meet."""
    with open(BESSEL_FITS, encoding="utf-8") as f:
        text = f.read()
    start = re.search(r"scaled_from = ([^;]+);", text).group(1)
    ends = re.search(r"scaled_breaks\[[^]]*\] = \{([^}]*)\}", text).group(1)
    return [float(start)] + [float(e) for e in ends.split(",")]


def bessel_points():
    def log_spaced(lo, hi, n):
        return [lo * (hi / lo) ** (k / (n - 1)) for k in range(n)]

    zs = log_spaced(1e-300, 1e6, BESSEL_LOG_POINTS) + log_spaced(0.25, 100.0, BESSEL_FIT_POINTS)
    for end in bessel_interval_ends():
        zs += [math.nextafter(end, 0.0), end, math.nextafter(end, math.inf)]
    overflow = 5.562684646268003e-309  # about 1/DBL_MAX
    zs += [5e-324, 1e-310, 1e-309, 5.5e-309, overflow, math.nextafter(overflow, 1.0), 5.57e-309, 1e-308]
    zs += [sys.float_info.min, 1e10, 1e50, 1e100, 1e200, 1e300, 1e307, sys.float_info.max]
    return sorted(set(zs))


def bessel_row(z):
    k1 = mp.besselk(1, mpf(z))
    k1_text = mp.nstr(k1, BESSEL_DIGITS) if z < BESSEL_K1_BELOW else ""
    return z, mp.nstr(k1 * mp.exp(mpf(z)), BESSEL_DIGITS), k1_text


def write_bessel(jobs):
    t0 = time.time()
    points = bessel_points()
    pool = Pool(jobs) if jobs > 1 else None
    rows = (pool.map if pool else map)(bessel_row, points)
    if pool:
        pool.close()
        pool.join()
    path = os.path.join(HERE, "bessel.csv")
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("z,k1e,k1\n")
        f.write("# K1(z) e^z (k1e) and K1(z) (k1, for z < %g) reference values, " % BESSEL_K1_BELOW)
        f.write("generated by tests/reference/generate.py bessel\n")
        f.write(
            "# mpmath %s, mp.dps = %d, mpmath.besselk; values rounded to %d significant digits\n"
            % (mpmath.__version__, DPS, BESSEL_DIGITS)
        )
        f.write("# z: exact doubles (Python repr); values beyond the double range are exact text\n")
        for z, k1e_text, k1_text in rows:
            f.write("%s,%s,%s\n" % (fmt_in(z), k1e_text, k1_text))
    print("wrote %s (%d rows, %.0f s)" % (os.path.relpath(path), len(points), time.time() - t0))


# mapnodes.csv: the nodes of the normal-to-NIG table, F^-1(Phi(z)) at the
# module's own z = i * (10 / (N - 1)) + (-5) (as doubles), for a few shapes
# (|b| = a among them) and table sizes.  Each node is solved by
# quantile_solve on its own tail: for z <= 0 the lower tail for Phi(z), above
# 0 the upper tail for Phi(-z), so that no 1 - Phi(z) rounds; on the power-law
# side of |b| = a from the |y|^-1/2 law.  The nodes of a side are solved
# outward from z = 0, each from the last.  With the quantile go the density
# there and the node's tail mass (the target), so that a test weighs an error
# by tail / density without mpmath.  Self-contained: `generate.py mapnodes`
# writes only this file.

MAPNODE_SIZES = (2, 3, 4, 5, 7, 10, 13, 16, 17, 20, 27, 28, 33, 40)
# (case, a, b, loc, scale)
MAPNODE_SETS = [
    ("b_eq_minus_a", 1.0, -1.0, 0.0, 1.0),
    ("b_eq_a", 1.0, 1.0, 0.0, 1.0),
    ("tiny_b_eq_a", 1e-3, 1e-3, 0.0, 1.0),
    ("b_eq_a_loc_scale", 3.0, -3.0, 2.0, 0.25),
    ("default", 1.5, 0.5, 0.0, 1.0),
    ("heavy99_loc_scale", 1.0, 0.99, -3.0, 0.5),
    ("near_normal_skew", 50.0, 10.0, 0.0, 1.0),
]


def power_tail_far_out(std, y, direction):
    """quantile_power_tail with the exponent b t - a s of g taken as
    -a / (s + |t|) (b = +-a, t of b's sign), as power_tail_check does: b t - a s
    cancels to |t| 10^-dps, which at the nodes' |y| up to 1e13 leaves the
    tail some 1e-21 off at QUANTILE_DPS digits."""

    def f(u):
        t = y * mp.exp(u)
        r = mp.sqrt(1 + t * t)
        return std.a / (mp.pi * r) * k1e(std.a * r) * mp.exp(-std.a / (r + abs(t))) * abs(t)

    scale = f(0)
    cuts = [0, 1, 2, 4, 8, 16, 32, 64, 128, 160]
    return mp.quad(lambda u: f(u) / scale, cuts) * scale


def mapnode_tail(std, y, side, mode):
    """quantile_tail, with the power-law tail of |b| = a far out."""
    own = (y - mode) * side >= 0
    if std.gamma == 0 and own and side == mp.sign(std.b):
        return power_tail_far_out(std, y, side)
    return quantile_tail(std, y, side, mode)


def mapnode_z(n, i):
    """Node i of n as the module computes it: i * step + start in doubles."""
    return float(i) * ((5.0 - -5.0) / float(n - 1)) + -5.0


def mapnode_rows(case):
    """The rows of one set: (case, a, b, loc, scale, n, i, z, value, pdf, tail),
    and the largest relative tail residual."""
    cid, a, b, loc, scale = case
    rows, worst = [], mpf(0)
    with mp.workdps(QUANTILE_DPS):
        std = quantile_std(a, b)
        mode = quantile_mode(std)
        power = int(mp.sign(std.b)) if std.gamma == 0 else 0  # side of a power-law tail
        zs = sorted({mapnode_z(n, i) for n in MAPNODE_SIZES for i in range(n)})
        solved = {}
        for side, side_zs in ((-1, [z for z in zs if z <= 0][::-1]), (1, [z for z in zs if z > 0])):
            last = None  # (y, tail) of the last node solved on this side
            for z in side_zs:
                target = mp.ncdf(mpf(z)) if side < 0 else mp.ncdf(-mpf(z))
                start = None if last is None else last[0]
                if side == power:
                    y0, t0 = last if last is not None else (mode + side * max(1.0, abs(mode)), None)
                    y0 = mpf(y0)
                    t0 = mapnode_tail(std, y0, side, mode) if t0 is None else t0
                    start = y0 * (t0 / target) ** 2
                y, resid = quantile_solve(std, target, side, mode, start=start, tail_of=mapnode_tail)
                worst = max(worst, resid)
                last = (y, target)
                solved[z] = (y, target)
        for n in MAPNODE_SIZES:
            for i in range(n):
                z = mapnode_z(n, i)
                y, tail = solved[z]
                x = mpf(loc) + mpf(scale) * y
                density = std.g(y) / mpf(scale)
                rows.append((cid, a, b, loc, scale, n, i, z, x, density, tail))
    return rows, worst


def write_mapnodes(jobs):
    t0 = time.time()
    pool = Pool(jobs) if jobs > 1 else None
    results = (pool.map if pool else map)(mapnode_rows, MAPNODE_SETS)
    if pool:
        pool.close()
        pool.join()
    path = os.path.join(HERE, "mapnodes.csv")
    worst = max(w for _, w in results)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write("case,a,b,loc,scale,n,i,z,value,pdf,tail\n")
        f.write("# nodes of the normal-to-NIG table, generated by tests/reference/generate.py mapnodes\n")
        f.write(
            "# mpmath %s, mp.dps = %d; values rounded to %d significant digits\n"
            % (mpmath.__version__, QUANTILE_DPS, DIGITS)
        )
        f.write(
            "# z = i * (10 / (n - 1)) + (-5) as doubles; value = F^-1(Phi(z)) in x; pdf the density "
            "there (in x); tail = Phi(z) for z <= 0, Phi(-z) above (the tail beyond value on that side)\n"
        )
        f.write("# largest relative tail residual of a node %s\n" % mp.nstr(worst, 2))
        for r, _ in results:
            for cid, a, b, loc, scale, n, i, z, x, density, tail in r:
                fields = [cid] + [fmt_in(v) for v in (a, b, loc, scale)] + [str(n), str(i), fmt_in(z)]
                f.write(",".join(fields + [fmt_val(x), fmt_val(density), fmt_val(tail)]) + "\n")
    print(
        "wrote %s (%d rows, residual <= %s, %.0f s)"
        % (os.path.relpath(path), sum(len(r) for r, _ in results), mp.nstr(worst, 2), time.time() - t0)
    )


def generate_extra_files(args):
    """Writes the extra files named in args.methods (all of them when none is
    named) and takes their names out; True when nothing else is left to do."""
    extra = {
        "quantiles": write_quantiles,
        "edges": write_edges,
        "bessel": write_bessel,
        "mapnodes": write_mapnodes,
    }
    named = [m for m in args.methods if m in extra]
    for name in named if args.methods else extra:
        extra[name](args.jobs)
    args.methods = [m for m in args.methods if m not in extra]
    return bool(named) and not args.methods


if __name__ == "__main__":
    main()
