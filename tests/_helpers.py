"""Helpers and case lists shared by the test modules: the mpmath reference
tables and their parameter sets, the module's error messages, the accuracy
promise of each method (as docs/accuracy.md states it; every test that checks
a value against the truth uses these) with checks that list every point off
it, and skip marks for what only some platforms have.

The test modules import it as `_helpers` (pytest puts tests/ on sys.path:
`pythonpath` in pyproject.toml); child processes that the tests start do not
need it.
"""

import functools
import math
import os
import re
from pathlib import Path

import numpy as np
import pytest
from mpmath import mp, mpf
from scipy import optimize, special

import nig

REFERENCE_DIR = Path(__file__).parent / "reference"
EPS = np.finfo(np.float64).eps

# --- the module's messages ----------------------------------------------------

DOMAIN_MESSAGE = "The domain of integration is not sensible; please check the bounds."
# The whole ValueError message of a NaN argument of cdf and ppf.
NAN_MESSAGE = "Error in function tanh_sinh<double>::integrate: " + DOMAIN_MESSAGE
LOWER_MESSAGE = "Failed to find a suitable lower bound for PPF computation."
UPPER_MESSAGE = "Failed to find a suitable upper bound for PPF computation."
ONE_D_MESSAGE = "Input should be a 1-D NumPy array"
# The line that each construction writes to file descriptor 1, newline included.
REPORT_LINE = re.compile(r"NIG is using: (\d+) Processors and (\d+) Threads\.\n")
# How long a child process or a thread may take before a test takes it for hung.
TIMEOUT = 60.0


def exactly(message):
    """A pattern for pytest.raises(match=...) that takes the whole message and nothing else."""
    return f"^{re.escape(message)}$"


def raises_exactly(exc, message):
    return pytest.raises(exc, match=exactly(message))


# --- the reference tables -----------------------------------------------------

# The parameter sets (values in reference/generate.py) on which cdf and ppf
# are checked beyond their tables: continuity, monotony, limits, round trips.
CDF_PPF_CASES = [
    "default",
    "sym",
    "negskew",
    "heavy99",
    "heavy45",
    "bclose_pos",
    "bclose_neg",
    "scale100",
    "scale001",
    "loc1000",
    "near_normal",
    "near_normal_skew",
    # large a, strong skew of either sign, the bulk 5 to 11 sd from loc
    "skew_a125",
    "skew_a88",
    "skew_a186",
    "skew_a60",
    "negskew_a150",
    "negskew_a300",
]


@functools.cache
def load_reference(name: str) -> np.ndarray:
    """The reference table `name` (pdf, cdf, ppf, map or random) written by
    reference/generate.py. Values below the double range parse to 0 or a
    subnormal here; exact_column gives them as written."""
    return np.genfromtxt(
        REFERENCE_DIR / f"{name}.csv",
        delimiter=",",
        names=True,
        dtype=None,
        encoding="utf-8",
        comments="#",
    )


def table_cases(name):
    """The parameter sets of a table, in the order of the file."""
    return list(dict.fromkeys(load_reference(name)["case"].tolist()))


@functools.cache
def exact_column(name, column):
    """One column of a table as exact numbers (mpf of the text written, all
    its digits kept), per case in the order of the file: the table arrays hold
    the nearest doubles, which are 0 below the double range and lose 1 - F
    where F is close to 1."""
    per_case = {}
    with open(REFERENCE_DIR / f"{name}.csv", encoding="utf-8") as f, mp.workdps(40):
        index = next(f).rstrip("\n").split(",").index(column)
        for line in f:
            if not line.startswith("#"):
                fields = line.rstrip("\n").split(",")
                per_case.setdefault(fields[0], []).append(mpf(fields[index]))
    return per_case


def rows_of(table, case):
    """The rows of one parameter set, which all carry the same parameters."""
    rows = table[table["case"] == case]
    assert rows.size > 0, f"no reference rows for {case}"
    for k in ("a", "b", "loc", "scale"):
        assert (rows[k] == rows[k][0]).all(), f"{case}: {k} differs between rows"
    return rows


def params_of(rows):
    first = rows[0]
    return dict(
        a=float(first["a"]), b=float(first["b"]), loc=float(first["loc"]), scale=float(first["scale"])
    )


def norm_cdf(z):
    """Phi(z) with the C library's erfc, the one the module uses."""
    return np.array([0.5 * math.erfc(-v / math.sqrt(2.0)) for v in np.atleast_1d(z)])


# --- reporting ----------------------------------------------------------------


def evaluate(fn, x):
    """fn on the whole array; if that raises, element by element, with NaN
    and the first line of the message where an element raises."""
    try:
        return fn(x), {}
    except Exception:  # noqa: BLE001 - reported per element below
        out = np.full(x.shape, np.nan)
        errors = {}
        for i, v in enumerate(x):
            try:
                out[i] = fn(np.array([v]))[0]
            except Exception as exc:  # noqa: BLE001
                errors[float(v)] = f"{type(exc).__name__}: {str(exc).splitlines()[0][:100]}"
        return out, errors


def describe(bad, errors=None, arg="x"):
    """The first points of a list of (argument, got, true, why) and of the
    elements that raised."""
    lines = [f"{arg}={float(x)!r}: got {float(g)!r}, true {float(t)!r} ({why})" for x, g, t, why in bad[:8]]
    lines += [f"{arg}={x!r} raised {text}" for x, text in list((errors or {}).items())[:8]]
    return "\n".join(lines)


# --- the promises -------------------------------------------------------------

# pdf: below this the density is checked absolutely.
PDF_TINY = 1e-300


def pdf_tolerance(a, b, loc, scale, x):
    """Relative error that double arithmetic allows: the terms of the exponent
    gamma + b*y - a*sqrt(1 + y^2) are each rounded, and exp magnifies that."""
    with np.errstate(over="ignore"):  # infinite far out: no bound there
        y = (np.asarray(x, dtype=np.float64) - loc) / scale
        gamma = math.sqrt((a - b) * (a + b))
        return 4e-15 + 3 * 2.2e-16 * (np.abs(b * y) + a * np.hypot(1.0, y) + gamma)


def pdf_faults(x, got, truth, tol):
    """The points where the density is off: relative error above tol where
    the truth is >= PDF_TINY; below that anything but a non-negative number
    within tol * PDF_TINY of the truth (so 0 where the truth underflows)."""
    bad = []
    for xi, g, t, e in zip(*np.broadcast_arrays(x, got, truth, tol)):
        if not np.isfinite(g) or g < 0:
            bad.append((xi, g, t, "not a finite non-negative number"))
        elif t >= PDF_TINY and abs(g - t) > e * t:
            bad.append((xi, g, t, f"relative error {abs(g - t) / t:.3g} > {e:.3g}"))
        elif t < PDF_TINY and abs(g - t) > e * PDF_TINY:
            bad.append((xi, g, t, "should be 0 or a tiny number"))
    return bad


# cdf: each tail to CDF_REL of itself. Below 1/2 the error is at most
# CDF_REL F while F is a normal double; above 1/2 the value is 1 minus the
# upper tail, so the error is at most CDF_REL (1 - F) plus the rounding of a
# double below 1 (HALF_ULP_BELOW_ONE); never more than CDF_ABS. A subnormal F
# is within SUBNORMAL_STEPS steps of the smallest subnormal (or the relative
# bound, if larger), and an F that rounds to 0 gives exactly 0.
CDF_REL = 1e-12
CDF_ABS = 1e-13
HALF_ULP_BELOW_ONE = 2.0**-54
SUBNORMAL_STEPS = 4
SMALLEST_NORMAL = float(np.finfo(np.float64).tiny)
SMALLEST_SUBNORMAL = math.ulp(0.0)
# Where a exceeds LARGE_SHAPE the density near its narrow peak changes by
# about 1e-12 of itself from one double of y to the next, and the relative
# bound grows as sqrt(a / LARGE_SHAPE): 2e-12 at a = 1e6.
LARGE_SHAPE = 2.5e5


def cdf_rel(a):
    """The relative bound of the cdf's tails for the shape a."""
    return CDF_REL * max(1.0, math.sqrt(a / LARGE_SHAPE))


def cdf_allowance(a, F):
    """The cdf's promise as an error bound at values F (floats, normal
    doubles): where F is a computed value, the bound on its distance from
    the truth, to first order."""
    F = np.asarray(F, dtype=np.float64)
    rel = cdf_rel(a)
    tail = np.where(F > 0.5, rel * (1.0 - F) + HALF_ULP_BELOW_ONE, rel * F)
    return np.minimum(CDF_ABS, tail)


def cdf_faults(x, got, true, a, true_sf=None):
    """Points off the cdf's promise; `true` holds exact values (mpf or
    float) of F, possibly below the double range, `true_sf` those of 1 - F
    (computed from `true` where not given)."""
    rel = cdf_rel(a)
    if true_sf is None:
        true_sf = [1 - mpf(t) for t in true]
    bad = []
    for xi, g, t, s in zip(x, got, true, true_sf):
        t_double = float(t)
        if not 0.0 <= g <= 1.0:
            bad.append((xi, g, t_double, "not in [0, 1]"))
            continue
        if t_double == 0.0:
            if g != 0.0:
                bad.append((xi, g, t_double, "true value rounds to 0"))
            continue
        if t > 0.5:
            allowed = min(CDF_ABS, rel * s + HALF_ULP_BELOW_ONE)
        elif t_double >= SMALLEST_NORMAL:
            allowed = min(CDF_ABS, rel * t)
        else:
            allowed = max(SUBNORMAL_STEPS * SMALLEST_SUBNORMAL, rel * t)
        err = abs(mpf(g) - t)
        if err > allowed:
            bad.append((xi, g, t_double, f"error {float(err):.3g} > {float(allowed):.3g}"))
    return bad


# Monotony: neighbouring values are separate integrals, each off in its own
# way. In the body, BODY_FROM <= F <= 1 - BODY_FROM, where the two sides of
# the mode meet, the cdf never falls by more than BODY_NOISE_ULPS ulp of its
# value (2 measured, across the modes of 50 random shapes and 20,001
# quantiles of each). In the tails the density's exponent is large, and its
# rounding (a few ulp of a number of up to 745) moves neighbouring integrals
# apart by up to some 1e-14 of F (x = 0 and x = 2.6e-240 of NIG(1e4, 2500),
# both near 2e-140, differ by 1.8e-14 of it): a drop is allowed there as far
# as both values' promises allow, 2 cdf_rel F (of 1 - F above).
BODY_NOISE_ULPS = 4
BODY_FROM = 1e-3


def cdf_drops(cdf, a):
    """Indices i of a cdf of the shape a on sorted points where cdf[i + 1]
    falls below cdf[i] by more than that noise."""
    cdf = np.asarray(cdf)
    tail = (cdf[:-1] < BODY_FROM) | (cdf[:-1] > 1.0 - BODY_FROM)
    noise = np.where(tail, 2.0 * cdf_rel(a) * np.minimum(cdf[:-1], 1.0 - cdf[:-1]), 0.0)
    noise = np.maximum(noise, BODY_NOISE_ULPS * np.spacing(cdf[:-1]))
    return np.flatnonzero(np.diff(cdf) < -noise)


# ppf: the quantile's own tail mass (P(X < x) below 1/2, P(X > x) above) is
# within TAIL_REL of t = min(q, 1 - q), relative. At the true quantile x that
# allows |ppf(q) - x| <= TAIL_REL t / f(x), and x = loc + scale y is resolved
# only to RESOLUTION_ULPS ulp of x and of scale y.
TAIL_REL = 1e-11
RESOLUTION_ULPS = 2


def quantile_allowance(a, b, loc, scale, q, x, mass_error=0.0):
    """How far ppf(q) may lie from the true quantile x of q: TAIL_REL t (and
    `mass_error` more, an error already in the tail mass that q stands for)
    over the density at x, plus the resolution of x. The density is nig's
    standard one (checked against mpmath by the pdf tests); it only sizes the
    allowance."""
    q = np.asarray(q, dtype=np.float64)
    x = np.asarray(x, dtype=np.float64)
    with np.errstate(over="ignore", divide="ignore", invalid="ignore"):
        y = (x - loc) / scale
        g = nig.NIG(a, b).pdf(np.atleast_1d(y)).reshape(y.shape)
        t = np.minimum(q, 1.0 - q)
        resolution = RESOLUTION_ULPS * (np.spacing(np.abs(x)) + scale * np.spacing(np.abs(y)))
        return scale * (TAIL_REL * t + mass_error) / g + resolution


def ppf_faults(params, q, got, x, mass_error=0.0):
    """Points where ppf(q) misses the true quantiles x by more than the promise."""
    allowed = quantile_allowance(**params, q=q, x=x, mass_error=mass_error)
    err = np.abs(np.asarray(got) - x)
    return [
        (qi, g, xi, f"error {e:.3g} > {t:.3g}")
        for qi, g, xi, e, t in zip(q, got, x, err, np.broadcast_to(allowed, err.shape))
        if not e <= t
    ]


# --- grids through the hard places of the cdf --------------------------------


def mode_and_width(a, b):
    """The mode of the standardised density g, the root of d/dy log g =
    b - 2y/s^2 - a (y/s) K0(a s)/K1(a s), s = sqrt(1 + y^2), between 0 and
    the mean (for |b| = a, where there is no mean, between 0 and
    sign(b) max(1, a): the mode lies near b/3 for large a), and the width
    1/sqrt(-(log g)'') of the peak there. Below the mode the cdf integrates
    the lower tail, from it on the upper one."""

    def slope(y):
        s = np.hypot(1.0, y)
        return b - 2 * y / s**2 - a * (y / s) * special.k0e(a * s) / special.k1e(a * s)

    mode = 0.0
    if b != 0:
        gamma = math.sqrt((a - b) * (a + b))
        end = b / gamma if gamma > 0 else math.copysign(max(1.0, a), b)
        mode = optimize.brentq(slope, min(0.0, end), max(0.0, end), xtol=1e-300, rtol=1e-15)
    h = 1e-4 * max(1.0, abs(mode))
    curvature = (slope(mode - h) - slope(mode + h)) / (2 * h)
    return mode, 1.0 / math.sqrt(curvature)


def switch_points(params):
    """The mode in x, where the cdf switches from the lower tail to the upper
    one, and loc, the centre of y = (x - loc) / scale."""
    mode = params["loc"] + params["scale"] * mode_and_width(params["a"], params["b"])[0]
    return sorted({float(params["loc"]), float(mode)})


def table_grid(case):
    """x for a set of cdf.csv: dense in the bulk, reaching y = +-3000 where
    every tail of the table is exactly 0 or 1 or on its way there; plus
    clusters across loc and the mode with steps of 1e-12 scale (the cdf rises
    by about pdf * 1e-12 per step there)."""
    params = params_of(rows_of(load_reference("cdf"), case))
    loc, scale = params["loc"], params["scale"]
    y = np.sinh(np.linspace(-np.arcsinh(3000.0), np.arcsinh(3000.0), 6001))
    clusters = [p + scale * np.linspace(-1e-10, 1e-10, 201) for p in switch_points(params)]
    return np.sort(np.concatenate([loc + scale * y, *clusters])), params


def kernel_grid(case):
    """x for a set of kernel.csv, through its mode: 6001 points uniform in
    asinh((x - mode) / width) from the smallest to the largest point of the
    table, clusters of 1e-3 and 1e-7 widths and +-100 ulp around the mode,
    and the table's points."""
    rows = rows_of(load_reference("kernel"), case)
    params = params_of(rows)
    mode, width = mode_and_width(params["a"], params["b"])
    ends = np.arcsinh((np.array([rows["x"].min(), rows["x"].max()]) - mode) / width)
    spread = mode + width * np.sinh(np.linspace(*ends, 6001))
    clusters = [mode + width * np.linspace(-r, r, 201) for r in (1e-3, 1e-7)]
    ulps = mode + np.spacing(mode if mode else 1e-300) * np.arange(-100, 101)
    x = np.unique(np.concatenate([spread, *clusters, ulps, rows["x"]]))
    return x[np.isfinite(x)], params


# Narrow and far-off peaks (loc 0, scale 1): a from 1e3 to 1e6, |b| / a up to
# 1 - 1e-7. NIG_SWEEP_POINTS (default 300) sets the points per set.
SWEEP_POINTS = int(os.environ.get("NIG_SWEEP_POINTS", "300"))
SWEEP_SETS = [
    (a, sign * r * a)
    for a in (1e3, 1e4, 1e5, 1e6)
    for r in (0.0, 0.5, 0.9, 0.99, 0.999, 0.9999, 0.99999, 0.999999, 0.9999999)
    for sign in ((1.0,) if r == 0.0 else (1.0, -1.0))
]


def sweep_id(a, b):
    return f"a={a:.0e},b={b / a:+.7g}a"


def sweep_grid(a, b, n=None):
    """x across both tails of NIG(a, b): sinh-spaced in units of sd around
    the mean b / gamma, on each side out to 40 sd plus 800 decay lengths of
    the exponential tail (rate a - b on the right, a + b on the left), where
    the cdf is 0 or 1 in double precision."""
    gamma = math.sqrt((a - b) * (a + b))
    mean, sd = b / gamma, a / gamma**1.5
    left = 40.0 + 800.0 / ((a + b) * sd)
    right = 40.0 + 800.0 / ((a - b) * sd)
    t = np.sinh(np.linspace(-math.asinh(left), math.asinh(right), n or SWEEP_POINTS))
    return np.unique(mean + sd * t)


# --- signals ------------------------------------------------------------------


class Alarm(Exception):
    """Raised by the SIGALRM handler of the signal tests."""


def raise_alarm(signum, frame):
    raise Alarm


# --- platforms ----------------------------------------------------------------


def needs_paths(*paths):
    """Skip where one of these files (Linux /proc entries) is missing."""
    missing = [p for p in paths if not os.path.exists(p)]
    return pytest.mark.skipif(bool(missing), reason=f"needs {', '.join(missing)}")


needs_sched_getaffinity = pytest.mark.skipif(
    not hasattr(os, "sched_getaffinity"), reason="needs os.sched_getaffinity"
)
