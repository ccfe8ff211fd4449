// The standardised NIG density g(y; a, b): its shape constants, the density and its logarithm.
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>

#include "nig/numerics/bessel.hpp"

namespace nig {

/*
 * The variable Y = (X - loc) / scale has the density
 *   g(y) = a / pi * K1(a s) / s * exp(gamma + b y),  s = sqrt(1 + y^2),  gamma = sqrt(a^2 - b^2),
 * (Barndorff-Nielsen 1997, Scand. J. Statist. 24, 1-13), and X has g(y) / scale.
 */

// a > 0 finite and |b| <= a: the parameters for which g is a density and its logarithm holds.
inline bool is_valid_shape(const double a, const double b)
{
    return a > 0.0 && a <= DBL_MAX && std::fabs(b) <= a;
}

/*
 * gamma = sqrt(a^2 - b^2), as sqrt((a - b)(a + b)): no cancellation when |b|
 * is close to |a|. Where the product overflows (a beyond 1e154) the root is
 * taken of each factor.
 */
inline double shape_gamma(const double a, const double b)
{
    const double product = (a - b) * (a + b);
    if (std::isinf(product)) {
        return std::sqrt(a - b) * std::sqrt(a + b);
    }
    return std::sqrt(product);
}

/*
 * The shape (a, b) with the constants that every evaluation of g needs,
 * formed once. gamma is NaN where |b| > |a|.
 */
struct StandardShape {
    double a;
    double b;
    double gamma;
    double exp_gamma;
    bool valid;
};

inline StandardShape make_standard_shape(const double a, const double b)
{
    const double gamma = shape_gamma(a, b);
    return {a, b, gamma, std::exp(gamma), is_valid_shape(a, b)};
}

/*
 * z + b y, z = a s, without cancellation: where b y < 0, since
 * z^2 - (b y)^2 = a^2 + (gamma y)^2 (z^2 = a^2 (1 + y^2), b^2 = a^2 - gamma^2),
 *   z + b y = (a^2 + (gamma y)^2) / (z - b y).
 * The four terms may all be divided by one w (the far path does so); where
 * their squares could leave the double range they are formed by hypot.
 */
inline double z_plus_b_y(const double a, const double z, const double b_y, const double gamma_y)
{
    if (b_y >= 0.0) {
        return z + b_y;
    }
    const double largest = std::fmax(a, std::fabs(gamma_y));
    if (largest > 1e150 || largest < 1e-150) {
        const double h = std::hypot(a, gamma_y);
        return h * (h / (z - b_y));
    }
    return (a * a + gamma_y * gamma_y) / (z - b_y);
}

namespace detail {

/*
 * The smallest positive normal double. A factor of the density below it
 * has lost digits to gradual underflow (or is 0): the density is then
 * formed in logs.
 */
inline bool is_normal_finite(const double v)
{
    return v >= DBL_MIN && v <= DBL_MAX;
}

// The lengths of the far path for a finite y, all divided by w = max(1, |y|).
struct ScaledLengths {
    double w;        // max(1, |y|)
    double s_w;      // s / w
    double exponent; // E = gamma + b y - z, z = a s
};

/*
 * E = gamma + b y - z rearranged so that it keeps its digits when its terms
 * cancel: since z^2 - (b y + gamma)^2 = (gamma y - b)^2,
 *   E = -(gamma y - b)^2 / (z + b y + gamma),
 * and where b y < 0, z + b y = (a^2 + gamma^2 y^2) / (z - b y).
 * Every length is carried divided by w = max(1, |y|) (s = w s_w and so on),
 * so that nothing overflows however large y or a is. Valid shapes only.
 */
inline ScaledLengths scaled_lengths(const StandardShape& shape, const double y)
{
    const double a = shape.a;
    const double b = shape.b;
    const double gamma = shape.gamma;
    const double w = std::fmax(1.0, std::fabs(y));
    const double u = y / w;
    const double s_w = std::hypot(u, 1.0 / w);

    const double t_w = gamma * u - b / w;
    // The denominator halved: z + b y + gamma reaches 2a, which overflows for a near the largest double.
    const double half_denominator = 0.5 * z_plus_b_y(a / w, a * s_w, b * u, gamma * u) + 0.5 * (gamma / w);
    const double exponent = -w * (0.5 * (t_w * (t_w / half_denominator)));
    return {w, s_w, exponent};
}

/*
 * E = gamma + b y - z as scaled_lengths forms it, for z = a s below
 * bessel_asymptotic_from, where y^2 and a^2 are far from overflowing and
 * nothing needs scaling.
 */
inline double exponent_near(const StandardShape& shape, const double y, const double z)
{
    const double a = shape.a;
    const double b = shape.b;
    const double gamma = shape.gamma;
    const double t = gamma * y - b;
    return -t * (t / (z_plus_b_y(a, z, b * y, gamma * y) + gamma));
}

} // namespace detail

/*
 * log g(y) for a valid shape and finite y:
 *   log g(y) = log(a / pi) - log s + log(K1(z) e^z) + E,  z = a s,  E = gamma + b y - z.
 */
inline double log_standard_pdf(const StandardShape& shape, const double y)
{
    const detail::ScaledLengths l = detail::scaled_lengths(shape, y);
    const double log_s = std::log(l.w) + std::log(l.s_w);
    const double z = shape.a * l.s_w * l.w;
    const double log_z = std::log(shape.a) + log_s;
    return std::log(shape.a / pi) - log_s + log_bessel_k1_scaled(z, log_z) + l.exponent;
}

/*
 * g(y) where K1 underflows or an exponential leaves the double range (far
 * tails, large a): the logarithm, exponentiated once.
 */
inline double standard_pdf_far(const StandardShape& shape, const double y)
{
    if (std::isinf(y)) {
        return 0.0;
    }
    return std::exp(log_standard_pdf(shape, y));
}

/*
 * g(y). The plain product of the Bessel factor and the exponential where
 * every factor is a normal double; otherwise, for a valid shape, the far
 * path in logs. Invalid parameters and NaN get the plain product, whatever
 * IEEE arithmetic makes of it (NaN, infinities, negative values), and the
 * Bessel function's errors (a < 0, a = 0, K1 beyond the largest double).
 */
inline double standard_pdf(const StandardShape& shape, const double y)
{
    const double sqrt_one_plus_y2 = std::sqrt(y * y + 1.0);
    // exp(b y) on its own: merged with gamma it would hide which factor left the range.
    const double exp_b_y = std::exp(shape.b * y);
    const double right_factor = exp_b_y * shape.exp_gamma;
    const double k1 = bessel_k1(shape.a * sqrt_one_plus_y2);
    const bool plain = detail::is_normal_finite(k1) && detail::is_normal_finite(exp_b_y) &&
                       detail::is_normal_finite(shape.exp_gamma);
    if (plain || !shape.valid || std::isnan(y)) {
        const double left_factor = (shape.a * k1) / (pi * sqrt_one_plus_y2);
        return left_factor * right_factor;
    }
    return standard_pdf_far(shape, y);
}

/*
 * g(y) as the distribution function integrates it. The exponents of
 * K1(z) ~ e^-z and of exp(gamma + b y) nearly cancel, and their rounding
 * (about z ulp each) would make g, and the integrals of it, move by many ulps
 * from one double of y to the next: a cdf that steps back. So they are
 * combined first,
 *   g(y) = a / pi * (K1(z) e^z) / s * exp(E),
 * with K1(z) e^z formed from the rounded z (a slowly varying function of
 * it) and E = gamma + b y - z free of cancellation, as in the far path.
 */
inline double integrand_pdf(const StandardShape& shape, const double y)
{
    if (!shape.valid || std::isnan(y)) {
        return standard_pdf(shape, y);
    }
    const double sqrt_one_plus_y2 = std::sqrt(y * y + 1.0);
    const double z = shape.a * sqrt_one_plus_y2;
    if (!(z < bessel_asymptotic_from)) {
        // K1(z) heads for underflow, K1(z) e^z does not: its asymptotic series times exp(E), as
        // long as every factor is a normal double; in logs (each log a few ulp of its size) beyond.
        const double exponent = detail::scaled_lengths(shape, y).exponent;
        if (z < 1e300 && exponent > -700.0) {
            const double k1_scaled = std::sqrt(pi / (2.0 * z)) * bessel_k_asymptotic_sum(4.0, z);
            return shape.a / pi * k1_scaled / sqrt_one_plus_y2 * std::exp(exponent);
        }
        return standard_pdf_far(shape, y);
    }
    const double k1_scaled = bessel_k1(z) * std::exp(z);
    return shape.a / pi * k1_scaled / sqrt_one_plus_y2 * std::exp(detail::exponent_near(shape, y, z));
}

} // namespace nig
