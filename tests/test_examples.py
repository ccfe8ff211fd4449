"""The examples: each script's main() end to end in its quick mode, and the
cores of the two workloads (examples/fit_returns.py, examples/pricing.py)
checked against SciPy.

They need the `examples` extra (arch and SciPy), which the test extra pulls in:
a missing arch is an error here, not a skip.
"""

import importlib.util
import math
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("scipy")
from scipy import integrate, stats

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def load_example(name):
    path = EXAMPLES / f"{name}.py"
    module_location = importlib.util.spec_from_file_location(f"_nig_example_{name}", path)
    module = importlib.util.module_from_spec(module_location)
    module_location.loader.exec_module(module)
    return module


@pytest.mark.parametrize(
    ("name", "args", "expected"),
    [
        ("demo", ["--draws", "20000"], ["quantiles", "normal-to-NIG map, 20,000 draws"]),
        ("fit_returns", ["--quick"], ["nig + minimize", "of 10 samples drawn from the fit reach"]),
        ("pricing", ["--quick"], ["Fourier (reference)", "time for 12 strikes"]),
    ],
)
@pytest.mark.slow
def test_example_runs_end_to_end(name, args, expected, tmp_path, capfd):
    picture = tmp_path / f"{name}.png"
    load_example(name).main([str(picture), *args])
    out = capfd.readouterr().out
    for text in expected:
        assert text in out
    assert "Traceback" not in out
    # The picture where matplotlib is there, and a note where it is not.
    assert picture.exists() or "matplotlib is not installed" in out


@pytest.fixture(scope="module")
def fit_returns():
    import arch  # noqa: F401 - the examples extra, which the test extra pulls in

    return load_example("fit_returns")


@pytest.fixture(scope="module")
def returns(fit_returns):
    return fit_returns.load_returns()


def test_fit_reaches_the_maximum_that_scipy_finds(fit_returns, returns):
    """All 5,030 returns: SciPy's norminvgauss.fit reaches a = 0.4133,
    b = -0.0446, loc = 0.0976, scale = 0.7692 with log-likelihood
    -7416.474420 (SciPy 1.18); the fit through nig's pdf must reach it too,
    its log-likelihood taken with SciPy's density."""
    fit = fit_returns.fit_nig(returns)
    assert len(returns) == 5030
    np.testing.assert_allclose(fit.params, (0.4133, -0.0446, 0.0976, 0.7692), atol=6e-5)
    assert np.sum(stats.norminvgauss.logpdf(returns, *fit.params)) == pytest.approx(-7416.474420, abs=2e-6)
    assert fit.calls > 50


def test_fit_agrees_with_scipy_on_a_sample(fit_returns, returns):
    sample = returns[:500]
    mine, peer = fit_returns.fit_nig(sample), fit_returns.fit_scipy(sample)
    assert peer.calls > 50

    def loglik(p):
        return np.sum(stats.norminvgauss.logpdf(sample, *p))

    # nig's fit is at least as good as SciPy's, to rounding of the optimiser's tolerances.
    assert loglik(mine.params) >= loglik(peer.params) - 1e-6
    np.testing.assert_allclose(mine.params, peer.params, rtol=2e-3, atol=1e-4)


def test_qq_and_ks_against_scipy(fit_returns, returns):
    params = (0.4133, -0.0446, 0.0976, 0.7692)
    sample = returns[:200]
    d, p = fit_returns.ks_test(params, sample)
    peer = stats.kstest(sample, stats.norminvgauss(*params).cdf)
    assert d == pytest.approx(peer.statistic, abs=1e-9)
    assert p == pytest.approx(peer.pvalue, rel=1e-6)

    model, empirical = fit_returns.qq_points(params, sample)
    np.testing.assert_array_equal(empirical, np.sort(sample))
    positions = np.array([0, 10, 100, 199])
    np.testing.assert_allclose(
        model[positions], stats.norminvgauss.ppf((positions + 0.5) / 200, *params), rtol=1e-7
    )


@pytest.fixture(scope="module")
def pricing():
    return load_example("pricing")


def test_fourier_reference_against_scipys_density(pricing):
    """The reference itself, checked by quadrature of the payoff against
    SciPy's NIG density (independent of nig)."""
    model = pricing.Model.from_daily_fit()
    t = model.days
    peer = stats.norminvgauss(
        model.alpha * model.delta * t, model.beta * model.delta * t, scale=model.delta * t
    )
    drift = model.log_return_drift()
    for strike in (90.0, 100.0, 120.0):
        x_star = math.log(strike / pricing.S0) - drift
        value, _ = integrate.quad(
            lambda x: (pricing.S0 * math.exp(drift + x) - strike) * peer.pdf(x),
            x_star,
            x_star + 2.0,
            epsabs=1e-13,
            epsrel=1e-11,
            limit=200,
        )
        expected = math.exp(-model.rate * t) * value
        assert pricing.price_fourier(model, strike) == pytest.approx(expected, rel=1e-8, abs=1e-12)


def test_three_prices_agree(pricing, capfd):
    model = pricing.Model.from_daily_fit()
    strikes = (80.0, 100.0, 110.0, 130.0, 145.0)
    rows, _ = pricing.price_table(model, strikes=strikes, draws=200_000, seed=7)
    top = pricing.S0 * math.exp(
        model.log_return_drift() + model.increment().nig_values_from_normal_values(np.array([5.0]))[0]
    )
    assert 130.0 < top < 145.0
    for r in rows:
        assert r["quadrature"] == pytest.approx(r["reference"], rel=1e-9, abs=1e-12)
        # Monte Carlo converges to the map's price, reference + bias.
        assert abs(r["monte_carlo"] - (r["reference"] + r["map_bias"])) <= 5.0 * r["std_error"] + 1e-12
        if r["strike"] < top:
            assert abs(r["map_bias"]) < 1e-5
        else:
            # No mapped draw reaches the strike: the map prices the call at 0.
            assert r["monte_carlo"] == 0.0
            assert r["map_bias"] == pytest.approx(-r["reference"], rel=1e-6)
    capfd.readouterr()


def test_pricing_names_the_price_that_is_off(pricing):
    """Where the Fourier and the density prices disagree, SciPy's independent
    quadrature names the one that is off."""
    model = pricing.Model.from_daily_fit()
    strike = 100.0
    truth, _ = pricing.price_scipy(model, strike)
    assert pricing.which_is_off(model, strike, truth, truth) == ""
    assert pricing.which_is_off(model, strike, truth + 1e-9, truth) == "Fourier"
    assert pricing.which_is_off(model, strike, truth, truth - 1e-9) == "quadrature"
