// K0(z) / K1(z) for the slope of the density's logarithm, by Boost's K0 and K1 and their asymptotic series.
#pragma once

#include <boost/math/special_functions/bessel.hpp>

#include <cmath>

#include "nig/numerics/constants.hpp"

namespace nig {

/*
 * From here on K0(z) and K1(z) are below e^-700 and head for underflow (K1
 * leaves the normal doubles near z = 705): the asymptotic series takes over,
 * and its eighth term is below 1e-21.
 */
constexpr double bessel_asymptotic_from = 700.0;

inline double bessel_k1(const double z)
{
    // K1(0) is infinite: an overflow, raised here as Boost's own error, since
    // Boost releases disagree on the kind (later ones call it a domain error).
    if (z == 0.0) {
        return boost::math::policies::raise_overflow_error<double>("boost::math::bessel_kn<%1%>(%1%,%1%)",
                                                                   "Overflow Error", double_policy());
    }
    return boost::math::cyl_bessel_k(1, z, double_policy());
}

/*
 * The series of the asymptotic expansion of K_nu for large z
 * (Abramowitz & Stegun 9.7.2),
 *   K_nu(z) e^z ~ sqrt(pi / (2z)) * sum_k prod_{j=1..k} (4 nu^2 - (2j-1)^2) / (k! (8z)^k),
 * for z >= bessel_asymptotic_from, where eight terms reach double precision.
 */
inline double bessel_k_asymptotic_sum(const double four_nu_squared, const double z)
{
    const double inv_8z = 1.0 / (8.0 * z);
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 8; ++k) {
        const double odd = 2.0 * k - 1.0;
        term *= (four_nu_squared - odd * odd) / k * inv_8z;
        sum += term;
    }
    return sum;
}

/*
 * K0(z) / K1(z) for z > 0. Below 1e-6 the leading terms of the two series,
 * K0(z) ~ log(2 / z) - euler_gamma and K1(z) ~ 1 / z (K1 overflows near
 * 5.6e-309); from bessel_asymptotic_from on the ratio of the two asymptotic
 * series, since K0 and K1 themselves underflow there.
 */
inline double bessel_k0_k1_ratio(const double z)
{
    if (z < 1e-6) {
        return z * (std::log(2.0 / z) - euler_gamma);
    }
    if (z < bessel_asymptotic_from) {
        return boost::math::cyl_bessel_k(0, z, double_policy()) / bessel_k1(z);
    }
    return bessel_k_asymptotic_sum(0.0, z) / bessel_k_asymptotic_sum(4.0, z);
}

/*
 * 1 - K0(z) / K1(z) for z > 0, about 1 / (2z) for large z, where the
 * difference of the ratio from 1 is formed from the two asymptotic series
 * term by term, and below from the ratio itself (its rounding is about
 * 2 z eps relative to the result, 3e-13 at the switch).
 */
inline double bessel_one_minus_k0_k1_ratio(const double z)
{
    if (z < bessel_asymptotic_from) {
        return 1.0 - bessel_k0_k1_ratio(z);
    }
    const double inv_8z = 1.0 / (8.0 * z);
    double term0 = 1.0;
    double term1 = 1.0;
    double sum1 = 1.0;
    double difference = 0.0;
    for (int k = 1; k <= 8; ++k) {
        const double odd = 2.0 * k - 1.0;
        term0 *= (0.0 - odd * odd) / k * inv_8z;
        term1 *= (4.0 - odd * odd) / k * inv_8z;
        sum1 += term1;
        difference += term1 - term0;
    }
    return difference / sum1;
}

} // namespace nig
