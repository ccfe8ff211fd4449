// The slope of the standardised density's logarithm, and the mode of the density, where it vanishes.
#pragma once

#include <boost/math/tools/toms748_solve.hpp>

#include <cmath>
#include <cstdint>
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
        const double s = root_one_plus_square(y);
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
    const double s = root_one_plus_square(y);
    const double z = a * s;
    const double one_minus_r = bessel_one_minus_k0_k1_ratio(z);
    const double r = 1.0 - one_minus_r;
    const double sigma = y < 0.0 ? -1.0 : 1.0;
    const double near_one = one_minus_r + r / (s * (s + std::fabs(y)));
    return (shape.b - sigma * a) + sigma * a * near_one - 2.0 * (y / s) / s;
}

} // namespace nig
