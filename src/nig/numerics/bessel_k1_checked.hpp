// K1(z) from nig's kernel, raising the errors of Boost's K1 with Boost's own messages.
#pragma once

#include <boost/math/policies/error_handling.hpp>
#include <boost/math/policies/policy.hpp>

#include <cmath>

#include "nig/numerics/bessel_k1e.hpp"

namespace nig {
inline namespace NIG_TARGET_NAMESPACE { // as the kernel's, in bessel_k1e.hpp

/*
 * K1(z), with the errors that nig reported while Boost computed K1, raised
 * by Boost's error functions with the same function names, so that the
 * messages stay the same to the byte (Boost formats z with 17 digits):
 *   z < 0:  std::domain_error "Error in function boost::math::bessel_kn<double>(double,double):
 *           Got x = -1, but argument x must be non-negative, complex number result not supported."
 *   z = 0:  std::overflow_error "Error in function boost::math::bessel_kn<double>(double,double):
 *           Overflow Error"
 *   K1(z) beyond the largest double (0 < z < 5.56e-309): std::overflow_error
 *           "Error in function boost::math::cyl_bessel_k<double>(double,double): numeric overflow"
 * (each message on one line). NaN gives NaN. From scaled_bessel_k1_from on
 * K1(z) = (K1(z) e^z) exp(-z), which underflows as K1 does.
 */
inline double bessel_k1_checked(const double z)
{
    using boost::math::policies::policy;
    constexpr const char* bessel_kn = "boost::math::bessel_kn<%1%>(%1%,%1%)";
    if (z < 0.0) {
        return boost::math::policies::raise_domain_error<double>(
            bessel_kn,
            "Got x = %1%, but argument x must be non-negative, complex number result not supported.", z,
            policy<>());
    }
    if (z == 0.0) {
        return boost::math::policies::raise_overflow_error<double>(bessel_kn, "Overflow Error", policy<>());
    }
    if (z >= scaled_bessel_k1_from) {
        return scaled_bessel_k1_fit(z) * std::exp(-z);
    }
    const double k1 = bessel_k1_small(z);
    if (std::isinf(k1)) {
        // The message of Boost's check on the result of cyl_bessel_k.
        return boost::math::policies::raise_overflow_error<double>("boost::math::cyl_bessel_k<%1%>(%1%,%1%)",
                                                                   "numeric overflow", policy<>());
    }
    return k1;
}

} // namespace NIG_TARGET_NAMESPACE
} // namespace nig
