#!/usr/bin/env python3
"""Fits of the modified Bessel function K1 for nig's own kernel, written into
src/nig/numerics/bessel_k1_fits.hpp (read by src/nig/numerics/bessel_k1e.hpp).

    python tools/generate_bessel_k1.py             # fit, check, write the header
    python tools/generate_bessel_k1.py --check     # fit and check; the header is left alone
    python tools/generate_bessel_k1.py --search    # only print interval ends placed anew (for BREAKS)

Needs mpmath (gmpy2 makes it faster); about a minute on one core.

Two forms, every coefficient fitted here at DPS digits:

* z >= SCALED_FROM (0.75): the scaled function K1(z) e^z, through t = 1/z
  and the quantity g(t) = sqrt(z) K1(z) e^z, which tends to sqrt(pi/2) as
  z -> infinity (t -> 0) and is far smoother in t than K1(z) e^z is in z or
  in t:

      K1(z) e^z = P_i(t - c_i) / sqrt(z),   t = 1/z,

  with P_i of degree SCALED_DEGREE on interval i of z: [SCALED_FROM, BREAKS[0]),
  [BREAKS[0], BREAKS[1]), ..., [BREAKS[-1], infinity); the last one is
  t in [0, 1 / BREAKS[-1]], where the fit takes over from the asymptotic
  series (g is smooth at t = 0 from the right, though not analytic). c_i is
  the centre of the interval in t, a double, so that t - c_i is exact (both
  within a factor 2 of each other) on all but the last interval. The
  constant coefficient is kept as the sum of two doubles, added last to
  x Q_i(x), Q_i = (P_i(x) - p_0) / x evaluated by Estrin's scheme.

* 0 < z < SCALED_FROM: K1 itself, from its series around 0 (Abramowitz & Stegun
  9.6.11 with 9.6.10),

      K1(z) = 1/z + ln(z/2) I1(z) - z/4 sum_k (psi(k+1) + psi(k+2)) (z^2/4)^k / (k! (k+1)!),

  rearranged with u = z^2 into

      K1(z) = (1 + u (ln(z) A(u) + C(u))) / z,
      A(u) = I1(z) / z = 1/2 sum_k (u/4)^k / (k! (k+1)!),
      C(u) = (K1(z) - 1/z - ln(z) I1(z)) / z
           = -1/4 sum_k (psi(k+1) + psi(k+2) + 2 ln 2) (u/4)^k / (k! (k+1)!),

  A and C entire in u, each fitted on u in [0, SCALED_FROM^2] by a
  polynomial of degree SMALL_DEGREE (ln 2 is folded into C: ln(z/2) would
  round once more). The switch lies below 1: towards z = 1 the form cancels
  more (1 + u (...) falls to 0.6) and K1 crosses 1 near z = 0.72, where an
  ulp halves; with the switch at 1, K1 e^z formed as K1(z) exp(z) (what
  scaled_bessel_k1 does below the switch) reached 3.3 ulp near z = 0.8.
  Below 1/DBL_MAX (about 5.56e-309) 1/z and K1 overflow: +inf.

Fits: interpolation at the Chebyshev points of the first kind (within a small
factor of the minimax error), done in mpmath and converted to powers of the
evaluation variable; then every coefficient is rounded to a double.

Check: the double evaluation is written out below operation by operation as
bessel_k1e.hpp performs it, in two variants: plain products and sums, and
every step a*b+c fused (fma), as a compiler that contracts them gives. Both
are compared with mpmath on a dense grid of doubles (CHECK_PER_INTERVAL
points per interval of the scaled fit, the interval ends and their
neighbouring doubles, z up to the largest double, and z from 1e-300 to
SCALED_FROM for the small form); the truth is K1 from the same series at enough extra digits
to absorb its cancellation (mpmath.besselk from SERIES_UP_TO on), checked
against mpmath.besselk first. The largest error in ulp of each range is
printed and written into the header; the run fails if one exceeds
PROMISED_ULP.
"""

import argparse
import math
import os
import sys
import time

import mpmath
from mpmath import mp, mpf

DPS = 50
SCALED_FROM = 0.75  # the scaled fit from here on, the series form below
SCALED_DEGREE = 10
# Where the intervals of the scaled fit meet; --search places them (each
# interval as long as SEARCH_TARGET allows, its end a double of at most
# SEARCH_BITS significant bits).
BREAKS = (0.9375, 1.1875, 1.5625, 2.125, 3.0, 4.5, 7.75, 19.0)
SMALL_DEGREE = 7
SEARCH_TARGET = mpf("3e-18")  # relative error of a fit in exact arithmetic
SEARCH_BITS = 5
PROMISED_ULP = 3.0
CHECK_PER_INTERVAL = 1500
CHECK_TAIL = 1500  # z log-spaced over the last interval, up to 1e6
CHECK_SMALL = 3000  # z log-spaced over [1e-300, SCALED_FROM], as many again evenly over [0.25, SCALED_FROM]
SERIES_UP_TO = 90  # the truth from the series below, mpmath.besselk above

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = os.path.join(HERE, "..", "src", "nig", "numerics", "bessel_k1_fits.hpp")
DBL_MAX = sys.float_info.max

mp.dps = DPS


# --------------------------------------------------------------------------
# K1 in mpmath


def series_terms(u, dps):
    """The sums A(u) and S(u) = -1/4 sum_k (psi(k+1) + psi(k+2)) (u/4)^k /
    (k! (k+1)!) at dps digits: K1(z) = 1/z + z (ln(z/2) A(u) + S(u))."""
    with mp.workdps(dps):
        u = mpf(u)
        term = mpf(1)  # (u/4)^k / (k! (k+1)!)
        harmonic = mpf(0)  # H_k; psi(k+1) + psi(k+2) = 2 H_k + 1/(k+1) - 2 euler
        two_euler = 2 * +mp.euler
        eps = mpf(2) ** (-mp.prec - 10)
        a_sum = s_sum = mpf(0)
        k = 0
        while True:
            a_sum += term
            s_sum += (2 * harmonic + mpf(1) / (k + 1) - two_euler) * term
            k += 1
            harmonic += mpf(1) / k
            term = term * u / (4 * k * (k + 1))
            if term < eps * a_sum:
                return a_sum / 2, -s_sum / 4


def small_a(u):
    return series_terms(u, DPS + 10)[0]


def small_c(u):
    a, s = series_terms(u, DPS + 10)
    return s - mp.ln2 * a


def bessel_k1(z):
    """K1(z) at DPS digits: the series at 2z / ln 10 extra digits (its terms
    grow to about e^z while K1 falls to e^-z), mpmath.besselk from
    SERIES_UP_TO on."""
    z = mpf(z)
    if z >= SERIES_UP_TO:
        return mp.besselk(1, z)
    extra = 15 + int(2 * float(z) / math.log(10))
    with mp.workdps(DPS + extra):
        a, s = series_terms(z * z, DPS + extra)
        k1 = 1 / z + z * (mp.log(z / 2) * a + s)
    return +k1


def scaled_k1(z):
    """K1(z) e^z."""
    z = mpf(z)
    return bessel_k1(z) * mp.exp(z)


def g_of_t(t):
    """sqrt(z) K1(z) e^z at z = 1/t, and its limit sqrt(pi/2) at t = 0."""
    if t == 0:
        return mp.sqrt(mp.pi / 2)
    z = 1 / mpf(t)
    return mp.sqrt(z) * scaled_k1(z)


def check_series():
    """Largest relative difference between bessel_k1 and mpmath.besselk."""
    worst = mpf(0)
    for z in "1e-300 1e-20 0.001 0.3 0.749 0.999 1 1.7 3.3 9.1 17.5 31 60 89.9".split():
        z = mpf(z)
        worst = max(worst, abs(bessel_k1(z) / mp.besselk(1, z) - 1))
    return worst


# --------------------------------------------------------------------------
# fits


def chebyshev_fit(f, lo, hi, degree, centre):
    """Coefficients of x^0 ... x^degree, x = t - centre, of the polynomial
    that interpolates f at the degree + 1 Chebyshev points of [lo, hi]."""
    lo, hi = mpf(lo), mpf(hi)
    n = degree + 1
    mid, half = (lo + hi) / 2, (hi - lo) / 2
    angles = [mp.pi * (k + mpf(1) / 2) / n for k in range(n)]
    values = [f(mid + half * mp.cos(a)) for a in angles]
    cheb = [
        (2 if j else 1) * mp.fsum(v * mp.cos(j * a) for v, a in zip(values, angles)) / n for j in range(n)
    ]
    # T_j(s) as polynomials in x, with s = (x + centre - mid) / half
    s = [(mpf(centre) - mid) / half, 1 / half]
    basis = [[mpf(1)], s]
    for _ in range(2, n):
        twice = [mpf(0)] * (len(basis[-1]) + 1)
        for i, c in enumerate(basis[-1]):
            twice[i] += 2 * s[0] * c
            twice[i + 1] += 2 * s[1] * c
        basis.append([c - (basis[-2][i] if i < len(basis[-2]) else 0) for i, c in enumerate(twice)])
    coefficients = [mpf(0)] * n
    for a, poly in zip(cheb, basis[:n]):
        for i, c in enumerate(poly):
            coefficients[i] += a * c
    return coefficients


def polynomial(coefficients, x):
    return mp.fsum(c * mpf(x) ** j for j, c in enumerate(coefficients))


def fit_error(f, lo, hi, centre, coefficients, points=40):
    """Largest relative error of the polynomial (exact arithmetic) at points + 1
    equally spaced t in [lo, hi]."""
    lo, hi = mpf(lo), mpf(hi)
    worst = mpf(0)
    for k in range(points + 1):
        t = lo + (hi - lo) * k / points
        worst = max(worst, abs(polynomial(coefficients, t - centre) / f(t) - 1))
    return worst


def t_range(lo_z, hi_z):
    """The interval of t = 1/z for z in [lo_z, hi_z] (hi_z may be infinite)."""
    return (mpf(0) if math.isinf(hi_z) else 1 / mpf(hi_z)), 1 / mpf(lo_z)


def fit_interval(lo_z, hi_z, degree):
    """(centre, coefficients in mpmath, error in exact arithmetic) of one interval."""
    lo, hi = t_range(lo_z, hi_z)
    centre = float((lo + hi) / 2)
    coefficients = chebyshev_fit(g_of_t, lo, hi, degree, centre)
    return centre, coefficients, fit_error(g_of_t, lo, hi, centre, coefficients)


def search_breaks(degree, target, bits):
    """Interval ends from z = SCALED_FROM on, each interval as long as the fit of the
    given degree stays within target, until the last one reaches infinity.
    The ends are doubles of at most `bits` significant bits."""
    candidates = sorted({m * 2.0**e for m in range(2 ** (bits - 1), 2**bits) for e in range(-bits - 6, 12)})
    breaks = []
    lo = SCALED_FROM
    while fit_interval(lo, math.inf, degree)[2] > target:
        above = [c for c in candidates if c > lo]
        good, bad = 0, len(above)  # above[good] fits (the shortest is assumed to), above[bad] does not
        while bad - good > 1:
            mid = (good + bad) // 2
            if fit_interval(lo, above[mid], degree)[2] <= target:
                good = mid
            else:
                bad = mid
        lo = above[good]
        breaks.append(lo)
        print("  interval end %r" % lo, flush=True)
    return tuple(breaks)


class Fits:
    """The fitted coefficients, rounded to doubles, and the fits' errors."""

    def __init__(self, breaks):
        self.breaks = breaks
        self.rows = []  # (centre, constant low part, coefficients as doubles)
        self.errors = []
        for lo_z, hi_z in self.intervals():
            centre, coefficients, error = fit_interval(lo_z, hi_z, SCALED_DEGREE)
            doubles = [float(c) for c in coefficients]
            low = float(coefficients[0] - mpf(doubles[0]))
            self.rows.append((centre, low, doubles))
            self.errors.append(error)
        u_end = mpf(SCALED_FROM) ** 2
        self.small_a = chebyshev_fit(small_a, 0, u_end, SMALL_DEGREE, 0.0)
        self.small_c = chebyshev_fit(small_c, 0, u_end, SMALL_DEGREE, 0.0)
        self.small_errors = (
            fit_error(small_a, 0, u_end, 0, self.small_a),
            fit_error(small_c, 0, u_end, 0, self.small_c),
        )
        self.small_a = [float(c) for c in self.small_a]
        self.small_c = [float(c) for c in self.small_c]

    def intervals(self):
        return list(zip((SCALED_FROM,) + self.breaks, self.breaks + (math.inf,)))


# --------------------------------------------------------------------------
# the double evaluation, as bessel_k1e.hpp performs it


def muladd(a, b, c, fused):
    return math.fma(a, b, c) if fused else a * b + c


def horner(coefficients, x, fused):
    p = coefficients[-1]
    for c in reversed(coefficients[:-1]):
        p = muladd(p, x, c, fused)
    return p


def estrin(coefficients, x, fused):
    """Pairs c[2k] + c[2k+1] x, then pairs of those with x^2, x^4, ..."""
    c, power = list(coefficients), x
    while len(c) > 1:
        c = [muladd(c[2 * k + 1], power, c[2 * k], fused) for k in range(len(c) // 2)] + c[len(c) // 2 * 2 :]
        power = power * power
    return c[0]


def scaled_double(fits, z, fused):
    """K1(z) e^z for z >= SCALED_FROM: p_0 + (x Q(x) + low), Q by Estrin's scheme."""
    i = sum(1 for b in fits.breaks if z >= b)
    centre, low, c = fits.rows[i]
    t = 1.0 / z
    x = t - centre
    q = estrin(c[1:], x, fused)
    p = c[0] + muladd(q, x, low, fused)
    return p / math.sqrt(z)


def small_double(fits, z, fused):
    """K1(z) for 0 < z < SCALED_FROM."""
    u = z * z
    w = muladd(math.log(z), horner(fits.small_a, u, fused), horner(fits.small_c, u, fused), fused)
    return muladd(u, w, 1.0, fused) / z


def ulp_error(value, truth):
    """|value - truth| in units of the last place of truth (a normal double)."""
    exponent = int(mp.floor(mp.log(abs(truth), 2)))
    return float(abs(mpf(value) - truth) / mpf(2) ** (exponent - 52))


# --------------------------------------------------------------------------
# the check


def neighbours(z):
    return [math.nextafter(z, 0.0), z, math.nextafter(z, math.inf)]


def scaled_grid(lo_z, hi_z):
    """CHECK_PER_INTERVAL doubles evenly spread in t over [lo_z, hi_z), and
    the ends; over the last interval log-spaced in z, and up to DBL_MAX."""
    if math.isinf(hi_z):
        zs = [lo_z * (1e6 / lo_z) ** ((k + 0.5) / CHECK_TAIL) for k in range(CHECK_TAIL)]
        zs += [10.0**e for e in range(7, 309, 3)] + [DBL_MAX, math.nextafter(DBL_MAX, 0)]
        return zs + neighbours(lo_z)[1:]
    t_lo, t_hi = 1 / hi_z, 1 / lo_z
    zs = [1 / (t_lo + (t_hi - t_lo) * (k + 0.5) / CHECK_PER_INTERVAL) for k in range(CHECK_PER_INTERVAL)]
    return zs + neighbours(lo_z)[1:] + [math.nextafter(hi_z, 0.0)]


def small_grid():
    end = SCALED_FROM
    zs = [end * (1e-300 / end) ** ((k + 0.5) / CHECK_SMALL) for k in range(CHECK_SMALL)]
    zs += [0.25 + (end - 0.25) * (k + 0.5) / CHECK_SMALL for k in range(CHECK_SMALL)]
    zs += [math.nextafter(end, 0.0), 1e-154, 1e-160, 2.2250738585072014e-308, 1e-308, 6e-309]
    return zs


def check(fits):
    """The largest errors in ulp, each as (ulp, at z, points): per interval
    of the scaled fit, then 'small' (K1 below the switch) and 'small scaled'
    (K1 e^z there, formed with this platform's exp). Exits if K1 is +inf
    where it should be finite or the other way round."""
    scaled = []
    for lo_z, hi_z in fits.intervals():
        worst, at = 0.0, lo_z
        zs = scaled_grid(lo_z, hi_z)
        for z in zs:
            truth = scaled_k1(z)
            for fused in (False, True):
                e = ulp_error(scaled_double(fits, z, fused), truth)
                if e > worst:
                    worst, at = e, z
        scaled.append((worst, at, len(zs)))

    worst_k1 = worst_scaled = (0.0, 0.0)
    zs = small_grid()
    for z in zs:
        truth = bessel_k1(z)
        for fused in (False, True):
            value = small_double(fits, z, fused)
            worst_k1 = max(worst_k1, (ulp_error(value, truth), z))
            worst_scaled = max(worst_scaled, (ulp_error(value * math.exp(z), truth * mp.exp(z)), z))

    # +inf exactly where K1 exceeds the largest double: 1/z rounds to +inf there
    for z in (5e-324, 1e-310, 5.56e-309, 5.562684646268003e-309, 5.562684646268004e-309, 5.57e-309):
        rounds_to_inf = bessel_k1(z) >= mpf(DBL_MAX) + mpf(2) ** 970
        for fused in (False, True):
            if math.isinf(small_double(fits, z, fused)) != rounds_to_inf:
                raise SystemExit(
                    "K1(%r) is %r, but K1 rounds to %s"
                    % (z, small_double(fits, z, fused), "inf" if rounds_to_inf else "a double")
                )
    return {"scaled": scaled, "small": worst_k1 + (len(zs),), "small scaled": worst_scaled + (len(zs),)}


# --------------------------------------------------------------------------
# the header


def cxx(v):
    return repr(float(v))


def cxx_rows(values, indent, per_line=4):
    return [
        indent + ", ".join(cxx(v) for v in values[k : k + per_line]) + ","
        for k in range(0, len(values), per_line)
    ]


def write_header(fits, report):
    points = sum(r[2] for r in report["scaled"]) + report["small"][2]
    worst_scaled = max(r[0] for r in report["scaled"])
    lines = [
        "// Generated by tools/generate_bessel_k1.py: the fitted coefficients of nig's K1 kernel (bessel_k1e.hpp).",
        "// Do not edit: regenerate with `python tools/generate_bessel_k1.py` (mpmath %s, mp.dps = %d)."
        % (mpmath.__version__, DPS),
        "// The double evaluation reached, against mpmath at %d points (plain and fused steps):" % points,
        "//   K1(z) e^z for z >= %g: %.2f ulp; K1(z) for 0 < z < %g: %.2f ulp."
        % (SCALED_FROM, worst_scaled, SCALED_FROM, report["small"][0]),
        "#pragma once",
        "",
        "namespace nig {",
        "namespace bessel_k1_fits {",
        "",
        "/*",
        " * K1(z) e^z = P_i(1/z - c_i) / sqrt(z) for z >= scaled_from, on interval",
        " * i = the number of scaled_breaks <= z; the last one reaches to infinity.",
        " * A row of scaled_rows: c_i, the low part of the constant coefficient, then",
        " * the coefficients of x^0 ... x^%d of P_i(x). Per interval, the fit's" % SCALED_DEGREE,
        " * relative error in exact arithmetic and the double evaluation's in ulp:",
    ]
    for (lo_z, hi_z), error, r in zip(fits.intervals(), fits.errors, report["scaled"]):
        lines.append(" *   [%g, %g): %s, %.2f ulp" % (lo_z, hi_z, mp.nstr(error, 2), r[0]))
    lines += [
        " */",
        "constexpr double scaled_from = %s;" % cxx(SCALED_FROM),
        "constexpr int scaled_degree = %d;" % SCALED_DEGREE,
        "constexpr int scaled_intervals = %d;" % len(fits.rows),
        "constexpr int scaled_row_length = scaled_degree + 3;",
        "constexpr double scaled_breaks[scaled_intervals - 1] = {%s};"
        % ", ".join(cxx(b) for b in fits.breaks),
        "// clang-format off",
        "constexpr double scaled_rows[scaled_intervals][scaled_row_length] = {",
    ]
    for centre, low, c in fits.rows:
        lines.append("    {%s, %s," % (cxx(centre), cxx(low)))
        body = cxx_rows(c, "     ")
        body[-1] = body[-1][:-1] + "},"
        lines += body
    lines += [
        "};",
        "// clang-format on",
        "",
        "/*",
        " * K1(z) = (1 + u (ln(z) A(u) + C(u))) / z, u = z^2, for 0 < z < scaled_from:",
        " * the coefficients of u^0 ... u^%d of A(u) = I1(z) / z and of" % SMALL_DEGREE,
        " * C(u) = (K1(z) - 1/z - ln(z) I1(z)) / z, fitted on [0, scaled_from^2] with",
        " * relative errors %s and %s in exact arithmetic." % tuple(mp.nstr(e, 2) for e in fits.small_errors),
        " */",
        "constexpr int small_degree = %d;" % SMALL_DEGREE,
        "// clang-format off",
        "constexpr double small_a[small_degree + 1] = {",
        *cxx_rows(fits.small_a, "    "),
        "};",
        "constexpr double small_c[small_degree + 1] = {",
        *cxx_rows(fits.small_c, "    "),
        "};",
        "// clang-format on",
        "",
        "} // namespace bessel_k1_fits",
        "} // namespace nig",
    ]
    with open(HEADER, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check", action="store_true", help="fit and check only; do not write the header")
    ap.add_argument("--search", action="store_true", help="only print interval ends placed anew, for BREAKS")
    args = ap.parse_args(argv)
    start = time.time()

    worst = check_series()
    print("series against mpmath.besselk: largest relative difference %s" % mp.nstr(worst, 3))
    if worst > mpf(10) ** (5 - DPS):
        raise SystemExit("the series disagrees with mpmath.besselk")

    if args.search:
        print("interval ends for degree %d within %s:" % (SCALED_DEGREE, mp.nstr(SEARCH_TARGET, 2)))
        print("BREAKS = %r" % (search_breaks(SCALED_DEGREE, SEARCH_TARGET, SEARCH_BITS),))
        return

    fits = Fits(BREAKS)
    report = check(fits)
    print("K1(z) e^z = P_i(1/z - c_i) / sqrt(z), degree %d:" % SCALED_DEGREE)
    print("  %-16s %-10s %s" % ("interval of z", "fit error", "double evaluation against mpmath"))
    for (lo_z, hi_z), error, (ulps, z, n) in zip(fits.intervals(), fits.errors, report["scaled"]):
        print(
            "  %-16s %-10s %.3f ulp at z = %r (%d points)"
            % ("[%g, %g)" % (lo_z, hi_z), mp.nstr(error, 2), ulps, z, n)
        )
    print(
        "K1(z) = (1 + u (ln(z) A(u) + C(u))) / z, degree %d, fit errors %s, %s:"
        % ((SMALL_DEGREE,) + tuple(mp.nstr(e, 2) for e in fits.small_errors))
    )
    for key, name in (("small", "K1(z)"), ("small scaled", "K1(z) e^z, with this platform's exp")):
        ulps, z, n = report[key]
        print("  %-39s %.3f ulp at z = %r (%d points)" % (name, ulps, z, n))

    worst = max(max(r[0] for r in report["scaled"]), report["small"][0])
    if worst > PROMISED_ULP:
        raise SystemExit("beyond %g ulp: %.3f" % (PROMISED_ULP, worst))
    if not args.check:
        write_header(fits, report)
        print("wrote %s" % os.path.relpath(HEADER))
    print("%.0f s" % (time.time() - start))


if __name__ == "__main__":
    main()
