#!/usr/bin/env python3
"""Errors of nig and of scipy.stats.norminvgauss against the mpmath reference tables.

    python benchmarks/accuracy.py           # every table and parameter set
    python benchmarks/accuracy.py pdf map   # only the methods named

The references are tests/reference/{pdf,cdf,ppf,map}.csv, written by
tests/reference/generate.py in mpmath; their precision is printed from the
files' own header. For each method and parameter set the table shows the
largest relative and absolute error of nig and of SciPy on the same points.
SciPy is called one point at a time with its warnings turned into errors: a
point where it warns, raises or returns NaN or an infinity that the reference
does not have counts as failed in its column and is left out of its errors.
"""

import argparse
import collections
import math
import sys
import warnings
from pathlib import Path

import docs_block
import numpy as np
from bench_common import quiet_fd1

REFERENCE_DIR = Path(__file__).resolve().parents[1] / "tests" / "reference"
METHODS = ("pdf", "cdf", "ppf", "map")
TINY = np.finfo(np.float64).tiny  # relative errors only where the reference is a normal double


def load_reference(folder, name):
    """The reference table `name`, read the way the tests read it."""
    return np.genfromtxt(
        folder / f"{name}.csv",
        delimiter=",",
        names=True,
        dtype=None,
        encoding="utf-8",
        comments="#",
    )


def header_lines(folder, name):
    with open(folder / f"{name}.csv", encoding="utf-8") as f:
        return [line[1:].strip() for line in f if line.startswith("#")]


def failure_text(exc):
    return f"{type(exc).__name__}: {str(exc).splitlines()[0] if str(exc) else ''}".strip()


def nig_values(params, method, x, failures):
    """nig on the whole array; if the call raises, element by element, so that
    only the elements that raise are counted as failed (NaN here, and their
    messages counted in `failures`)."""
    import nig

    with quiet_fd1():
        dist = nig.NIG(*params)
    fn = getattr(dist, "nig_values_from_normal_values" if method == "map" else method)
    try:
        return fn(x)
    except Exception:  # noqa: BLE001 - any failure is a failed point, reported in the table
        out = np.empty_like(x)
        for i, v in enumerate(x):
            try:
                out[i] = fn(np.array([v]))[0]
            except Exception as exc:  # noqa: BLE001
                out[i] = np.nan
                failures[failure_text(exc)] += 1
        return out


def scipy_values(params, method, x, failures):
    """SciPy point by point; NaN where it warns or raises."""
    from scipy import stats

    a, b, loc, scale = params
    dist = stats.norminvgauss(a, b, loc=loc, scale=scale)
    fn = {
        "pdf": dist.pdf,
        "cdf": dist.cdf,
        "ppf": dist.ppf,
        "map": lambda z: dist.ppf(stats.norm.cdf(z)),
    }[method]
    out = np.empty_like(x)
    for i, v in enumerate(x):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                out[i] = float(fn(v))
        except Exception as exc:  # noqa: BLE001 - SciPy's warnings and errors are failed points
            out[i] = np.nan
            failures[failure_text(exc)[:90]] += 1
        else:
            if np.isnan(out[i]):
                failures["returned NaN"] += 1
    return out


def errors(got, ref, unit=0.0):
    """(max relative error, max absolute error, failed points). A point fails
    if the value is NaN, or infinite where the reference is not (or the other
    way round, or with the other sign). The relative error is taken against
    max(|reference|, unit): quantiles pass through 0 where a relative error
    says nothing, so they are measured there in units of the scale."""
    got = np.asarray(got, float)
    ref = np.asarray(ref, float)
    same_inf = np.isinf(got) & np.isinf(ref) & (np.sign(got) == np.sign(ref))
    failed = np.isnan(got) | ((np.isinf(got) | np.isinf(ref)) & ~same_inf)
    usable = ~failed & ~same_inf
    diff = np.abs(got[usable] - ref[usable])
    scale = np.maximum(np.abs(ref[usable]), unit)
    normal = scale >= TINY
    rel = float(np.max(diff[normal] / scale[normal])) if np.any(normal) else math.nan
    absolute = float(np.max(diff)) if diff.size else math.nan
    return rel, absolute, int(np.count_nonzero(failed))


def regions(method, table):
    """(label, row mask, reference column) per row group of the report."""
    everything = np.ones(len(table), bool)
    if method == "cdf":
        lower = table["cdf"] <= 0.5
        return [("cdf <= 1/2", lower, table["cdf"]), ("cdf > 1/2", ~lower, table["cdf"])]
    if method == "map":
        # The spline covers [-5, 5] and is held flat outside: beyond, its
        # error is the distance to the end quantile, by design.
        inside = np.abs(np.asarray(table["x"], float)) <= 5.0
        return [("|z| <= 5", inside, table["value"]), ("|z| > 5, held flat", ~inside, table["value"])]
    return [("", everything, table["value"])]


def covers(method, x, ref):
    if method == "pdf":
        positive = ref[ref > 0]
        return f"x {x.min():.3g}..{x.max():.3g}, pdf >= {positive.min():.1e}"
    if method == "cdf":
        return f"cdf {ref.min():.1e}..{ref.max():.17g}"
    if method == "ppf":
        return f"q {x.min():.0e}..1-{1 - x.max():.0e}"
    return f"z {x.min():g}..{x.max():g}"


def fmt(v):
    return "-" if math.isnan(v) else f"{v:.1e}"


HEADER = (
    "method",
    "set",
    "points",
    "covers",
    "nig rel",
    "nig abs",
    "fail",
    "SciPy rel",
    "SciPy abs",
    "fail",
)
NOTES = [
    "rel: largest |value - reference| / |reference| over the points whose reference is a "
    "normal double (>= 2.2e-308); for ppf and map / max(|reference|, scale). "
    "abs: largest |value - reference| over all points. "
    "fail: points with NaN, an error or a warning, or an infinity the reference does not "
    "have (left out of rel and abs); what failed is listed under the table.",
    "pdf: bulk and both tails down to subnormal densities; cdf: lower tail down to 1e-300 "
    "(rows cdf <= 1/2) and the upper half up to 1 (cdf > 1/2, where double precision "
    "holds 1 - cdf only to about 1e-16 absolute); ppf: q from 1e-300 to 1 - 1e-10; "
    "map: nig_values_from_normal_values(z) against F^-1(Phi(z)) (a cubic spline through "
    "exact quantiles on [-5, 5], flat outside), SciPy as ppf(norm.cdf(z)). "
    "q near 1 is ill-conditioned in double: one ulp of q moves the quantile by "
    "1.1e-16 / pdf(x).",
    "Sets: skew_* and negskew_* have large a and b/a about +-0.8, so that the bulk lies 5 to "
    "11 sd from loc; farpeak_* and narrow_* (a = 1e5 to 1e6, loc 0, scale 1) have narrow "
    "peaks or peaks far from loc, and cdf points whose true value is below the smallest "
    "double (0.0e+00 in covers; the value must then be 0); loc1e15 and scale1e307 have "
    "quantiles only (for loc1e15, where |loc| dwarfs scale, the abs column is the error in "
    "units of scale = 1; for scale1e307 the quantiles beyond the largest double are not in "
    "the table).",
]


def case_rows(method, case, sel, failures):
    """The rows of one parameter set of one method: nig and SciPy on the same points,
    one row per region; failures[who] counts the messages of the failed points."""
    first = sel[0]
    params = (float(first["a"]), float(first["b"]), float(first["loc"]), float(first["scale"]))
    x = np.asarray(sel["x"], float)
    mine = nig_values(params, method, x, failures["nig"][method, case])
    peer = scipy_values(params, method, x, failures["SciPy"][method, case])
    unit = params[3] if method in ("ppf", "map") else 0.0
    rows = []
    for label, mask, ref in regions(method, sel):
        if not np.any(mask):
            continue
        ref = np.asarray(ref, float)[mask]
        n_rel, n_abs, n_fail = errors(mine[mask], ref, unit)
        s_rel, s_abs, s_fail = errors(peer[mask], ref, unit)
        rows.append(
            (
                method + (f" ({label})" if label else ""),
                case,
                str(int(np.count_nonzero(mask))),
                covers(method, x[mask], ref),
                fmt(n_rel),
                fmt(n_abs),
                str(n_fail),
                fmt(s_rel),
                fmt(s_abs),
                str(s_fail),
            )
        )
    return rows


def measure(folder, methods):
    """The table's rows, and the failed points' messages per peer, method and set."""
    rows = []
    failures = {who: collections.defaultdict(collections.Counter) for who in ("nig", "SciPy")}
    for method in methods:
        table = load_reference(folder, method)
        for case in dict.fromkeys(table["case"].tolist()):
            rows += case_rows(method, case, table[table["case"] == case], failures)
    return rows, failures


def render(precision, rows, failures):
    """The block's parts after its stamp, as printed and as written into docs/accuracy.md."""
    failed = [
        f"{who} failed {count}x on {method} {case}: {text}"
        for who, by_case in failures.items()
        for (method, case), counts in by_case.items()
        for text, count in counts.most_common()
    ]
    return [
        "References: " + "; ".join(precision) + ".",
        docs_block.table(HEADER, rows, "llrlrrrrrr"),
        "\n".join(f"- {text}" for text in failed) or "No point failed.",
        "\n".join(f"- {text}" for text in NOTES),
    ]


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("methods", nargs="*", metavar="method", help="any of pdf, cdf, ppf, map (default: all)")
    ap.add_argument(
        "--reference-dir",
        type=Path,
        default=REFERENCE_DIR,
        help="folder of the reference tables (default: tests/reference)",
    )
    ap.add_argument(
        "--write-docs",
        action="store_true",
        help="also write the table into docs/accuracy.md (what make accuracy does)",
    )
    args = ap.parse_args()
    for m in args.methods:
        if m not in METHODS:
            ap.error(f"unknown method {m!r}")
    if args.write_docs and (args.methods or args.reference_dir != REFERENCE_DIR):
        sys.exit("--write-docs takes every method against tests/reference")
    return args


def main():
    args = parse_args()
    folder = args.reference_dir
    methods = [m for m in METHODS if m in args.methods] or list(METHODS)
    missing = [m for m in methods if not (folder / f"{m}.csv").exists()]
    if missing:
        sys.exit(f"reference tables missing: {', '.join(missing)} (run tests/reference/generate.py)")

    from importlib.metadata import version

    import scipy

    versions = f"nig {version('nig')}, SciPy {scipy.__version__} (scipy.stats.norminvgauss)"
    precision = [f"{m}.csv: {header_lines(folder, m)[1]}" for m in methods]
    shown = (
        folder.resolve().relative_to(Path.cwd()) if folder.resolve().is_relative_to(Path.cwd()) else folder
    )
    print(f"{versions}, against the mpmath reference tables in {shown}\n")
    rows, failures = measure(folder, methods)
    parts = render(precision, rows, failures)
    print("\n\n".join(parts))
    if args.write_docs:
        docs_block.write("accuracy.md", "accuracy:table", docs_block.block("make accuracy", parts, versions))


if __name__ == "__main__":
    main()
