"""Fit NIG to 20 years of daily S&P 500 returns by maximum likelihood.

    pip install ".[examples]"            # arch (the data) and SciPy
    python examples/fit_returns.py [picture.png] [--bootstrap N] [--quick]

The data are the 5,030 daily log returns, in percent, of the S&P 500 from
1999 to 2018 that the arch package ships (arch.data.sp500: no download).

1. nig: scipy.optimize.minimize (Nelder-Mead) over the log-likelihood summed
   from nig's pdf, one new NIG object per call;
2. SciPy: scipy.stats.norminvgauss.fit on the same data (its own Nelder-Mead
   over its own density);
3. the fitted model checked with a QQ plot through nig's ppf and a
   Kolmogorov-Smirnov statistic through nig's cdf. The textbook p-value of
   that statistic assumes a model fixed before the data were seen; for
   parameters fitted to the same data it is too large (the fit has already
   pulled the model towards the sample). So the p-value is also taken by a
   parametric bootstrap: samples of the same size drawn from the fitted
   model (normal draws through nig_values_from_normal_values), each fitted
   again, and their statistics against their own fits.

--quick fits the first 500 returns with 10 bootstrap samples, to try the
script. It prints both fits (parameters, log-likelihood, time, likelihood calls) and
the checks, and saves a picture (fit_returns.png unless a path is given) when
matplotlib is installed.
"""

import argparse
import contextlib
import math
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from scipy import optimize, stats

import nig


def load_returns():
    """Daily log returns of the S&P 500 in percent, 1999-2018 (arch's copy)."""
    from arch.data import sp500

    close = sp500.load()["Adj Close"].to_numpy()
    return 100.0 * np.diff(np.log(close))


@contextlib.contextmanager
def report_lines_silenced():
    """Every NIG construction writes its report line to file descriptor 1, and
    a fit builds hundreds of objects: send those lines to /dev/null."""
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


@dataclass
class Fit:
    a: float
    b: float
    loc: float
    scale: float
    seconds: float
    calls: int

    @property
    def params(self):
        return (self.a, self.b, self.loc, self.scale)


def log_likelihood(params, returns):
    """Sum of log pdf over the returns, from nig's pdf."""
    with report_lines_silenced():
        density = nig.NIG(*params).pdf(returns)
    return float(np.sum(np.log(density)))


def fit_nig(returns, start=None):
    """Nelder-Mead over t = (log a, artanh(b / a), loc, log scale), which
    keeps a > 0, |b| < a and scale > 0 without constraints; from `start`
    (a, b, loc, scale) if given."""
    calls = 0

    def negative_log_likelihood(t):
        nonlocal calls
        calls += 1
        a = math.exp(t[0])
        return -np.sum(np.log(nig.NIG(a, a * math.tanh(t[1]), t[2], math.exp(t[3])).pdf(returns)))

    if start is None:
        t0 = (0.0, 0.0, float(np.median(returns)), math.log(float(np.std(returns))))
    else:
        a, b, loc, scale = start
        t0 = (math.log(a), math.atanh(b / a), loc, math.log(scale))
    start = time.perf_counter()
    with report_lines_silenced():
        res = optimize.minimize(
            negative_log_likelihood,
            t0,
            method="Nelder-Mead",
            options={"xatol": 1e-7, "fatol": 1e-9, "maxfev": 5000},
        )
    seconds = time.perf_counter() - start
    if not res.success:
        raise RuntimeError(f"Nelder-Mead did not converge: {res.message}")
    a = math.exp(res.x[0])
    return Fit(a, a * math.tanh(res.x[1]), float(res.x[2]), math.exp(res.x[3]), seconds, calls)


def fit_scipy(returns):
    """scipy.stats.norminvgauss.fit with its default optimiser
    (scipy.optimize.fmin), wrapped only to count its likelihood calls."""
    calls = 0

    def counting_fmin(func, x0, args=(), disp=0):
        def counted(*a):
            nonlocal calls
            calls += 1
            return func(*a)

        return optimize.fmin(counted, x0, args=args, disp=disp)

    start = time.perf_counter()
    a, b, loc, scale = stats.norminvgauss.fit(returns, optimizer=counting_fmin)
    return Fit(float(a), float(b), float(loc), float(scale), time.perf_counter() - start, calls)


def qq_points(params, returns):
    """(model quantiles, sorted returns) at the plotting positions (i - 1/2) / n, model quantiles from nig's ppf."""
    n = len(returns)
    with report_lines_silenced():
        model = nig.NIG(*params).ppf((np.arange(1, n + 1) - 0.5) / n)
    return model, np.sort(returns)


def ks_test(params, returns):
    """Kolmogorov-Smirnov statistic and p-value of the returns against the
    fitted distribution, its cdf from nig."""
    with report_lines_silenced():
        dist = nig.NIG(*params)
    result = stats.kstest(returns, lambda x: dist.cdf(np.asarray(x, dtype=np.float64)))
    return float(result.statistic), float(result.pvalue)


def ks_bootstrap(params, returns, d, samples, seed=1999):
    """Parametric bootstrap of the KS statistic d of a model fitted to
    `returns`: how many of `samples` samples drawn from the fitted model reach
    d against their own fits, and the p-value (1 + count) / (1 + samples).
    Every sample is as large as the data and fitted from the parameters it was
    drawn with."""
    rng = np.random.default_rng(seed)
    with report_lines_silenced():
        draw = nig.NIG(*params).nig_values_from_normal_values
    count = 0
    for _ in range(samples):
        sample = draw(rng.standard_normal(len(returns)))
        refit = fit_nig(sample, start=params)
        count += ks_test(refit.params, sample)[0] >= d
    return (1 + count) / (1 + samples), count


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("picture", nargs="?", default="fit_returns.png", help="where the PNG goes")
    ap.add_argument(
        "--bootstrap",
        type=int,
        default=100,
        metavar="N",
        help="samples of the parametric bootstrap of the KS p-value (default 100)",
    )
    ap.add_argument(
        "--quick",
        action="store_true",
        help="the first 500 returns and 10 bootstrap samples, to try the script",
    )
    args = ap.parse_args(argv)
    samples = 10 if args.quick else args.bootstrap

    # NIG writes its report line straight to file descriptor 1; flushing ours at
    # every line keeps the two in order when the output goes to a pipe.
    sys.stdout.reconfigure(line_buffering=True)
    returns = load_returns()
    if args.quick:
        returns = returns[:500]
    span = "from 1999 on (--quick)" if args.quick else "1999-2018"
    print(
        f"S&P 500 daily log returns in percent, {span}: n = {len(returns):,}, "
        f"mean {returns.mean():.4f}, sd {returns.std():.4f}"
    )

    fits = {"nig + minimize": fit_nig(returns), "SciPy norminvgauss.fit": fit_scipy(returns)}
    print(
        f"\n{'maximum likelihood':24} {'a':>8} {'b':>9} {'loc':>8} {'scale':>8} "
        f"{'log-likelihood':>15} {'time':>8} {'calls':>6} {'per call':>9}"
    )
    for name, f in fits.items():
        print(
            f"{name:24} {f.a:8.4f} {f.b:9.4f} {f.loc:8.4f} {f.scale:8.4f} "
            f"{log_likelihood(f.params, returns):15.6f} {f.seconds:7.3f}s {f.calls:6d} "
            f"{f.seconds / f.calls * 1e3:6.3f} ms"
        )
    mu, sd = stats.norm.fit(returns)
    print(
        f"{'normal, for comparison':24} {'':8} {'':9} {mu:8.4f} {sd:8.4f} "
        f"{np.sum(stats.norm.logpdf(returns, mu, sd)):15.6f}"
    )
    print("(log-likelihoods of both NIG fits from nig's pdf; the time includes building one NIG per call)")

    best = fits["nig + minimize"]
    model, empirical = qq_points(best.params, returns)
    d, p = ks_test(best.params, returns)
    d_normal, p_normal = stats.kstest(returns, stats.norm(mu, sd).cdf)
    print(
        f"\nKolmogorov-Smirnov: NIG D = {d:.4f} (p = {p:.3g}); normal D = {d_normal:.4f} (p = {p_normal:.3g})"
    )
    print("  these p-values take the parameters as known; fitted to the same data, they are optimistic")
    if samples > 0:
        start = time.perf_counter()
        p_boot, count = ks_bootstrap(best.params, returns, d, samples)
        print(
            f"  NIG, parametric bootstrap: {count} of {samples} samples drawn from the fit reach "
            f"D = {d:.4f} against their own fits: p = {p_boot:.3g} ({time.perf_counter() - start:.1f} s)"
        )
    print("QQ, NIG quantile against the empirical one:")
    for q in (1e-3, 0.01, 0.05, 0.5, 0.95, 0.99, 0.999):
        i = min(int(q * len(returns)), len(returns) - 1)
        print(
            f"  q = {q:<6g} NIG {model[i]:+8.3f}  data {empirical[i]:+8.3f}  "
            f"normal {stats.norm.ppf((i + 0.5) / len(returns), mu, sd):+8.3f}"
        )

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\nmatplotlib is not installed: no picture (pip install matplotlib to get one)")
        return
    path = Path(args.picture).resolve()
    fig, (left, right) = plt.subplots(1, 2, figsize=(10.0, 4.2), layout="constrained")
    grid = np.linspace(returns.min() - 1.0, returns.max() + 1.0, 1001)
    with report_lines_silenced():
        density = nig.NIG(*best.params).pdf(grid)
    left.hist(returns, bins=150, density=True, color="0.75", label="daily returns")
    left.plot(grid, density, color="tab:red", lw=1.2, label="NIG fit")
    left.plot(grid, stats.norm.pdf(grid, mu, sd), color="tab:blue", lw=1.0, ls="--", label="normal fit")
    left.set_yscale("log")
    left.set_ylim(1e-5, 1.0)
    left.set_xlabel("daily log return, %")
    left.set_ylabel("density")
    left.set_title(f"S&P 500, {len(returns):,} daily returns")
    left.legend()
    right.plot(model, empirical, ".", ms=2.5, color="tab:red", label="NIG (nig.ppf)")
    right.plot(
        stats.norm.ppf((np.arange(len(returns)) + 0.5) / len(returns), mu, sd),
        empirical,
        ".",
        ms=2.5,
        color="tab:blue",
        label="normal",
    )
    lim = [empirical[0] - 1.0, empirical[-1] + 1.0]
    right.plot(lim, lim, color="0.3", lw=0.8)
    right.set_xlabel("model quantile, %")
    right.set_ylabel("empirical quantile, %")
    right.set_title(f"QQ plot; KS D = {d:.4f} (NIG), {d_normal:.4f} (normal)")
    right.legend()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"\npicture written to {path}")


if __name__ == "__main__":
    main()
