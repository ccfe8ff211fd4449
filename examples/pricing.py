"""Price European calls under an exponential NIG Levy model, three ways.

    pip install ".[examples]"            # SciPy
    python examples/pricing.py [picture.png] [--quick]

The stock is S_T = S_0 exp((r - kappa) T + L_T), where L is a NIG Levy
process: its increment over T days is NIG(a T, b T, 0, scale T) in nig's
(SciPy's) parameters, with the daily a, b, scale that examples/fit_returns.py
fits to the S&P 500 (scale from percent to log-return units), and
kappa = log E[exp(L_1)] makes the discounted stock a martingale. A call
C(K) = exp(-r T) E[max(S_T - K, 0)] is priced

1. by a Fourier integral of the NIG characteristic function (Lewis 2001):
   the reference;
2. by quadrature of the payoff against nig's pdf;
3. by Monte Carlo: normal draws mapped to NIG draws with
   nig_values_from_normal_values.

The map is an interpolation through exact quantiles at normal values in
[-5, 5] and is held flat beyond: its bias, the price that exact integration
over the normal draws would give with the map minus the reference, is
printed beside the Monte Carlo error and standard error. It shows where the
strike lies beyond the map's largest value, F^-1(Phi(5)).

Where the first two prices differ by more than their tolerances, a third,
independent of both (adaptive quadrature of the payoff against SciPy's
norminvgauss density), says which of them is off.

--quick uses 20,000 draws, to try the script.

It saves a picture (pricing.png unless a path is given) when matplotlib is
installed.
"""

import argparse
import math
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from scipy import integrate, stats

import nig

# Daily NIG fit of the S&P 500 log returns 1999-2018 (examples/fit_returns.py),
# scale in log-return units.
DAILY_A, DAILY_B, DAILY_SCALE = 0.4133, -0.0446, 0.007692
S0 = 100.0
DAYS = 21  # one month of trading days
RATE = 0.04 / 252  # 4 % a year, per trading day
STRIKES = (70.0, 80.0, 90.0, 95.0, 100.0, 105.0, 110.0, 120.0, 130.0, 135.0, 140.0, 150.0)


@dataclass(frozen=True)
class Model:
    """NIG Levy process in the standard parameters per day: alpha, beta, delta (mu = 0)."""

    alpha: float
    beta: float
    delta: float
    days: float = DAYS
    rate: float = RATE

    @classmethod
    def from_daily_fit(cls, a=DAILY_A, b=DAILY_B, scale=DAILY_SCALE, **kw):
        return cls(alpha=a / scale, beta=b / scale, delta=scale, **kw)

    def cumulant(self, u):
        """log E[exp(u L_1)] for complex u with |beta + Re u| < alpha."""
        gamma = math.sqrt(self.alpha**2 - self.beta**2)
        return self.delta * (gamma - np.sqrt(self.alpha**2 - (self.beta + u) ** 2 + 0j))

    @property
    def kappa(self):
        return float(self.cumulant(1.0).real)

    def increment(self, spline_points=200):
        """L_T as a nig.NIG: NIG(alpha delta T, beta delta T, 0, delta T)."""
        t = self.days
        return nig.NIG(
            self.alpha * self.delta * t, self.beta * self.delta * t, 0.0, self.delta * t, spline_points
        )

    def log_return_drift(self):
        """log(S_T / S_0) = drift + L_T."""
        return (self.rate - self.kappa) * self.days


def price_fourier(model, strike):
    """Lewis (2001): with X_T = log(S_T / S_0) - r T, E[exp(X_T)] = 1, and its
    characteristic function phi_X,
    C = S_0 - sqrt(S_0 K) exp(-r T / 2) / pi
            * integral_0^inf Re[exp(i u k) phi_X(u - i/2)] / (u^2 + 1/4) du,
    k = log(S_0 / K) + r T."""
    t = model.days
    k = math.log(S0 / strike) + model.rate * t

    def integrand(u):
        v = u - 0.5j
        log_phi = t * (-1j * v * model.kappa + model.cumulant(1j * v))
        return (np.exp(1j * u * k + log_phi)).real / (u * u + 0.25)

    value, _ = integrate.quad(integrand, 0.0, np.inf, epsabs=1e-13, epsrel=1e-12, limit=500)
    return S0 - math.sqrt(S0 * strike) * math.exp(-0.5 * model.rate * t) / math.pi * value


def price_quadrature(model, dist, strike, points=2**14 + 1):
    """exp(-r T) integral over x > x* of (S_0 exp(drift + x) - K) pdf(x) dx,
    composite Simpson on [x*, x* + 1] (the integrand is below 1e-17 of its
    peak beyond), densities from nig's pdf."""
    drift = model.log_return_drift()
    x_star = math.log(strike / S0) - drift
    x = np.linspace(x_star, max(x_star, 0.0) + 1.0, points)
    payoff = S0 * np.exp(drift + x) - strike
    return math.exp(-model.rate * model.days) * float(integrate.simpson(payoff * dist.pdf(x), x=x))


def price_scipy(model, strike):
    """The judge where the Fourier and the density prices disagree: adaptive
    quadrature (QUADPACK) of the payoff against SciPy's density, independent of
    both. Returns the price and the quadrature's error estimate."""
    t = model.days
    density = stats.norminvgauss(
        model.alpha * model.delta * t, model.beta * model.delta * t, scale=model.delta * t
    ).pdf
    drift = model.log_return_drift()
    x_star = math.log(strike / S0) - drift
    value, error = integrate.quad(
        lambda x: (S0 * math.exp(drift + x) - strike) * density(x),
        x_star,
        x_star + 2.0,
        epsabs=1e-15,
        epsrel=1e-13,
        limit=400,
    )
    discount = math.exp(-model.rate * t)
    return discount * value, discount * error


# The Fourier and the density prices agree to this (relative to the price, with an
# absolute floor) where both are right.
AGREE = 1e-13


def which_is_off(model, strike, reference, quadrature):
    """'' where the Fourier and the density prices agree; else the name of the
    one farther from SciPy's independent price, or '?' where SciPy's own error
    estimate cannot tell them apart."""
    gap = abs(quadrature - reference)
    if gap <= AGREE * max(reference, 1e-3):
        return ""
    judge, error = price_scipy(model, strike)
    if 2.0 * error >= gap:
        return "?"
    return "Fourier" if abs(reference - judge) > abs(quadrature - judge) else "quadrature"


@dataclass
class MonteCarlo:
    price: float
    std_error: float


def price_monte_carlo(model, s_t, strike):
    """Plain Monte Carlo over simulated S_T."""
    discounted = math.exp(-model.rate * model.days) * np.maximum(s_t - strike, 0.0)
    return MonteCarlo(float(discounted.mean()), float(discounted.std(ddof=1) / math.sqrt(len(discounted))))


def price_with_map_exactly(model, dist, strike, points=400_001):
    """The price that Monte Carlo through the map converges to: the payoff of
    the mapped value integrated against the normal density (Simpson on
    [-9, 9]; the map is flat beyond 5 in absolute value, and the normal mass
    beyond 9 is below 1e-18)."""
    z = np.linspace(-9.0, 9.0, points)
    s_t = S0 * np.exp(model.log_return_drift() + dist.nig_values_from_normal_values(z))
    payoff = np.maximum(s_t - strike, 0.0) * np.exp(-0.5 * z * z) / math.sqrt(2.0 * math.pi)
    return math.exp(-model.rate * model.days) * float(integrate.simpson(payoff, x=z))


def price_table(model, strikes=STRIKES, draws=1_000_000, seed=2024):
    """Every strike priced all ways, with which of the Fourier and the density
    prices is off where they differ; also the seconds each way took in all
    (Monte Carlo: drawing, mapping and S_T once, then the payoffs)."""
    dist = model.increment()
    seconds = {"fourier": 0.0, "quadrature": 0.0}
    t0 = time.perf_counter()
    normal_draws = np.random.default_rng(seed).standard_normal(draws)
    s_t = S0 * np.exp(model.log_return_drift() + dist.nig_values_from_normal_values(normal_draws))
    seconds["monte_carlo"] = time.perf_counter() - t0
    rows = []
    for strike in strikes:
        t0 = time.perf_counter()
        reference = price_fourier(model, strike)
        t1 = time.perf_counter()
        quadrature = price_quadrature(model, dist, strike)
        t2 = time.perf_counter()
        mc = price_monte_carlo(model, s_t, strike)
        t3 = time.perf_counter()
        seconds["fourier"] += t1 - t0
        seconds["quadrature"] += t2 - t1
        seconds["monte_carlo"] += t3 - t2
        rows.append(
            {
                "strike": strike,
                "reference": reference,
                "quadrature": quadrature,
                "monte_carlo": mc.price,
                "std_error": mc.std_error,
                "map_bias": price_with_map_exactly(model, dist, strike) - reference,
                "off": which_is_off(model, strike, reference, quadrature),
            }
        )
    return rows, seconds


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("picture", nargs="?", default="pricing.png", help="where the PNG goes")
    ap.add_argument("--quick", action="store_true", help="20,000 Monte Carlo draws, to try the script")
    args = ap.parse_args(argv)

    # NIG writes its report line straight to file descriptor 1; flushing ours at
    # every line keeps the two in order when the output goes to a pipe.
    sys.stdout.reconfigure(line_buffering=True)
    model = Model.from_daily_fit()
    dist = model.increment()
    a_t, b_t, scale_t = (
        model.alpha * model.delta * DAYS,
        model.beta * model.delta * DAYS,
        model.delta * DAYS,
    )
    top = float(dist.nig_values_from_normal_values(np.array([5.0]))[0])
    print(f"Exponential NIG Levy model: S_0 = {S0:g}, T = {DAYS} trading days, r = 4 % a year;")
    print(
        f"L_T ~ NIG(a = {a_t:.4f}, b = {b_t:.4f}, loc = 0, scale = {scale_t:.5f}); "
        f"drift of log S_T / S_0: {model.log_return_drift():+.6f}"
    )
    print(
        f"the map's largest value F^-1(Phi(5)) = {top:.4f}: S_T at most "
        f"{S0 * math.exp(model.log_return_drift() + top):.2f} in the Monte Carlo"
    )

    draws = 20_000 if args.quick else 1_000_000
    rows, seconds = price_table(model, draws=draws)
    print(
        f"\n{'strike':>6} {'Fourier (reference)':>20} {'quad - Fourier':>15} {'off':>10} "
        f"{'Monte Carlo':>12} {'MC error':>10} {'std.err':>9} {'map bias':>10}"
    )
    for r in rows:
        print(
            f"{r['strike']:6.0f} {r['reference']:20.12g} {r['quadrature'] - r['reference']:15.2e} "
            f"{r['off']:>10} {r['monte_carlo']:12.6g} {r['monte_carlo'] - r['reference']:10.2e} "
            f"{r['std_error']:9.2e} {r['map_bias']:10.2e}"
        )
    print(
        f"\nquad: composite Simpson, {2**14 + 1} points of nig's pdf per strike. off: where quad and "
        f"Fourier differ by more than {AGREE:g} of the price, the one farther from a third price, "
        "adaptive quadrature over SciPy's density. Monte Carlo: "
        f"{draws:,} normal draws (seed 2024) through nig_values_from_normal_values, the same draws for "
        "every strike; MC error against the Fourier price. map bias: the map's price by exact "
        "integration over the normal draws, minus the Fourier price."
    )
    print(
        f"time for {len(rows)} strikes: Fourier {seconds['fourier'] * 1e3:.0f} ms, "
        f"quadrature {seconds['quadrature'] * 1e3:.0f} ms; Monte Carlo paths "
        f"{seconds['monte_carlo'] * 1e3:.0f} ms (normal draws, the map, S_T)"
    )

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("\nmatplotlib is not installed: no picture (pip install matplotlib to get one)")
        return
    path = Path(args.picture).resolve()
    strikes = np.array([r["strike"] for r in rows])
    s_top = S0 * math.exp(model.log_return_drift() + top)
    mc = np.array([r["monte_carlo"] for r in rows])
    se = np.array([r["std_error"] for r in rows])
    fig, (left, right) = plt.subplots(1, 2, figsize=(10.0, 4.2), layout="constrained")
    left.semilogy(strikes, [r["reference"] for r in rows], "o-", color="0.3", label="Fourier (reference)")
    hit = mc > 0.0
    left.errorbar(
        strikes[hit], mc[hit], yerr=2.0 * se[hit], fmt="x", color="tab:red", label="Monte Carlo, ±2 std.err"
    )
    for ax in (left, right):
        ax.axvline(s_top, color="tab:green", lw=0.8, ls="--")
        ax.set_xlabel("strike")
    left.text(s_top, 1.0, " largest S_T\n through the map", color="tab:green", fontsize=8, va="top")
    left.set_ylabel("call price")
    left.set_title(f"European calls, S_0 = {S0:g}, {DAYS} trading days")
    left.legend(loc="lower left")
    right.semilogy(
        strikes,
        np.maximum([abs(r["quadrature"] - r["reference"]) for r in rows], 1e-16),
        "s-",
        label="|quadrature - Fourier|",
    )
    right.semilogy(
        strikes, np.maximum(np.abs(mc - [r["reference"] for r in rows]), 1e-16), "x-", label="Monte Carlo"
    )
    right.semilogy(strikes[se > 0], se[se > 0], ":", color="0.4", label="MC std.err")
    right.semilogy(strikes, [abs(r["map_bias"]) for r in rows], "^-", label="|map bias|")
    right.set_ylabel("|error| against the reference")
    right.set_title("errors")
    right.legend(loc="upper right", fontsize=8)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"\npicture written to {path}")


if __name__ == "__main__":
    main()
