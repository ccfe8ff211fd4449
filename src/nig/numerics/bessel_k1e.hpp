// nig's own K1 kernel: K1(z) e^z from fits in 1/z, also several lanes at a time; K1(z) from its series.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "nig/numerics/bessel_k1_fits.hpp"

namespace nig {

/*
 * The modified Bessel function K1 in two forms, with the coefficients that
 * tools/generate_bessel_k1.py fits in mpmath (bessel_k1_fits.hpp):
 *
 *   z >= 0.75:     K1(z) e^z = P_i(t - c_i) / sqrt(z),   t = 1/z,
 *                  P_i of degree 10 fitted to sqrt(z) K1(z) e^z (which tends to
 *                  sqrt(pi/2)) on interval i of z, i = the number of interval
 *                  ends <= z; the last interval reaches to infinity;
 *   0 < z < 0.75:  K1(z) = (1 + u (ln(z) A(u) + C(u))) / z,   u = z^2,
 *                  A(u) = I1(z) / z and C(u) = (K1(z) - 1/z - ln(z) I1(z)) / z,
 *                  entire in u, each a polynomial of degree 7.
 *
 * Promised, and checked against mpmath (tests/test_bessel_kernel.py): K1(z) e^z
 * within 3 ulp for z >= 0.75 up to the largest double, K1(z) within 3 ulp for
 * 0 < z < 0.75; the generator's figures are in bessel_k1_fits.hpp (below 2 ulp
 * both). They hold whether or not the compiler fuses a * b + c. Below 1/DBL_MAX
 * (about 5.56e-309) K1 exceeds the largest double: +inf.
 *
 * No errors are raised here: K1(0) = +inf, NaN for z < 0 and for NaN.
 * bessel_k1_checked.hpp raises the errors that callers report.
 */
constexpr double scaled_bessel_k1_from = bessel_k1_fits::scaled_from;

#if defined(__GNUC__)
/*
 * Four lanes as GCC and clang vectors: one AVX register where the target has
 * AVX, two SSE2 registers on plain x86-64. Comparisons of double_lanes4 give
 * int64_lanes4 (-1 where true). A function that takes or returns them changes
 * its calling convention with AVX (GCC and clang warn -Wpsabi where AVX is
 * off): instantiate the lanes in one translation unit per target.
 */
using double_lanes4 = double __attribute__((vector_size(32)));
using int64_lanes4 = std::int64_t __attribute__((vector_size(32)));
#endif

namespace detail {

/*
 * The lanes of V: a double is one lane, a GCC/clang vector of doubles has
 * sizeof(V) / sizeof(double). I is std::int64_t or the integer vector of the
 * same shape.
 */
template <class V>
constexpr bool is_one_lane = std::is_same_v<V, double>;

template <class V>
constexpr int lane_count = static_cast<int>(sizeof(V) / sizeof(double));

// The interval of the scaled fit: the number of interval ends at or below z, 0 for z < 0.75 and NaN.
template <class V, class I>
I scaled_interval(const V& z)
{
    I index{};
    for (const double end : bessel_k1_fits::scaled_breaks) {
        if constexpr (is_one_lane<V>) {
            index += static_cast<I>(z >= end);
        } else {
            index -= static_cast<I>(z >= end); // -1 where true
        }
    }
    return index;
}

// Column `column` of the coefficient rows, each lane from the row of its own interval.
template <class V, class I>
V gather_column(const I& index, const int column)
{
    if constexpr (is_one_lane<V>) {
        return bessel_k1_fits::scaled_rows[index][column];
    } else {
        V gathered{};
        for (int k = 0; k < lane_count<V>; ++k) {
            gathered[k] = bessel_k1_fits::scaled_rows[index[k]][column];
        }
        return gathered;
    }
}

// sqrt lane by lane: the vector extensions have no square root of their own.
template <class V>
V lane_sqrt(const V& v)
{
    if constexpr (is_one_lane<V>) {
        return std::sqrt(v);
    } else {
        V root{};
        for (int k = 0; k < lane_count<V>; ++k) {
            root[k] = std::sqrt(v[k]);
        }
        return root;
    }
}

// `value` where z >= scaled_bessel_k1_from, NaN elsewhere (and where z is NaN).
template <class V, class I>
V nan_below_switch(const V& z, const V& value)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if constexpr (is_one_lane<V>) {
        return z >= scaled_bessel_k1_from ? value : nan;
    } else {
        const I keep = static_cast<I>(z >= scaled_bessel_k1_from);
        I value_bits;
        I nan_bits;
        V nans{};
        for (int k = 0; k < lane_count<V>; ++k) {
            nans[k] = nan;
        }
        std::memcpy(&value_bits, &value, sizeof value);
        std::memcpy(&nan_bits, &nans, sizeof nans);
        const I bits = (keep & value_bits) | (~keep & nan_bits);
        V result;
        std::memcpy(&result, &bits, sizeof result);
        return result;
    }
}

// c[0] + c[1] x + ... by Horner's rule.
template <std::size_t N>
double polynomial(const double (&c)[N], const double x)
{
    double p = c[N - 1];
    for (std::size_t j = N - 1; j-- > 0;) {
        p = p * x + c[j];
    }
    return p;
}

} // namespace detail

/*
 * K1(z) e^z lane by lane for z >= 0.75 (up to +inf, where it is 0); NaN in
 * lanes with z < 0.75 or NaN, which callers evaluate with bessel_k1_small
 * (its logarithm has no lane form here). V is double with I = std::int64_t,
 * or a GCC/clang vector of doubles with the integer vector of its
 * comparisons (double_lanes4, int64_lanes4). The same operations in the
 * same order for every V, so every lane equals the scalar result.
 *
 * Row i of the table holds c_i, the low part of the constant coefficient,
 * then the coefficients p_0 ... p_10 of P_i:
 *   P_i(x) = p_0 + (x (p_1 + x (p_2 + ... + x p_10)) + low),   x = 1/z - c_i,
 * the constant added last with its low part; x is exact (t within a factor
 * 2 of c_i) on all but the last interval, where it hardly matters.
 */
template <class V, class I>
V scaled_bessel_k1_lanes(const V& z)
{
    using bessel_k1_fits::scaled_row_length;
    const I interval = detail::scaled_interval<V, I>(z);
    const V t = 1.0 / z;
    const V x = t - detail::gather_column<V>(interval, 0);
    V p = detail::gather_column<V>(interval, scaled_row_length - 1);
    for (int column = scaled_row_length - 2; column >= 3; --column) {
        p = p * x + detail::gather_column<V>(interval, column);
    }
    p = detail::gather_column<V>(interval, 2) + (p * x + detail::gather_column<V>(interval, 1));
    const V scaled = p / detail::lane_sqrt(z);
    return detail::nan_below_switch<V, I>(z, scaled);
}

// K1(z) e^z for z >= 0.75 (NaN below): the lanes' form on one double.
inline double scaled_bessel_k1_fit(const double z)
{
    return scaled_bessel_k1_lanes<double, std::int64_t>(z);
}

/*
 * K1(z) for 0 < z < 0.75 from its series form (above, also defined but less
 * accurate towards z = 1). Where u = z^2 underflows, K1(z) = 1/z to rounding,
 * and +inf below 1/DBL_MAX.
 */
inline double bessel_k1_small(const double z)
{
    if (!(z > 0.0)) {
        // K1(0) = +inf; none for z < 0 or NaN
        return z == 0.0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    }
    const double u = z * z;
    const double w = std::log(z) * detail::polynomial(bessel_k1_fits::small_a, u) +
                     detail::polynomial(bessel_k1_fits::small_c, u);
    return (u * w + 1.0) / z;
}

/*
 * K1(z) e^z for every z: the fit from 0.75 on, below it K1(z) exp(z), which
 * adds the error of the platform's exp and one rounding (the generator
 * reports the sum with its own exp). +inf at 0 and below 1/DBL_MAX, NaN for
 * z < 0 and NaN.
 */
inline double scaled_bessel_k1(const double z)
{
    if (z >= scaled_bessel_k1_from) {
        return scaled_bessel_k1_fit(z);
    }
    return bessel_k1_small(z) * std::exp(z);
}

/*
 * K1 as a factor of K1(z) e^y, formed with one exponential either way: from
 * 0.75 on the scaled value (scaled = true: the product is value * exp(y - z)),
 * below it K1(z) itself (scaled = false: value * exp(y)).
 */
struct BesselK1Factor {
    double value;
    bool scaled;
};

inline BesselK1Factor bessel_k1_or_scaled(const double z)
{
    if (z >= scaled_bessel_k1_from) {
        return {scaled_bessel_k1_fit(z), true};
    }
    return {bessel_k1_small(z), false};
}

} // namespace nig
