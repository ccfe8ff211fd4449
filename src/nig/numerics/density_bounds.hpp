// What is known of the standardised density's shape: its mode, and rigorous bounds on its tail masses.
#pragma once

#include <boost/math/tools/toms748_solve.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "nig/numerics/bessel.hpp"
#include "nig/numerics/standard_density.hpp"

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

/*
 * d/dy log g(y) for a valid shape and finite y:
 *   b - 2 y / s^2 - a (y / s) K0(z) / K1(z),  z = a s,  s = sqrt(1 + y^2).
 * Far out on the side where |b| is close to a, b and a (y / s) K0 / K1
 * cancel; with sigma = sign(y), r = K0 / K1 and 1 - |y| / s = 1 / (s (s + |y|))
 * the slope is
 *   (b - sigma a) + sigma a ((1 - r) + r / (s (s + |y|))) - 2 (y / s) / s,
 * whose first term is exact and whose others are of one sign each.
 */
inline double log_density_slope(const StandardShape& shape, const double y)
{
    const double a = shape.a;
    const double s = std::hypot(1.0, y);
    const double z = a * s;
    const double one_minus_r = bessel_one_minus_k0_k1_ratio(z);
    const double r = 1.0 - one_minus_r;
    const double sigma = y < 0.0 ? -1.0 : 1.0;
    const double near_one = one_minus_r + r / (s * (s + std::fabs(y)));
    return (shape.b - sigma * a) + sigma * a * near_one - 2.0 * (y / s) / s;
}

/*
 * The logarithm of an upper bound on the upper tail mass P(Y > t), tight
 * enough to stop a quadrature on; +inf where none is known (an invalid
 * shape, or t below the mean and not above 0). With the bound on K1 above,
 *   g(u) <= sqrt(a / (2 pi)) (1 + 3 / (8 a s)) s^(-3/2) e^phi(u),  phi = gamma + b u - a s,
 * where phi is concave, at most 0 (its maximum, at the mean b / gamma), and
 * has the slope -lambda = b - a t / s at t. For u >= t, s(u) >= sigma =
 * s(t) if t >= 0 and 1 otherwise, s(u)^(-3/2) <= u^(-3/2) for t > 0, and
 * phi(u) <= phi(t) - lambda (u - t), so that
 *   P(Y > t) <= sqrt(a / (2 pi)) (1 + 3 / (8 a sigma)) e^phi(t) sigma^(-3/2) / lambda   (lambda > 0),
 *   P(Y > t) <= sqrt(a / (2 pi)) (1 + 3 / (8 a s)) e^max(phi(t), 0 if lambda < 0) 2 / sqrt(t)   (t > 0).
 * The second holds on a power-law tail (|b| = a), where the first does not.
 */
inline double log_upper_tail_remainder_bound(const StandardShape& shape, const double t)
{
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (!shape.valid || std::isnan(t)) {
        return infinity;
    }
    const detail::ScaledLengths l = detail::scaled_lengths(shape, t);
    const double log_s = t >= 0.0 ? std::log(l.w) + std::log(l.s_w) : 0.0;
    const double sigma = t >= 0.0 ? l.s_w * l.w : 1.0;
    const double phi = l.exponent;
    const double lambda = shape.a * ((t / l.w) / l.s_w) - shape.b;
    const double log_power =
        t > 0.0 ? (lambda >= 0.0 ? phi : 0.0) + std::log(2.0) - 0.5 * std::log(t) : infinity;
    const double log_exponential = lambda > 0.0 ? phi - 1.5 * log_s - std::log(lambda) : infinity;
    return 0.5 * std::log(shape.a / (2.0 * pi)) + std::log1p(3.0 / (8.0 * shape.a * sigma)) +
           std::fmin(log_power, log_exponential);
}

/*
 * The logarithm of the upper tail mass P(Y > t) for t near the top of the
 * double range (a valid shape), where s = t to rounding, K1(z) is
 * sqrt(pi / (2z)) e^-z (1 + 3 / (8z)) with 3 / (8z) below 1e-290 and phi is
 * linear, phi(u) = phi(t) - lambda (u - t), lambda = max(a - b, 0):
 *   P(Y > t) = sqrt(a / (2 pi)) e^phi(t) t^(-1/2) J(lambda t),
 *   J(x) = integral_1^inf w^(-3/2) e^(-x (w - 1)) dw = 2 - 2 sqrt(pi x) e^x erfc(sqrt x),
 * with J(x) = 1 / x - 3 / (2 x^2) + 15 / (4 x^3) from x = 30 on.
 */
inline double log_upper_tail_far_out(const StandardShape& shape, const double t)
{
    const double phi = detail::scaled_lengths(shape, t).exponent;
    const double x = std::fmax(shape.a - shape.b, 0.0) * t;
    double j;
    if (x < 30.0) {
        j = 2.0 - 2.0 * std::sqrt(pi * x) * std::exp(x) * std::erfc(std::sqrt(x));
    } else {
        j = (1.0 - (1.5 - 3.75 / x) / x) / x;
    }
    return 0.5 * std::log(shape.a / (2.0 * pi)) + phi - 0.5 * std::log(t) + std::log(j);
}

} // namespace nig
