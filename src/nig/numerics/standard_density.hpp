// The standardised NIG density g(y; a, b): its shape constants, the density and its logarithm.
#pragma once

#include <cfloat>
#include <cmath>
#include <limits>

#include "nig/numerics/bessel_k1_checked.hpp"
#include "nig/numerics/bessel_k1e.hpp"
#include "nig/numerics/constants.hpp"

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
    double a_over_pi;
    bool valid;
};

inline StandardShape make_standard_shape(const double a, const double b)
{
    return {a, b, shape_gamma(a, b), a / pi, is_valid_shape(a, b)};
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

// s = sqrt(1 + y^2), which is |y| to rounding long before y^2 overflows (cheaper than hypot).
inline double root_one_plus_square(const double y)
{
    return std::fabs(y) < 1e150 ? std::sqrt(y * y + 1.0) : std::fabs(y);
}

/*
 * E = gamma + b y - z rearranged so that it keeps its digits when its terms
 * cancel: since z^2 - (b y + gamma)^2 = (gamma y - b)^2,
 *   E = -t^2 / (z + b y + gamma),  t = gamma y - b,
 * given t and z + b y (z_plus_b_y). The denominator is halved: it reaches
 * 2a, which overflows for a near the largest double.
 */
inline double exponent_from(const double t, const double z_plus_b_y_, const double gamma)
{
    const double half_denominator = 0.5 * z_plus_b_y_ + 0.5 * gamma;
    return -0.5 * (t * (t / half_denominator));
}

// E = gamma + b y - z for a valid shape, a finite y and a finite z = a s.
inline double standard_exponent(const StandardShape& shape, const double y, const double z)
{
    const double t = shape.gamma * y - shape.b;
    return exponent_from(t, z_plus_b_y(shape.a, z, shape.b * y, shape.gamma * y), shape.gamma);
}

namespace detail {

// The lengths of the far path for a finite y, all divided by w = max(1, |y|).
struct ScaledLengths {
    double w;        // max(1, |y|)
    double s_w;      // s / w
    double exponent; // E = gamma + b y - z, z = a s
};

/*
 * E as standard_exponent forms it, with every length carried divided by
 * w = max(1, |y|) (s = w s_w and so on), so that nothing overflows however
 * large y or a is. Valid shapes only.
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
    const double exponent_w = exponent_from(t_w, z_plus_b_y(a / w, a * s_w, b * u, gamma * u), gamma / w);
    return {w, s_w, w * exponent_w};
}

/*
 * The density of parameters outside the valid set, and at a NaN y: the plain
 * product, whatever IEEE arithmetic makes of it (NaN, infinities, negative
 * values), with K1's errors (a < 0, a = 0, K1 beyond the largest double).
 */
inline double plain_pdf(const StandardShape& shape, const double y)
{
    const double sqrt_one_plus_y2 = std::sqrt(y * y + 1.0);
    const double right_factor = std::exp(shape.b * y) * std::exp(shape.gamma);
    const double left_factor =
        (shape.a * bessel_k1_checked(shape.a * sqrt_one_plus_y2)) / (pi * sqrt_one_plus_y2);
    return left_factor * right_factor;
}

} // namespace detail

/*
 * log g(y) for a valid shape and finite y:
 *   log g(y) = log(a / pi) - log s + log(K1(z) e^z) + E,  z = a s,  E = gamma + b y - z,
 * with K1(z) e^z = sqrt(pi / (2z)) to rounding where z itself overflows.
 */
inline double log_standard_pdf(const StandardShape& shape, const double y)
{
    const detail::ScaledLengths l = detail::scaled_lengths(shape, y);
    const double log_s = std::log(l.w) + std::log(l.s_w);
    const double z = shape.a * l.s_w * l.w;
    const double log_k1_scaled = z <= DBL_MAX ? std::log(scaled_bessel_k1(z))
                                              : 0.5 * (std::log(0.5 * pi) - (std::log(shape.a) + log_s));
    return std::log(shape.a_over_pi) - log_s + log_k1_scaled + l.exponent;
}

/*
 * Below this exponent exp(E) leaves the normal doubles, while the factor in
 * front of it may lift the product back into them.
 */
constexpr double smallest_plain_exponent = -708.0;

/*
 * g(y), the one density of every method. The exponents of K1(z) ~ e^-z and
 * of exp(gamma + b y) nearly cancel, and their rounding (about z ulp each)
 * would make g move by many ulps from one double of y to the next. So they
 * are combined into one exponential of E = gamma + b y - z, formed without
 * cancellation, beside K1(z) e^z, a slowly varying function of the rounded z:
 *   g(y) = a / pi * (K1(z) e^z) / s * exp(E)           for z >= 0.75,
 *   g(y) = a / pi * K1(z) / s * exp(gamma + b y)        for z < 0.75 (a and |b y| below 0.75).
 * Where exp(E) leaves the normal doubles the factor goes into the exponent,
 * and where z overflows the whole is formed in logs. Invalid parameters and
 * a NaN y get the plain product (detail::plain_pdf).
 */
inline double standard_pdf(const StandardShape& shape, const double y)
{
    if (!shape.valid || std::isnan(y)) {
        return detail::plain_pdf(shape, y);
    }
    if (std::isinf(y)) {
        return 0.0;
    }
    const double s = root_one_plus_square(y);
    const double z = shape.a * s;
    if (z < scaled_bessel_k1_from) {
        const double k1 = bessel_k1_small(z);
        if (std::isinf(k1)) {
            // K1 beyond the largest double: its error.
            return bessel_k1_checked(z);
        }
        return shape.a_over_pi * (k1 / s) * std::exp(shape.gamma + shape.b * y);
    }
    if (!(z <= DBL_MAX)) {
        return std::exp(log_standard_pdf(shape, y));
    }
    const double factor = shape.a_over_pi * (scaled_bessel_k1_fit(z) / s);
    const double exponent = standard_exponent(shape, y, z);
    if (exponent >= smallest_plain_exponent) {
        return factor * std::exp(exponent);
    }
    return std::exp(exponent + std::log(factor));
}

} // namespace nig
