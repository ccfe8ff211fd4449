"""cdf and ppf where the mass lies far from x = loc, in narrow peaks, or at
extreme loc and scale.

Three kinds of checks:
  * the reference tables (mpmath, 60 digits) on the parameter sets that hold
    such shapes: large a with strong skew, peaks far from y = 0, narrow peaks,
    huge |loc| / scale and a scale near the top of the double range;
  * random parameter sets, with the truth computed here in mpmath;
  * a sweep over narrow and far-off peaks (a from 1e3 to 1e6, |b| / a up to
    1 - 1e-7) that needs no truth: no exception, a monotone cdf, and ppf
    inverting cdf.

The promises checked: cdf has relative error <= 1e-10 where the true value
lies in [1e-300, 1/2] and absolute error <= 1e-13 everywhere, and is exactly
0 where the true value rounds to 0; ppf(q) is within 4e-9 max(|x|, scale) of
the true quantile x for q <= 1/2 on the reference sets (4e-9 max(|x|,
|x - loc|, scale) on the random ones), with 2 eps / pdf(x) more above 1/2,
where the cdf moves in the steps of the doubles just below 1.

NIG_RANDOM_SETS (default 24) and NIG_RANDOM_SEED set the random sets;
NIG_SWEEP_POINTS (default 300) the points per set of the sweep. For example
    NIG_RANDOM_SETS=300 NIG_SWEEP_POINTS=3000 pytest tests/test_extreme_shapes.py
runs for some minutes.
"""

import importlib.util
import math
import os
from pathlib import Path

import numpy as np
import pytest
from mpmath import mp, mpf

import nig

REFERENCE_DIR = Path(__file__).parent / "reference"

CDF_ABS = 1e-13
CDF_REL = 1e-10
SMALLEST_RELATIVE = 1e-300
PPF_REL = 4e-9
EPS = np.finfo(np.float64).eps
# The bracket of the quantile solver reaches 10^4 scales from loc; beyond,
# it raises its documented error.
BRACKET_REACH = 9999.0

# Large a, strong skew of either sign: the bulk lies 5 to 11 sd from loc.
SKEW_CASES = ["skew_a125", "skew_a88", "skew_a186", "skew_a60", "negskew_a150", "negskew_a300"]
# Narrow peaks and peaks far from y = 0 (loc 0, scale 1).
PEAK_CASES = [
    "farpeak_1e5_99980",
    "farpeak_1e6_m999999",
    "farpeak_1e5_m99990",
    "narrow_1e5_0",
    "narrow_3e5_m15e4",
    "narrow_3e5_15e4",
    "narrow_3e5_24e4",
    "narrow_1e6_9e5",
]
CDF_CASES = SKEW_CASES + PEAK_CASES
PPF_CASES = CDF_CASES + ["loc1e15", "scale1e307"]


def params_of(rows):
    first = rows[0]
    return dict(a=float(first["a"]), b=float(first["b"]), loc=float(first["loc"]),
                scale=float(first["scale"]))


def rows_of(table, case):
    rows = table[table["case"] == case]
    assert rows.size > 0, f"no reference rows for {case}"
    return rows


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


def cdf_faults(x, got, true):
    """Points off the cdf's promises; `true` holds exact values (mpf or
    float), possibly below the double range."""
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


def describe(bad, errors=None, arg="x"):
    lines = [f"{arg}={float(x)!r}: got {float(g)!r}, true {float(t)!r} ({why})"
             for x, g, t, why in bad[:8]]
    lines += [f"{arg}={x!r} raised {text}" for x, text in list((errors or {}).items())[:8]]
    return "\n".join(lines)


@pytest.fixture(scope="module")
def cdf_table(reference):
    return reference("cdf")


@pytest.fixture(scope="module")
def ppf_table(reference):
    return reference("ppf")


@pytest.fixture(scope="module")
def exact_cdf_text():
    """The cdf column as written (exact text), per case: values below the
    double range parse to 0 in the table arrays."""
    text = {}
    with open(REFERENCE_DIR / "cdf.csv", encoding="utf-8") as f:
        next(f)
        for line in f:
            if not line.startswith("#"):
                case, *_, x, cdf, _sf = line.rstrip("\n").split(",")
                text.setdefault(case, {})[float(x)] = cdf
    return text


# --- the reference tables ---------------------------------------------------


@pytest.mark.parametrize("case", CDF_CASES)
def test_cdf_matches_reference(cdf_table, exact_cdf_text, case):
    rows = rows_of(cdf_table, case)
    x = np.asarray(rows["x"], float)
    true = [mpf(exact_cdf_text[case][float(v)]) for v in x]
    # The table reaches 1e-300 on the small side and the bulk.
    assert min(true) < SMALLEST_RELATIVE and sum(SMALLEST_RELATIVE <= t <= 0.5 for t in true) >= 20
    got, errors = evaluate(nig.NIG(**params_of(rows)).cdf, x)
    bad = cdf_faults(x, got, true)
    assert not bad and not errors, describe(bad, errors)


@pytest.mark.parametrize("case", PPF_CASES)
def test_ppf_matches_reference(ppf_table, case):
    rows = rows_of(ppf_table, case)
    params = params_of(rows)
    q, ref = np.asarray(rows["x"], float), np.asarray(rows["value"], float)
    # Quantiles beyond the bracket's reach are the solver's documented limit.
    reachable = np.abs(ref - params["loc"]) < BRACKET_REACH * params["scale"]
    q, ref = q[reachable], ref[reachable]
    assert q.min() <= 1e-12 and q.max() >= 0.999
    dist = nig.NIG(**params)
    got, errors = evaluate(dist.ppf, q)
    tol = PPF_REL * np.maximum(np.abs(ref), params["scale"])
    upper = q > 0.5
    tol[upper] += 2 * EPS / dist.pdf(ref[upper])
    err = np.abs(got - ref)
    bad = [(qi, g, r, f"error {e:.3g} > {t:.3g}") for qi, g, r, e, t in zip(q, got, ref, err, tol)
           if not e <= t]
    assert not bad and not errors, describe(bad, errors, "q")


def test_quantiles_with_huge_loc_are_resolved_in_units_of_scale(ppf_table):
    """With loc = 1e15 one ulp of x is 0.125 while the spread is of order 1;
    the x-relative bound 4e-9 |x| allows 4e6 there, so the error is measured
    in units of scale instead, plus the rounding of loc + scale y."""
    rows = rows_of(ppf_table, "loc1e15")
    params = params_of(rows)
    q, ref = np.asarray(rows["x"], float), np.asarray(rows["value"], float)
    got, errors = evaluate(nig.NIG(**params).ppf, q)
    tol = PPF_REL * np.maximum(np.abs(ref - params["loc"]), params["scale"]) + 2 * np.spacing(ref)
    err = np.abs(got - ref)
    bad = [(qi, g - params["loc"], r - params["loc"], f"error {e:.3g} > {t:.3g}")
           for qi, g, r, e, t in zip(q, got, ref, err, tol) if not e <= t]
    assert not bad and not errors, describe(bad, errors, "q")


def test_quantiles_when_loc_plus_100_scale_rounds_to_loc(ppf_table):
    # ulp(1e19) = 2048: every quantile of the default shape rounds to a
    # neighbour of 1e19, and the bracket cannot be widened in x.
    rows = rows_of(ppf_table, "default")
    keep = (rows["x"] >= 1e-12) & (rows["x"] <= 1.0 - 1e-10)
    q, ref = np.asarray(rows["x"][keep], float), np.asarray(rows["value"][keep], float)
    got, errors = evaluate(nig.NIG(1.5, 0.5, 1e19, 1.0).ppf, q)
    expected = 1e19 + ref
    bad = [(qi, g, e, "not within 2 ulp") for qi, g, e in zip(q, got, expected)
           if not abs(g - e) <= 2 * np.spacing(1e19)]
    assert not bad and not errors, describe(bad, errors, "q")


# --- random parameter sets against mpmath -------------------------------------

RANDOM_SETS = int(os.environ.get("NIG_RANDOM_SETS", "24"))
RANDOM_SEED = int(os.environ.get("NIG_RANDOM_SEED", "20240613"))
TRUTH_DPS = 20
# Points where the density has fallen this many nats below its peak, on both
# sides of the mode: from the bulk to tails of about 1e-300.
DENSITY_DROPS = (1.0, 6.0, 30.0, 120.0, 350.0, 650.0)


def load_generator():
    """tests/reference/generate.py as a module (it sets mp.dps on import,
    which is restored here)."""
    path = REFERENCE_DIR / "generate.py"
    module_location = importlib.util.spec_from_file_location("nig_reference_generate", path)
    module = importlib.util.module_from_spec(module_location)
    saved = mp.dps
    try:
        module_location.loader.exec_module(module)
    finally:
        mp.dps = saved
    return module


@pytest.fixture(scope="module")
def generator():
    return load_generator()


def random_sets(n, seed):
    """a log-uniform in [0.05, 300], b/a uniform in (-0.98, 0.98), scale
    log-uniform in [1e-3, 1e3], loc 0 or of either sign log-uniform in
    [1e-3, 1e4]."""
    rng = np.random.default_rng(seed)
    sets = []
    for _ in range(n):
        a = 10.0 ** rng.uniform(math.log10(0.05), math.log10(300.0))
        b = a * rng.uniform(-0.98, 0.98)
        scale = 10.0 ** rng.uniform(-3.0, 3.0)
        loc = 0.0 if rng.uniform() < 0.2 else rng.choice([-1.0, 1.0]) * 10.0 ** rng.uniform(-3.0, 4.0)
        sets.append(pytest.param(a, b, float(loc), scale,
                                 id=f"a={a:.3g},b={b:.3g},loc={loc:.3g},scale={scale:.3g}"))
    return sets


def truth_at_density_levels(gen, a, b, loc, scale):
    """(x, true cdf, true pdf) at the mode and where the density has fallen by
    DENSITY_DROPS on either side. The small tail is integrated on its own side
    (tail_from), the cdf right of the mode is 1 - the upper tail."""
    std = gen.Std(a, b)
    y_mode, peak = gen.mode_of(std)
    sd = float(std.sd)
    ys = [y_mode] + [gen.find_level(std, peak - drop, y_mode, side, sd)
                     for drop in DENSITY_DROPS for side in (-1, 1)]
    points = []
    for x in sorted({loc + scale * y for y in ys}):
        if not math.isfinite(x):
            continue
        y = (mpf(x) - mpf(loc)) / mpf(scale)
        side = -1 if y <= y_mode else 1
        tail, err = gen.tail_from(std, y, side)
        assert err < 1e-18, f"mpmath quadrature at y={y}: relative error {err}"
        points.append((x, tail if side < 0 else 1 - tail, std.g(y) / mpf(scale)))
    return points


@pytest.mark.parametrize("a, b, loc, scale", random_sets(RANDOM_SETS, RANDOM_SEED))
@pytest.mark.slow
def test_random_sets_against_mpmath(generator, a, b, loc, scale):
    with mp.workdps(TRUTH_DPS):
        points = truth_at_density_levels(generator, a, b, loc, scale)
    x = np.array([p[0] for p in points])
    true_cdf = [p[1] for p in points]
    dist = nig.NIG(a, b, loc, scale)

    got, errors = evaluate(dist.cdf, x)
    bad = cdf_faults(x, got, true_cdf)

    # The quantile of q = the true cdf rounded to a double is x, moved by the
    # rounding of q: |q - F(x)| / pdf(x). Far in a tail the solver bisects in
    # y = (x - loc) / scale to a relative 2^-29, which with |loc| above |x|
    # and scale is more than 4e-9 max(|x|, scale): its bound here is
    # 4e-9 max(|x|, |x - loc|, scale).
    q = np.array([float(c) for c in true_cdf])
    keep = ((q >= SMALLEST_RELATIVE) & (q <= 1.0 - 1e-10)
            & (np.abs(x - loc) < BRACKET_REACH * scale))
    got_q, q_errors = evaluate(dist.ppf, q[keep])
    for (xi, c, pdf), qi, g in zip([p for p, k in zip(points, keep) if k], q[keep], got_q):
        tol = PPF_REL * max(abs(xi), abs(xi - loc), scale) + float(abs(qi - c) / pdf)
        if qi > 0.5:
            tol += float(2 * EPS / pdf)
        if not abs(g - xi) <= tol:
            bad.append((xi, g, xi, f"ppf({float(qi)!r}) off by {abs(g - xi):.3g} > {tol:.3g}"))
    errors.update({f"ppf({k})": v for k, v in q_errors.items()})
    assert not bad and not errors, describe(bad, errors)


# --- narrow and far-off peaks: shape of the cdf, round trip -------------------

SWEEP_POINTS = int(os.environ.get("NIG_SWEEP_POINTS", "300"))
SWEEP_SHAPES = [1e3, 1e4, 1e5, 1e6]
SWEEP_RATIOS = [0.0, 0.5, 0.9, 0.99, 0.999, 0.9999, 0.99999, 0.999999, 0.9999999]
SWEEP_SETS = [
    pytest.param(a, sign * r * a, id=f"a={a:.0e},b={sign * r:+.7g}a")
    for a in SWEEP_SHAPES
    for r in SWEEP_RATIOS
    for sign in ((1.0,) if r == 0.0 else (1.0, -1.0))
]


def sweep_grid(a, b, n):
    """x across both tails of the standardised distribution: sinh-spaced in
    units of sd around the mean b / gamma, on each side out to 40 sd plus
    800 decay lengths of the exponential tail (rate a - b on the right,
    a + b on the left), where the cdf is 0 or 1 in double precision."""
    gamma = math.sqrt((a - b) * (a + b))
    mean, sd = b / gamma, a / gamma**1.5
    left = 40.0 + 800.0 / ((a + b) * sd)
    right = 40.0 + 800.0 / ((a - b) * sd)
    t = np.sinh(np.linspace(-math.asinh(left), math.asinh(right), n))
    return np.unique(mean + sd * t)


@pytest.mark.parametrize("a, b", SWEEP_SETS)
def test_narrow_and_far_peaks(a, b):
    x = sweep_grid(a, b, SWEEP_POINTS)
    dist = nig.NIG(a, b)
    c, errors = evaluate(dist.cdf, x)
    assert not errors, describe([], errors)
    assert np.all((c >= 0.0) & (c <= 1.0))

    # Monotone within 2 ulp near 1 and 1e-10 relative to either tail.
    slack = np.maximum(2 * np.spacing(c[:-1]), CDF_REL * np.minimum(c[:-1], 1.0 - c[:-1]))
    drops = np.flatnonzero(c[1:] < c[:-1] - slack)
    assert drops.size == 0, "decreasing: " + "; ".join(
        f"cdf({float(x[i])!r}) = {float(c[i])!r} > cdf({float(x[i + 1])!r}) = {float(c[i + 1])!r}"
        for i in drops[:5])

    # ppf(cdf(x)) = x up to the solver's bound and the cdf's own error
    # (1e-12 of the smaller tail and the rounding of q) divided by the density;
    # on every third point whose quantile is inside the bracket's reach.
    keep = (c >= SMALLEST_RELATIVE) & (c <= 1.0 - 1e-12) & (np.abs(x) < BRACKET_REACH)
    keep &= np.arange(x.size) % 3 == 0
    x, c = x[keep], c[keep]
    back, errors = evaluate(dist.ppf, c)
    assert not errors, describe([], errors, "q")
    dF = 1e-12 * np.minimum(c, 1.0 - c) + np.spacing(c)
    with np.errstate(divide="ignore"):
        tol = PPF_REL * np.maximum(np.abs(x), 1.0) + 2 * dF / dist.pdf(x)
    bad = np.flatnonzero(~(np.abs(back - x) <= tol))
    assert bad.size == 0, "; ".join(
        f"ppf(cdf({float(x[i])!r}) = {float(c[i])!r}) = {float(back[i])!r}, allowed {tol[i]:.3g}"
        for i in bad[:5])
