// The quantile for parameters outside the valid set: a widening bracket, Newton, and bisection.
#pragma once

#include <boost/math/tools/roots.hpp>

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace nig {

/*
 * Only for parameters outside the valid set (a <= 0, |b| > a, NaN, a scale
 * that is not positive and finite, an infinite loc), whose results and
 * errors it keeps as they were; valid parameters go to standard_quantile
 * (quantile_solver.hpp).
 *
 * The root of F(v) - q: the bracket search from start in steps of `step`,
 * Newton from the bracket's middle with derivative G (the density in v;
 * G * x_per_v is the density of x, which the derivative test reads) and the
 * bisection fallback. log_lower_bound(v) and log_upper_bound(v) bound the
 * logarithms of the tail masses below and above v (+inf where unknown).
 */
template <class Cdf, class Density, class LowerBound, class UpperBound>
double bracketed_quantile(const double q, const double start, const double step, const Cdf& cdf,
                          const Density& density, const double x_per_v, const LowerBound& log_lower_bound,
                          const UpperBound& log_upper_bound)
{
    const auto f = [&cdf, q](const double v) { return cdf(v) - q; };
    const auto fprime = [&density](const double v) {
        const double val = density(v);
        return std::isfinite(val) ? val : 0.0;
    };

    constexpr int max_iter = 100;
    double L = start - step;
    double U = start + step;

    // A candidate whose tail bound already shows f <= 0 (lower) or f >= 0
    // (upper) is taken without a quadrature; the factor 4 covers the
    // quadrature's rounding, so the decision is the one f would make.
    const double log_4 = std::log(4.0);
    const double log_q = std::log(q);
    const double log_1mq = std::log1p(-q);
    const auto surely_below_q = [&](const double v) { return log_lower_bound(v) + log_4 < log_q; };
    const auto surely_above_q = [&](const double v) { return log_upper_bound(v) + log_4 < log_1mq; };

    int iter = 0;
    while (!surely_below_q(L) && f(L) > 0) {
        if (iter == max_iter - 1) {
            throw std::runtime_error("Failed to find a suitable lower bound for PPF computation.");
        }
        L = L - step;
        ++iter;
    }
    iter = 0;
    while (!surely_above_q(U) && f(U) < 0) {
        if (iter == max_iter - 1) {
            throw std::runtime_error("Failed to find a suitable upper bound for PPF computation.");
        }
        U = U + step;
        ++iter;
    }

    constexpr double tol = 1e-12;
    constexpr int newton_max_iter = 50;
    const double v_restart = (L + U) * 0.5;
    double v = v_restart;
    for (int i = 0; i < newton_max_iter; ++i) {
        const double fv = f(v);
        const double fpv = fprime(v);
        if (std::fabs(fpv * x_per_v) < tol) {
            break;
        }
        const double dv = fv / fpv;
        v = v - dv;
        // Far from 0 the spacing of doubles exceeds tol, and the iterate
        // would hop between two neighbours for ever: a step of at most
        // two ulp is convergence as well.
        if (std::fabs(dv) < tol || std::fabs(dv) <= 2.0 * DBL_EPSILON * std::fabs(v)) {
            return v;
        }
        if (v < L || v > U) {
            v = v_restart;
        }
    }

    // The bisection reads only the signs of f at the ends and whether f is
    // exactly 0, which f / q shares with f; but the product of its end
    // values, which it tests for a sign change, no longer underflows to
    // 0 when q is tiny (f(L) = -q at an L where F is 0).
    const auto relative_f = [&f, q](const double t) { return f(t) / q; };
    const boost::math::tools::eps_tolerance<double> bisection_tol(30);
    const std::pair<double, double> r = boost::math::tools::bisect(relative_f, L, U, bisection_tol);
    return (r.first + r.second) * 0.5;
}

} // namespace nig
