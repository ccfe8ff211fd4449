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
import contextlib
import math
import os
import sys
import warnings
from pathlib import Path

import numpy as np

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


@contextlib.contextmanager
def quiet_fd1():
    """nig writes its report line to file descriptor 1 at every construction;
    keep it out of the table."""
    sys.stdout.flush()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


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


def main():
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
    folder = args.reference_dir
    for m in args.methods:
        if m not in METHODS:
            ap.error(f"unknown method {m!r}")
    methods = [m for m in METHODS if m in args.methods] or list(METHODS)

    missing = [m for m in methods if not (folder / f"{m}.csv").exists()]
    if missing:
        sys.exit(f"reference tables missing: {', '.join(missing)} (run tests/reference/generate.py)")

    from importlib.metadata import version

    import scipy

    try:
        shown = folder.resolve().relative_to(Path.cwd())
    except ValueError:
        shown = folder
    versions = f"nig {version('nig')}, SciPy {scipy.__version__} (scipy.stats.norminvgauss)"
    precision = [f"{m}.csv: {header_lines(folder, m)[1]}" for m in methods]
    print(f"{versions}, against the mpmath reference tables in {shown}")
    for text in precision:
        print(f"  {text}")
    print()

    header = (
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
    rows = []
    nig_failures = collections.defaultdict(collections.Counter)
    scipy_failures = collections.defaultdict(collections.Counter)
    for method in methods:
        table = load_reference(folder, method)
        cases = list(dict.fromkeys(table["case"].tolist()))
        for case in cases:
            sel = table[table["case"] == case]
            first = sel[0]
            params = (float(first["a"]), float(first["b"]), float(first["loc"]), float(first["scale"]))
            x = np.asarray(sel["x"], float)
            mine = nig_values(params, method, x, nig_failures[method, case])
            peer = scipy_values(params, method, x, scipy_failures[method, case])
            for label, mask, ref in regions(method, sel):
                if not np.any(mask):
                    continue
                ref = np.asarray(ref, float)[mask]
                unit = params[3] if method in ("ppf", "map") else 0.0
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

    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]

    def line(cells):
        return "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()

    print(line(header))
    print(line(["-" * w for w in widths]))
    previous = None
    for r in rows:
        method = r[0].split(" ")[0]
        if previous is not None and method != previous:
            print()
        previous = method
        print(line(r))
    failed = [
        f"{who} failed {count}x on {method} {case}: {text}"
        for who, failures in (("nig", nig_failures), ("SciPy", scipy_failures))
        for (method, case), counts in failures.items()
        for text, count in counts.most_common()
    ]
    notes = [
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
    print()
    for text in failed:
        print(text)
    print()
    for text in notes:
        print(text)

    if args.write_docs:
        if args.methods or args.reference_dir != REFERENCE_DIR:
            sys.exit("--write-docs takes every method against tests/reference")
        import docs_block

        docs_block.write(
            "accuracy.md",
            "accuracy:table",
            "\n\n".join(
                [
                    docs_block.stamp("make accuracy", versions),
                    "References: " + "; ".join(precision) + ".",
                    docs_block.table(header, rows, "llrlrrrrrr"),
                    "\n".join(f"- {text}" for text in failed) or "No point failed.",
                    "\n".join(f"- {text}" for text in notes),
                ]
            ),
        )


if __name__ == "__main__":
    main()
