// The quantile: a safeguarded Newton iteration on a transform of one tail mass, from an approximate start.
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "nig/numerics/density_slope.hpp"
#include "nig/numerics/quantile_start.hpp"
#include "nig/numerics/quantile_tail_mass.hpp"
#include "nig/numerics/standard_cdf.hpp"
#include "nig/numerics/standard_density.hpp"

namespace nig {

namespace detail {

// log(mass / target) without overflow, exact to rounding where the two are close.
inline double log_ratio(const double mass, const double target)
{
    if (mass > 0.5 * target && mass < 2.0 * target) {
        return std::log1p((mass - target) / target);
    }
    return std::log(mass) - std::log(target);
}

/*
 * The bracket of the solver in the outward variable v (v = y for the upper
 * tail, -y for the lower), where the tail mass falls as v grows: the mass
 * exceeds the target at `inner` and falls short of it at `outer` (each
 * -+inf while unknown). Its fallback steps are taken in
 *   phi(v) = asinh((v - centre) / unit),
 * which is v near the mode and log |v| far from it: bisection in phi halves
 * the ratio of the ends' distances, and a search for a missing end doubles
 * phi, squaring the distance, so that any double is reached in a few steps.
 */
struct OutwardBracket {
    double centre;
    double unit;
    double inner = -std::numeric_limits<double>::infinity();
    double outer = std::numeric_limits<double>::infinity();

    double phi(const double v) const { return std::asinh((v - centre) / unit); }

    double v_of(const double p) const
    {
        const double v = centre + unit * std::sinh(p);
        return std::fmin(DBL_MAX, std::fmax(-DBL_MAX, v));
    }

    bool contains(const double v) const { return v > inner && v < outer; }

    double fallback() const
    {
        if (std::isfinite(inner) && std::isfinite(outer)) {
            const double mid = v_of(0.5 * (phi(inner) + phi(outer)));
            // Where phi loses the resolution of v, the plain middle.
            return contains(mid) ? mid : inner + 0.5 * (outer - inner);
        }
        if (std::isfinite(inner)) {
            const double p = phi(inner);
            return v_of(p + std::fmax(2.0, std::fabs(p)));
        }
        const double p = phi(outer);
        return v_of(p - std::fmax(2.0, std::fabs(p)));
    }
};

} // namespace detail

/*
 * The y at which the tail mass on one side (lower: P(Y < y), else P(Y > y))
 * equals target, 0 < target <= 1/2, for a valid shape with the given mode.
 *
 * The iteration is Newton's on a transform of the tail mass T that is
 * straight in y where the tail has the form of T^-kappa linear (kappa = 0:
 * log T, for an exponential tail; kappa = 2 for the y^-3/2 density of a
 * tail where |b| is close to a), kappa being read from the curvature at the
 * iterate:
 *   kappa = -1 - (T / g) d(log g)/dv,
 *   dv = (T / g) ((T / target)^kappa - 1) / kappa,
 * with v the outward variable. Such a step is exact for both kinds of tail
 * and of third order elsewhere. Each new tail mass is the last one plus the
 * short integral between the two iterates (QuantileTailMass::moved). A step that
 * leaves the bracket of known masses, or one that fails to halve the log
 * residual, gives way to the bracket's fallback, so that the iteration
 * reaches any quantile in the double range. It ends when the log residual
 * is below `final_residual` (one more step, then far below the quadrature's
 * tolerance, is taken without integrating) or the step is below the
 * resolution of y; a quantile beyond the largest double is +-inf.
 *
 * It starts at y_start (the mode if that is not finite), integrating the
 * tail there, or moving from `known` where given.
 */
template <class Density>
QuantileSolution tail_quantile(const StandardShape& shape, const double mode, const bool lower,
                               const double target, const double y_start, const TailSample* known,
                               const Density& density, QuantileWork& work)
{
    constexpr double infinity = std::numeric_limits<double>::infinity();
    constexpr double final_residual = 1e-5;
    constexpr int max_iterations = 200;
    const double dir = lower ? -1.0 : 1.0;
    // The width of the body: the standard deviation a / gamma^(3/2), at most 1.
    const double sd = shape.a / (shape.gamma * std::sqrt(shape.gamma));
    const double unit = sd < 1.0 ? sd : 1.0;
    const QuantileTailMass<Density> tail(shape, mode, unit, lower, density, work);
    detail::OutwardBracket bracket{dir * mode, unit};

    // A start beyond the doubles (the power law of |b| = a far out) is checked at the largest one.
    const double y0 =
        std::isinf(y_start) ? std::copysign(DBL_MAX, y_start) : (std::isnan(y_start) ? mode : y_start);
    TailSample current =
        known != nullptr ? tail.moved(*known, y0, target, log_density_slope(shape, known->y)) : tail.at(y0);
    TailSample best = current;
    double best_residual = infinity;
    double last_residual = infinity;
    bool newton = false;

    for (int iteration = 0; iteration < max_iterations; ++iteration) {
        const double v = dir * current.y;
        if (current.mass == target) {
            return {current.y, current};
        }
        if (current.mass > target) {
            bracket.inner = std::fmax(bracket.inner, v);
        } else {
            bracket.outer = std::fmin(bracket.outer, v);
        }
        const double residual = detail::log_ratio(current.mass, target);
        if (std::fabs(residual) < best_residual) {
            best_residual = std::fabs(residual);
            best = current;
        }
        if (bracket.inner >= DBL_MAX) {
            // The tail beyond the largest double still holds more than the target.
            return {dir * infinity, current};
        }
        // A Newton step that failed to halve the residual gives way to the bracket once it is closed.
        const bool slow = newton && std::fabs(residual) > 0.5 * last_residual &&
                          std::isfinite(bracket.inner) && std::isfinite(bracket.outer);
        last_residual = std::fabs(residual);

        // The transformed Newton step.
        double v_next = std::numeric_limits<double>::quiet_NaN();
        double slope = std::numeric_limits<double>::quiet_NaN();
        newton = false;
        if (std::isfinite(residual) && !slow) {
            ++work.newton_steps;
            const double g = density(current.y);
            const double rho = g >= DBL_MIN && current.mass >= DBL_MIN
                                   ? current.mass / g
                                   : std::exp(std::log(current.mass) - density.log(current.y));
            slope = log_density_slope(shape, current.y);
            const double kappa_raw = -1.0 - rho * dir * slope;
            const double kappa = std::fmin(3.0, std::fmax(-2.0, kappa_raw));
            const double x = kappa * residual;
            const double step = std::fabs(x) < 1e-5 ? rho * residual * (1.0 + x * (0.5 + x / 6.0))
                                                    : rho * std::expm1(x) / kappa;
            v_next = v + step;
            if (std::fabs(step) <= 4.0 * DBL_EPSILON * std::fabs(v)) {
                // Below the resolution of y.
                return {dir * v_next, current};
            }
            newton = std::isfinite(v_next) && bracket.contains(v_next);
            // Where kappa is clamped the step is of second order only.
            if (newton && std::fabs(residual) <= (kappa == kappa_raw ? final_residual : 1e-8)) {
                return {dir * v_next, current};
            }
        }
        if (!newton) {
            v_next = bracket.fallback();
            if (!bracket.contains(v_next)) {
                // The bracket has closed to neighbouring doubles.
                return {best.y, best};
            }
        }
        current = tail.moved(current, dir * v_next,
                             newton ? target : std::numeric_limits<double>::quiet_NaN(), slope);
    }
    return {best.y, best};
}

/*
 * The quantile y of the standardised distribution for a valid shape with
 * the given mode: -inf for q = 0, +inf for q = 1; below 1/2 solved on the
 * lower tail, from 1/2 on on the upper one with 1 - q (exact there). A q
 * outside [0, 1] fails as the bracket searches of the old solver did, and
 * a NaN q as the quadrature does for a NaN bound.
 */
template <class Density>
double standard_quantile(const StandardShape& shape, const double mode, const double q,
                         const Density& density, QuantileWork& work)
{
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (q == 0.0) {
        return -infinity;
    }
    if (q == 1.0) {
        return infinity;
    }
    if (q < 0.0) {
        throw std::runtime_error("Failed to find a suitable lower bound for PPF computation.");
    }
    if (q > 1.0) {
        throw std::runtime_error("Failed to find a suitable upper bound for PPF computation.");
    }
    if (std::isnan(q)) {
        // As the distribution function rejects a NaN bound.
        throw std::domain_error(nan_bound_message);
    }
    if (q == 0.5 && shape.b == 0.0) {
        // The median of a symmetric shape.
        return 0.0;
    }
    const bool lower = q <= 0.5;
    const double target = lower ? q : 1.0 - q;
    return tail_quantile(shape, mode, lower, target, quantile_start(shape, target, lower), nullptr, density,
                         work)
        .y;
}

} // namespace nig
