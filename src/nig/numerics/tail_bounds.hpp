// Rigorous bounds on the tail masses of the standardised density, and its tail beyond the largest double.
#pragma once

#include <cmath>
#include <limits>

#include "nig/numerics/constants.hpp"
#include "nig/numerics/standard_density.hpp"

namespace nig {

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
namespace detail {

// log J(x) of the far-tail mass (above).
inline double log_far_tail_j(const double x)
{
    if (x < 30.0) {
        return std::log(2.0 - 2.0 * std::sqrt(pi * x) * std::exp(x) * std::erfc(std::sqrt(x)));
    }
    return std::log((1.0 - (1.5 - 3.75 / x) / x) / x);
}

} // namespace detail

inline double log_upper_tail_far_out(const StandardShape& shape, const double t)
{
    const double phi = detail::scaled_lengths(shape, t).exponent;
    const double x = std::fmax(shape.a - shape.b, 0.0) * t;
    return 0.5 * std::log(shape.a / (2.0 * pi)) + phi - 0.5 * std::log(t) + detail::log_far_tail_j(x);
}

/*
 * Where y itself lies beyond the largest double, |y| = u given by log u, on
 * the lower (y < 0) or upper side, a valid shape: the far-tail forms of the
 * density and of the tail mass beyond y on that side,
 *   g(y) = sqrt(a / (2 pi)) e^gamma u^(-3/2) e^(-lambda u),
 *   P = sqrt(a / (2 pi)) e^gamma u^(-1/2) e^(-lambda u) J(lambda u),
 * lambda = a + b below and a - b above, J as in log_upper_tail_far_out. They
 * are exact to rounding there: their relative corrections, 3 / (8 a u) and
 * a / (2 u), are below 1e-290 / a and 1e-308 a.
 */
namespace detail {

inline double far_lambda_u(const StandardShape& shape, const double log_u, const bool lower)
{
    const double lambda = lower ? shape.a + shape.b : shape.a - shape.b;
    return lambda > 0.0 ? std::exp(std::log(lambda) + log_u) : 0.0;
}

} // namespace detail

inline double log_standard_pdf_beyond_doubles(const StandardShape& shape, const double log_u,
                                              const bool lower)
{
    const double lambda_u = detail::far_lambda_u(shape, log_u, lower);
    return 0.5 * std::log(shape.a / (2.0 * pi)) + shape.gamma - 1.5 * log_u - lambda_u;
}

inline double log_tail_mass_beyond_doubles(const StandardShape& shape, const double log_u, const bool lower)
{
    const double lambda_u = detail::far_lambda_u(shape, log_u, lower);
    return 0.5 * std::log(shape.a / (2.0 * pi)) + shape.gamma - lambda_u - 0.5 * log_u +
           detail::log_far_tail_j(lambda_u);
}

} // namespace nig
