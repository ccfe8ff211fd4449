// The mathematical constants of the numerics, and the error policy of the Boost functions they call.
#pragma once

#include <boost/math/constants/constants.hpp>
#include <boost/math/policies/policy.hpp>

namespace nig {

constexpr double pi = boost::math::constants::pi<double>();
constexpr double root_two = boost::math::constants::root_two<double>();
constexpr double root_pi = boost::math::constants::root_pi<double>();
constexpr double root_two_div_pi = boost::math::constants::root_two_div_pi<double>(); // sqrt(2 / pi)
constexpr double euler_gamma = boost::math::constants::euler<double>();
constexpr double ln_two = boost::math::constants::ln_two<double>();

/*
 * Boost's special functions keep their default error handling (errors are
 * thrown) but are evaluated in double: promoting to long double costs about
 * six times as much and buys at most 2 ulp, on the inner loop of every method.
 */
using double_policy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;

} // namespace nig
