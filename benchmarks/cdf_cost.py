#!/usr/bin/env python3
"""The cdf's cost in units of nig's own pdf, and the densities it evaluates per element.

    python benchmarks/cdf_cost.py                # the table (about a minute on one core)
    python benchmarks/cdf_cost.py --quick        # fewer rounds, to try the harness
    python benchmarks/cdf_cost.py --write-docs   # also into docs/performance.md

Runs on one thread (OMP_NUM_THREADS=1, set before nig loads OpenMP). For each
shape (loc 0, scale 1) it evaluates the cdf at the quantiles of probabilities
from 1e-300 to 1 - 1e-15, both tails geometrically and the body. Each point
is timed on its own, cdf and pdf on an array of copies of it, taking turns,
best of several rounds; the cdf ÷ pdf column is the median over the points
of the ratio of the two times per element. The benchmark-only
module _nig_bench (make bench installs it) replays every element with a
counter around the density: the median and largest count per element. Last,
single elements: the slowest element of the skewed large-a shape against the
median element of the default shape NIG(1.5, 0.5), each timed on its own.
"""

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse
import statistics
import sys

import bench_common
import docs_block
import numpy as np
from bench_common import best_times, quiet_fd1

import nig

try:
    import _nig_bench
except ImportError:
    _nig_bench = None

SKEWED_LARGE_A = (281580.01465428004, 281580.01465327543)
SKEWED_X = 88033.85892271606  # F = 0.14683120110979306
# The shared shapes, a heavy tail of tiny a, and the skewed large-a shape of the single elements.
SHAPES = [*bench_common.SHAPES, (0.01, 0.00999999), SKEWED_LARGE_A]
Q = np.unique(
    np.concatenate(
        [
            np.geomspace(1e-300, 0.05, 40),
            np.linspace(0.05, 0.95, 19),
            1.0 - np.geomspace(1e-15, 0.05, 24),
        ]
    )
)
COPIES = 200  # elements of each timed call, all the same point
# Targets (one thread): the median shape's cdf at most 100 pdfs per element, the
# worst at most 200, and no single element more than 5 default elements.
TARGET_MEDIAN, TARGET_WORST, TARGET_ELEMENT = 100.0, 200.0, 5.0


def shape_points(d):
    """The quantiles of Q that are finite: where a heavy tail's quantile leaves
    the doubles, the point is dropped."""
    x = d.ppf(Q)
    return x[np.isfinite(x)]


def measure(a, b, rounds):
    with quiet_fd1():
        d = nig.NIG(a, b)
    x = shape_points(d)
    ratios, cdf_times = [], []
    for xi in x:
        xs = np.full(COPIES, xi)
        t_cdf, t_pdf = best_times([lambda xs=xs: d.cdf(xs), lambda xs=xs: d.pdf(xs)], rounds)
        ratios.append(t_cdf / t_pdf)
        cdf_times.append(t_cdf / COPIES)
    row = {
        "shape": f"NIG({a!r}, {b!r})",
        "points": x.size,
        "ratio": statistics.median(ratios),
        "worst_ratio": max(ratios),
        "cdf_us": statistics.median(cdf_times) * 1e6,
    }
    if _nig_bench is not None:
        with quiet_fd1():
            replayed, evaluations = _nig_bench.cdf_evaluations(a, b, 0.0, 1.0, x)
        if not np.array_equal(replayed, d.cdf(x)):
            raise SystemExit(f"{row['shape']}: the replayed cdf differs from nig's")
        row["median"] = float(np.median(evaluations))
        row["max"] = int(np.max(evaluations))
    return row


def element_time(d, x, rounds):
    """The time of one element, from a call on copies of it."""
    xs = np.full(COPIES, x)
    return best_times([lambda: d.cdf(xs)], rounds)[0] / xs.size


def single_elements(rounds):
    with quiet_fd1():
        default = nig.NIG(1.5, 0.5)
        skewed = nig.NIG(*SKEWED_LARGE_A)
    points = shape_points(default)
    times = [element_time(default, x, rounds) for x in points[:: max(1, points.size // 15)]]
    median_default = statistics.median(times)
    return element_time(skewed, SKEWED_X, rounds) / median_default


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds")
    ap.add_argument("--write-docs", action="store_true", help="write the table into docs/performance.md")
    args = ap.parse_args()
    if args.write_docs and args.quick:
        sys.exit("--write-docs takes the full run, not --quick")
    rounds = 2 if args.quick else 5
    rows = [measure(a, b, rounds) for a, b in SHAPES]
    element = single_elements(rounds)

    header = ["shape", "points", "cdf µs/element, median", "cdf ÷ pdf, median", "largest"]
    if _nig_bench is not None:
        header += ["densities/element, median", "largest"]
    table_rows = []
    for r in rows:
        cells = [
            r["shape"],
            str(r["points"]),
            f"{r['cdf_us']:.2f}",
            f"{r['ratio']:.0f}",
            f"{r['worst_ratio']:.0f}",
        ]
        if _nig_bench is not None:
            cells += [f"{r['median']:.0f}", str(r["max"])]
        table_rows.append(cells)
    ratios = [r["ratio"] for r in rows]
    median, worst = statistics.median(ratios), max(ratios)  # over the shapes' medians
    met = median <= TARGET_MEDIAN and worst <= TARGET_WORST and element <= TARGET_ELEMENT
    summary = (
        f"cdf ÷ pdf per element (each shape's median point): median over the shapes {median:.0f}, "
        f"worst {worst:.0f} "
        f"(targets {TARGET_MEDIAN:.0f} and {TARGET_WORST:.0f}); "
        f"NIG{SKEWED_LARGE_A}.cdf([{SKEWED_X!r}]) takes {element:.1f} median elements of "
        f"NIG(1.5, 0.5) (target {TARGET_ELEMENT:.0f}): {'all met' if met else 'NOT all met'}. "
        f"One thread; {Q.size} probabilities from 1e-300 to 1 - 1e-15, where finite."
    )
    table = docs_block.table(header, table_rows, "lrrrrrr"[: len(header)])
    print(table + "\n\n" + summary)
    if args.write_docs:
        docs_block.write("performance.md", "bench:cdf-cost", docs_block.block("make bench", [table, summary]))


if __name__ == "__main__":
    main()
