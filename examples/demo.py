"""A tour of nig: densities, distribution function, quantiles and the normal-to-NIG map.

    python examples/demo.py [picture.png] [--draws N]

The last part maps a million standard normal draws (or N) to NIG draws and,
when matplotlib is installed, saves their histogram over the density as a PNG
(nig_demo.png in the current directory unless a path is given).
"""

import argparse
import math
import sys
import time
from pathlib import Path

import numpy as np

import nig


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("picture", nargs="?", default="nig_demo.png", help="where the PNG goes")
    ap.add_argument("--draws", type=int, default=1_000_000, help="normal draws to map (default 10^6)")
    args = ap.parse_args(argv)

    # NIG writes its report line straight to file descriptor 1; flushing ours at
    # every line keeps the two in order when the output goes to a pipe.
    sys.stdout.reconfigure(line_buffering=True)

    a, b, loc, scale = 1.5, 0.5, 0.0, 1.0
    dist = nig.NIG(a, b, loc, scale)  # spline_points=200

    x = np.linspace(-4.0, 6.0, 11)
    pdf = dist.pdf(x)
    cdf = dist.cdf(x)
    print(f"{'x':>6} {'pdf':>12} {'cdf':>12}")
    for xi, p, c in zip(x, pdf, cdf):
        print(f"{xi:6.1f} {p:12.6e} {c:12.6e}")

    q = np.array([1e-12, 1e-6, 0.01, 0.5, 0.99, 1 - 1e-6])
    print("\nquantiles")
    for qi, xi in zip(q, dist.ppf(q)):
        print(f"  ppf({qi:.6g}) = {xi:+.12f}")

    # --- normal draws to NIG draws -----------------------------------------
    n_draws, seed = args.draws, 2024
    normal = np.random.default_rng(seed).standard_normal(n_draws)

    start = time.perf_counter()
    draws = dist.nig_values_from_normal_values(normal)  # first call: builds the quantile table
    first = time.perf_counter() - start
    start = time.perf_counter()
    draws = dist.nig_values_from_normal_values(normal)
    again = time.perf_counter() - start

    gamma = math.sqrt(a * a - b * b)
    mean = loc + scale * b / gamma
    variance = scale * scale * a * a / gamma**3

    # Standard errors of the sample moments, from the sample's own central moments.
    centred = draws - draws.mean()
    m2, m4 = np.mean(centred**2), np.mean(centred**4)
    se_mean, se_var = math.sqrt(m2 / n_draws), math.sqrt((m4 - m2 * m2) / n_draws)

    print(f"\nnormal-to-NIG map, {n_draws:,} draws (seed {seed})")
    print(f"  {'':9} {'sample':>10} {'std.err':>9} {'exact':>10}")
    print(f"  {'mean':9} {draws.mean():10.6f} {se_mean:9.6f} {mean:10.6f}")
    print(f"  {'variance':9} {m2:10.6f} {se_var:9.6f} {variance:10.6f}")
    print(
        f"  time: {first * 1e3:.1f} ms with the table build, then {again * 1e3:.1f} ms "
        f"({again / n_draws * 1e9:.1f} ns per draw)"
    )

    # --- the picture ---------------------------------------------------------
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\nmatplotlib is not installed: no picture (pip install matplotlib to get one)")
        return
    path = Path(args.picture).resolve()
    grid = np.linspace(draws.min(), draws.max(), 801)
    fig, ax = plt.subplots(figsize=(7.0, 4.2), layout="constrained")
    ax.hist(draws, bins=200, density=True, color="tab:blue", alpha=0.5, label=f"{n_draws:,} mapped draws")
    ax.plot(grid, dist.pdf(grid), color="tab:red", lw=1.2, label="pdf")
    ax.set_yscale("log")
    ax.set_xlabel("x")
    ax.set_ylabel("density")
    ax.set_title(f"NIG(a={a:g}, b={b:g}, loc={loc:g}, scale={scale:g}): mapped normal draws")
    ax.legend()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    print(f"\npicture written to {path}")


if __name__ == "__main__":
    main()
