#!/usr/bin/env python3
"""The quantile's cost in units of nig's own cdf: ppf per element and the map's table per node.

    python benchmarks/ppf_cost.py                # the table (about a minute on one core)
    python benchmarks/ppf_cost.py --quick        # fewer rounds, to try the harness
    python benchmarks/ppf_cost.py --write-docs   # also into docs/performance.md

Runs on one thread (OMP_NUM_THREADS=1, set before nig loads OpenMP). For each
shape (loc 0, scale 1) it times ppf on probabilities from 1e-12 to 1 - 1e-10
and cdf on the quantiles it returned, the same points; the ratio of the two
times per element is the ppf row. The table row times the map's first call
on a fresh object (which builds the table) less a later call, per node, over
the cdf per element at the nodes' quantiles (1000 nodes, to time it well; the
runs of nodes and so the work per node are those of the default 200). Every time is the best of a few
runs. Where the benchmark-only module _nig_bench is installed (make bench
installs it) the rows also give the work per element: tail integrals from an
infinite end, short integrals (quadrature + five- or ten-point rule), Newton
steps and density evaluations, against the cdf's densities on the same points,
and the bracketed solver that nig used before as a last column.
"""

import os

os.environ["OMP_NUM_THREADS"] = "1"

import argparse
import math
import statistics
import sys
import time

import docs_block
import numpy as np
from bench_common import SHAPES, best_times, quiet_fd1

import nig

try:
    import _nig_bench
except ImportError:
    _nig_bench = None

# Probabilities: both tails geometrically, and the body.
Q = np.unique(
    np.concatenate(
        [
            np.geomspace(1e-12, 0.05, 24),
            np.linspace(0.05, 0.95, 19),
            1.0 - np.geomspace(1e-10, 0.05, 24),
        ]
    )
)
REPEAT_Q = 8  # each timed ppf and cdf call runs over the probabilities this many times
TABLE_NODES = 1000  # the default table has 200; more nodes make its build long enough to time


def quiet_nig(*args, **kwargs):
    with quiet_fd1():
        return nig.NIG(*args, **kwargs)


def measure(a, b, rounds):
    d = quiet_nig(a, b)
    q = np.tile(Q, REPEAT_Q)
    x = d.ppf(q)
    ppf_time, cdf_time = (t / q.size for t in best_times([lambda: d.ppf(q), lambda: d.cdf(x)], rounds))

    # The table: a fresh object's first call builds it, a later call is the element work alone;
    # against the cdf at the nodes' quantiles.
    nodes = np.arange(TABLE_NODES) * (10.0 / (TABLE_NODES - 1)) - 5.0
    node_quantiles = d.ppf(np.array([0.5 * math.erfc(-z / 1.4142135623730951) for z in nodes]))
    z = np.zeros(1)

    firsts, laters = [], []

    def build():
        fresh = quiet_nig(a, b, spline_points=TABLE_NODES)
        t0 = time.perf_counter()
        fresh.nig_values_from_normal_values(z)
        t1 = time.perf_counter()
        fresh.nig_values_from_normal_values(z)
        t2 = time.perf_counter()
        firsts.append(t1 - t0)
        laters.append(t2 - t1)

    node_cdf_time = best_times([build, lambda: d.cdf(node_quantiles)], rounds)[1] / TABLE_NODES
    build_time = min(firsts) - min(laters)
    row = {
        "shape": f"NIG({a:g}, {b:g})",
        "ppf": ppf_time / cdf_time,
        "table": build_time / TABLE_NODES / node_cdf_time,
        "cdf_us": cdf_time * 1e6,
    }
    if _nig_bench is not None:
        with quiet_fd1():
            work = _nig_bench.quantile_work(a, b, Q)
            cdf_densities = _nig_bench.cdf_evaluations(a, b, 0.0, 1.0, x)[1]
            old = _nig_bench.quantile_work(a, b, Q, bracketed=True)
            table = _nig_bench.table_work(a, b, TABLE_NODES)
        row.update(
            {
                "tails": work["tail_integrals"].mean(),
                "shorts": (work["short_integrals"] + work["rule_integrals"]).mean(),
                "steps": work["newton_steps"].mean(),
                "densities": work["densities"].mean(),
                "cdf_densities": cdf_densities.mean(),
                "table_densities": table["densities"] / TABLE_NODES,
                "old_tails": old["tail_integrals"].mean(),
                "old_densities": old["densities"].mean(),
                "old_failed": int(np.isnan(old["y"]).sum()),
            }
        )
    return row


def table_row(r):
    """The cells of one shape; the counts where _nig_bench gave them."""
    cells = [r["shape"], f"{r['cdf_us']:.1f}", f"{r['ppf']:.2f}", f"{r['table']:.2f}"]
    if "tails" in r:
        cells += [
            f"{r['tails']:.2f}",
            f"{r['shorts']:.2f}",
            f"{r['steps']:.2f}",
            f"{r['densities']:.0f} ({r['cdf_densities']:.0f})",
            f"{r['table_densities']:.0f}",
            f"{r['old_tails']:.1f}, {r['old_densities']:.0f}"
            + (f" ({r['old_failed']} raised)" if r["old_failed"] else ""),
        ]
    return cells


def render(rows):
    """The table and its summary line, as printed and as written into the page."""
    header = ["shape", "cdf µs/element", "ppf ÷ cdf", "table ÷ cdf per node"]
    if "tails" in rows[0]:
        header += [
            "tail integrals",
            "short integrals",
            "Newton steps",
            "densities (cdf)",
            "table densities/node",
            "before: cdf calls, densities",
        ]
    ppf = [r["ppf"] for r in rows]
    table = [r["table"] for r in rows]
    summary = (
        f"ppf ÷ cdf: median {statistics.median(ppf):.2f}, worst {max(ppf):.2f} (targets 3 and 8); "
        f"table ÷ cdf per node: median {statistics.median(table):.2f}, worst {max(table):.2f} "
        f"(target 2). One thread; {Q.size} probabilities from 1e-12 to 1 - 1e-10; "
        f"{TABLE_NODES} table nodes; per-element counts are means over the probabilities."
    )
    return [docs_block.table(header, [table_row(r) for r in rows], "l" + "r" * (len(header) - 1)), summary]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds")
    ap.add_argument("--write-docs", action="store_true", help="write the table into docs/performance.md")
    args = ap.parse_args()
    if args.write_docs and args.quick:
        sys.exit("--write-docs takes the full run, not --quick")
    rounds = 3 if args.quick else 9
    rows = [measure(a, b, rounds) for a, b in SHAPES]
    parts = render(rows)
    print("\n\n".join(parts))
    if args.write_docs:
        docs_block.write("performance.md", "bench:ppf-cost", docs_block.block("make bench", parts))


if __name__ == "__main__":
    main()
