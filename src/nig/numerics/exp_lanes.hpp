// exp(x) for the density's exponent, one lane or several at a time, from Boost's ln 2 and Taylor's series.
#pragma once

#include <boost/math/constants/constants.hpp>

#include <cstdint>
#include <cstring>
#include <limits>

#include "nig/numerics/lanes.hpp"

namespace nig {

/*
 * exp(x) for -708 <= x <= 0 (the range of the density's exponent where its
 * exponential is a normal double), within about 1 ulp, written once for one
 * lane (V = double, I = std::int64_t) and for GCC/clang vectors:
 *   x = k ln 2 + r,  k = round(x / ln 2),  |r| <= ln 2 / 2,
 *   exp(x) = 2^k exp(r),  exp(r) = sum_{j=0}^{13} r^j / j!,
 * whose first omitted term is below 4e-18 of the sum. k ln 2 is taken off in
 * two parts (Cody and Waite 1980): ln2_hi, with the low bits of ln 2 cut so
 * that k ln2_hi is exact for |k| < 2^11, and ln2_lo, the rest of ln 2 to
 * 64 bits. 2^k is built from its exponent bits. Callers take another path
 * outside the range (the result would leave the normal doubles there).
 */
namespace exp_lanes_detail {

static_assert(std::numeric_limits<long double>::digits >= 64, "ln2_lo needs ln 2 to 64 bits");
constexpr long double ln_two_long = boost::math::constants::ln_two<long double>();
constexpr double ln2_hi = static_cast<double>(static_cast<std::int64_t>(ln_two_long * 0x1p42L)) / 0x1p42;
constexpr double ln2_lo = static_cast<double>(ln_two_long - static_cast<long double>(ln2_hi));
constexpr double log2_e = 1.0 / static_cast<double>(ln_two_long);
// Adding it rounds a double of magnitude below 2^51 to an integer, held in the low bits of the sum.
constexpr double round_shift = 0x1.8p52;
// The lowest argument: 2^k then keeps a positive biased exponent.
constexpr double lowest = -708.0;

// 1 / j! for j = 0 ... 13, formed when compiling.
constexpr double inverse_factorial(const int j)
{
    double f = 1.0;
    for (int i = 2; i <= j; ++i) {
        f *= i;
    }
    return 1.0 / f;
}

template <int J>
constexpr double inverse_factorial_v = inverse_factorial(J);

} // namespace exp_lanes_detail

template <class V, class I>
NIG_LANE_INLINE V exp_lanes(const V& x_given)
{
    using namespace exp_lanes_detail;
    // Outside the range (and at NaN) a lane's result is meaningless, but its integer steps stay defined.
    const I in_range = static_cast<I>(x_given >= lowest) & static_cast<I>(x_given <= 0.0);
    const V x = select_lanes<V, I>(in_range, x_given, V{});
    const V shifted = x * log2_e + round_shift;
    const V k = shifted - round_shift;
    const V r = (x - k * ln2_hi) - k * ln2_lo;
    // exp(r) by Estrin's scheme over pairs of terms.
    const V r2 = r * r;
    const V r4 = r2 * r2;
    const V r8 = r4 * r4;
    const V p01 = 1.0 + r;
    const V p23 = inverse_factorial_v<2> + inverse_factorial_v<3> * r;
    const V p45 = inverse_factorial_v<4> + inverse_factorial_v<5> * r;
    const V p67 = inverse_factorial_v<6> + inverse_factorial_v<7> * r;
    const V p89 = inverse_factorial_v<8> + inverse_factorial_v<9> * r;
    const V p1011 = inverse_factorial_v<10> + inverse_factorial_v<11> * r;
    const V p1213 = inverse_factorial_v<12> + inverse_factorial_v<13> * r;
    const V p03 = p01 + p23 * r2;
    const V p47 = p45 + p67 * r2;
    const V p811 = p89 + p1011 * r2;
    const V p07 = p03 + p47 * r4;
    const V p813 = p811 + p1213 * r4;
    const V exp_r = p07 + p813 * r8;
    // 2^k: k + 1023 in the exponent bits; k is in the low bits of `shifted`.
    I shifted_bits;
    I shift_bits;
    const V shift = V{} + round_shift;
    std::memcpy(&shifted_bits, &shifted, sizeof shifted);
    std::memcpy(&shift_bits, &shift, sizeof shift);
    const I power_bits = (shifted_bits - shift_bits + 1023) << 52;
    V power;
    std::memcpy(&power, &power_bits, sizeof power);
    return exp_r * power;
}

} // namespace nig
