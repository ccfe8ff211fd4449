#!/usr/bin/env python3
"""Draws docs/nig_distribution.png: density and distribution function of a few
NIG parameter sets, with the tails on a log scale.

    pip install ".[plot]" && python docs/make_figure.py

Everything plotted is computed by nig; the standard normal is drawn for
comparison from its closed form. The upper tail 1 - F(x) is not formed as a
difference (it would lose every digit below 1e-16) but by reflection: if X is
NIG(a, b, loc, scale), -X is NIG(a, -b, -loc, scale), so 1 - F(x) = F'(-x)
with F' the distribution function of the reflected set.
"""

import math
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np

import nig

OUT = Path(__file__).resolve().parent / "nig_distribution.png"

SETS = [  # (a, b, loc, scale), colour
    ((1.5, 0.5, 0.0, 1.0), "tab:blue"),
    ((0.7, 0.0, 0.0, 1.0), "tab:green"),
    ((1.0, 0.9, 0.0, 1.0), "tab:red"),
    ((3.0, -1.5, 1.0, 1.5), "tab:purple"),
]


def label(params):
    a, b, loc, scale = params
    return f"a={a:g}, b={b:g}, loc={loc:g}, scale={scale:g}"


def normal_pdf(x):
    return np.exp(-0.5 * x * x) / math.sqrt(2.0 * math.pi)


def normal_lower_tail(x):
    return np.array([0.5 * math.erfc(-v / math.sqrt(2.0)) for v in x])


def main():
    x_bulk = np.linspace(-6.0, 10.0, 801)
    x_wide = np.linspace(-40.0, 80.0, 1201)

    fig, axes = plt.subplots(2, 2, figsize=(11, 7.5), constrained_layout=True)
    (ax_pdf, ax_logpdf), (ax_cdf, ax_tails) = axes

    for params, colour in SETS:
        a, b, loc, scale = params
        dist = nig.NIG(a, b, loc, scale)
        mirror = nig.NIG(a, -b, -loc, scale)
        ax_pdf.plot(x_bulk, dist.pdf(x_bulk), color=colour, label=label(params))
        ax_logpdf.semilogy(x_wide, dist.pdf(x_wide), color=colour)
        ax_cdf.plot(x_bulk, dist.cdf(x_bulk), color=colour)

        # lower tail F(x) left of the median, upper tail 1 - F(x) right of it
        median = dist.ppf(np.array([0.5]))[0]
        left = x_wide[x_wide <= median]
        right = x_wide[x_wide > median]
        ax_tails.semilogy(left, dist.cdf(left), color=colour)
        ax_tails.semilogy(right, mirror.cdf(-right), color=colour, linestyle="--")

    normal = dict(color="0.55", linestyle=":", linewidth=1.5)
    ax_pdf.plot(x_bulk, normal_pdf(x_bulk), label="standard normal", **normal)
    wide_normal = x_wide[np.abs(x_wide) <= 38.0]
    ax_logpdf.semilogy(wide_normal, normal_pdf(wide_normal), **normal)
    ax_cdf.plot(x_bulk, normal_lower_tail(x_bulk), **normal)
    ax_tails.semilogy(
        wide_normal[wide_normal <= 0], normal_lower_tail(wide_normal[wide_normal <= 0]), **normal
    )
    ax_tails.semilogy(
        wide_normal[wide_normal > 0], normal_lower_tail(-wide_normal[wide_normal > 0]), **normal
    )

    ax_pdf.set(title="density pdf(x)", xlabel="x", xlim=(x_bulk[0], x_bulk[-1]))
    ax_pdf.set_ylim(bottom=0.0)
    ax_logpdf.set(
        title="density, log scale: exponential tails",
        xlabel="x",
        xlim=(x_wide[0], x_wide[-1]),
        ylim=(1e-40, 2.0),
    )
    ax_cdf.set(
        title="distribution function cdf(x)", xlabel="x", xlim=(x_bulk[0], x_bulk[-1]), ylim=(0.0, 1.0)
    )
    ax_tails.set(
        title="tails, log scale: cdf(x) (solid), 1 - cdf(x) (dashed)",
        xlabel="x",
        xlim=(x_wide[0], x_wide[-1]),
        ylim=(1e-40, 1.0),
    )
    for ax in axes.flat:
        ax.grid(True, color="0.9")
    ax_pdf.legend(loc="upper right", fontsize=8.5, frameon=False)
    fig.suptitle("Normal-inverse Gaussian distribution, computed by nig")
    fig.savefig(OUT, dpi=90)
    print(f"wrote {OUT} ({OUT.stat().st_size // 1024} KB)")


if __name__ == "__main__":
    main()
