"""Helpers and case lists shared by the test modules: the mpmath reference
tables and their parameter sets, the module's error messages, the accuracy
bounds with checks that list every point off them, and skip marks for what
only some platforms have.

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
from mpmath import mpf

REFERENCE_DIR = Path(__file__).parent / "reference"
EPS = np.finfo(np.float64).eps

# --- the module's messages ----------------------------------------------------

DOMAIN_MESSAGE = "The domain of integration is not sensible; please check the bounds."
LOWER_MESSAGE = "Failed to find a suitable lower bound for PPF computation."
UPPER_MESSAGE = "Failed to find a suitable upper bound for PPF computation."
ONE_D_MESSAGE = "Input should be a 1-D NumPy array"
REPORT_LINE = re.compile(r"NIG is using: (\d+) Processors and (\d+) Threads\.\n")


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
    """One column of a table as exact numbers (mpf of the text written), per
    case in the order of the file: the table arrays hold the nearest doubles,
    which are 0 below the double range."""
    per_case = {}
    with open(REFERENCE_DIR / f"{name}.csv", encoding="utf-8") as f:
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


# --- accuracy bounds ----------------------------------------------------------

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


# cdf: absolute error everywhere; relative error in the lower tail where the
# true value is a normal double up to 1/2.
CDF_ABS = 1e-13
CDF_REL = 1e-10
SMALLEST_RELATIVE = 1e-300


def cdf_faults(x, got, true):
    """Points off the cdf's bounds; `true` holds exact values (mpf or float),
    possibly below the double range, where the cdf must be exactly 0."""
    bad = []
    for xi, g, t in zip(x, got, true):
        t_double = float(t)
        if not math.isfinite(g):
            bad.append((xi, g, t_double, "no value"))
        elif abs(g - t) > CDF_ABS:
            bad.append((xi, g, t_double, f"absolute error {float(abs(g - t)):.2g}"))
        elif SMALLEST_RELATIVE <= t <= 0.5 and abs(g / t - 1) > CDF_REL:
            bad.append((xi, g, t_double, f"relative error {float(abs(g / t - 1)):.2g}"))
        elif t_double == 0.0 and g != 0.0:
            bad.append((xi, g, t_double, "true value rounds to 0"))
    return bad


# ppf: the bisection fallback stops at a relative width of 2^-29 (1.9e-9);
# Newton stops on a step below 1e-12 or a few ulp.
PPF_REL = 4e-9
# Above q = 1/2 the cdf is 1 minus the upper-tail integral, so it moves in the
# steps of the doubles just below 1 (eps/2); a quantile there is resolved only
# to about that step divided by the density, which far out in the upper tail
# is hundreds of times PPF_REL. Allowed there: EPS_STEPS * eps / pdf(x) on top
# of PPF_REL. The largest excess over PPF_REL measured on the reference table
# and the round trips is 0.4 eps / pdf(x) (heavy99, near_normal).
EPS_STEPS = 2
# The bracket of the quantile solver reaches 10^4 scales from loc; beyond, it
# raises its documented error. Quantiles within a unit of scale of that limit
# are left out of the accuracy checks.
BRACKET_REACH = 9999.0


def ppf_tolerance(dist, scale, q, x):
    """|ppf(q) - x| allowed at the true quantile x of q: 4e-9 max(|x|, scale),
    plus the resolution of the cdf above 1/2. The density (checked against
    mpmath by the pdf tests) only sets the size of the allowance."""
    tol = PPF_REL * np.maximum(scale, np.abs(x))
    upper = q > 0.5
    tol[upper] += EPS_STEPS * EPS / dist.pdf(x[upper])
    return tol


def reach_of(rows):
    """Which quantiles of a ppf table the bracket searches can reach, and
    which lie beyond it below and above: their 100th candidates are
    loc -+ 10000 scale."""
    params = params_of(rows)
    offset = (rows["value"] - params["loc"]) / params["scale"]
    return np.abs(offset) < BRACKET_REACH, offset < -10001.0, offset > 10001.0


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
