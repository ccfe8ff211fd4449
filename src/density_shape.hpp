// What is known of the standardised density's shape: its mode, and rigorous bounds on its tail masses.
#pragma once

#include <boost/math/tools/toms748_solve.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "bessel.hpp"
#include "standard_density.hpp"

namespace nig {

/*
 * The mode of g for a valid shape; 0 for invalid parameters. It is the root of
 *   d/dy log g(y) = b - 2 y / s^2 - a (y / s) K0(a s) / K1(a s),  s = sqrt(1 + y^2),
 * which lies between 0 and the mean b / gamma (where the derivative is
 * -b (2 gamma / a^2 - (1 - K0 / K1)) < 0), on the side of b's sign: the
 * density with -b is the mirror image, so the mode is solved for |b|.
 * Below the mode the density rises, above it the density falls.
 */
inline double standard_mode(const StandardShape& shape)
{
    const double a = shape.a;
    const double b = shape.b;
    if (!shape.valid || b == 0.0) {
        return 0.0;
    }
    const double beta = std::fabs(b);
    const auto slope = [a, beta](const double y) {
        const double s = std::hypot(1.0, y);
        return beta - 2.0 * (y / s) / s - a * (y / s) * bessel_k0_k1_ratio(a * s);
    };
    double hi = beta / shape.gamma;
    double slope_hi = std::isfinite(hi) && hi > 0.0 ? slope(hi) : 1.0;
    if (!(slope_hi < 0.0)) {
        // gamma = 0 (|b| = a, infinite mean) or a mean that rounding moved below the mode.
        hi = std::isfinite(hi) && hi > 0.0 ? hi : 1.0;
        for (int doubling = 0; doubling < 1100 && !(slope_hi < 0.0); ++doubling) {
            hi *= 2.0;
            slope_hi = slope(hi);
        }
        if (!(slope_hi < 0.0)) {
            return 0.0;
        }
    }
    std::uintmax_t max_iter = 100;
    const std::pair<double, double> r = boost::math::tools::toms748_solve(
        slope, 0.0, hi, beta, slope_hi, boost::math::tools::eps_tolerance<double>(52), max_iter);
    return std::copysign(0.5 * (r.first + r.second), b);
}

/*
 * Logarithms of upper bounds on the tail masses of Y beyond y, for a valid
 * shape with |b| < a; +inf where no bound is known. From
 *   K1(z) <= sqrt(pi / (2z)) e^-z (1 + 3 / (8z))  for z > 0
 * and s = sqrt(1 + t^2) >= max(1, |t|):
 *   g(t) <= c exp(gamma + b t - a |t|),  c = sqrt(a / (2 pi)) (1 + 3 / (8a)),
 * so that
 *   P(Y < y) <= c exp(gamma - (a + b) |y|) / (a + b)   for y <= 0,
 *   P(Y > y) <= c exp(gamma - (a - b) y) / (a - b)     for y >= 0.
 * Kept in logs: the bounds reach far below the smallest double.
 */
inline bool has_tail_bounds(const StandardShape& shape)
{
    return shape.valid && std::fabs(shape.b) < shape.a;
}

// log c of the bound g(t) <= c exp(gamma + b t - a |t|).
inline double log_density_bound_factor(const double a)
{
    return 0.5 * std::log(a / (2.0 * pi)) + std::log1p(3.0 / (8.0 * a));
}

inline double log_lower_tail_bound(const StandardShape& shape, const double y)
{
    if (!(y <= 0.0) || !has_tail_bounds(shape)) {
        return std::numeric_limits<double>::infinity();
    }
    const double a = shape.a;
    const double b = shape.b;
    return log_density_bound_factor(a) + (shape.gamma + (a + b) * y) - std::log(a + b);
}

inline double log_upper_tail_bound(const StandardShape& shape, const double y)
{
    if (!(y >= 0.0) || !has_tail_bounds(shape)) {
        return std::numeric_limits<double>::infinity();
    }
    const double a = shape.a;
    const double b = shape.b;
    return log_density_bound_factor(a) + (shape.gamma - (a - b) * y) - std::log(a - b);
}

} // namespace nig
