// nig's own K1 kernel: K1(z) e^z from fits in 1/z, also several lanes at a time; K1(z) from its series.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "nig/numerics/bessel_k1_fits.hpp"
#include "nig/numerics/lanes.hpp"

/*
 * The kernel's functions live in an inline namespace named after the
 * instruction set the translation unit is built for, so that a dispatched
 * AVX2 + FMA build beside the baseline one keeps its own copies: the linker
 * keeps one copy of an inline function, and the wrong one would run AVX
 * instructions where there are none, or take vectors from the wrong
 * registers. Callers name them as nig::... all the same.
 */
#ifndef NIG_TARGET_NAMESPACE
#if defined(__AVX512F__)
#define NIG_TARGET_NAMESPACE target_avx512
#elif defined(__AVX2__) && defined(__FMA__)
#define NIG_TARGET_NAMESPACE target_avx2_fma
#elif defined(__AVX__)
#define NIG_TARGET_NAMESPACE target_avx
#else
#define NIG_TARGET_NAMESPACE target_baseline
#endif
#endif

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
 * 0 < z < 0.75 (the figures the generator reached are in bessel_k1_fits.hpp),
 * whether or not the compiler fuses a * b + c. Below 1/DBL_MAX (about
 * 5.56e-309) K1 exceeds the largest double: +inf.
 *
 * No errors are raised here: K1(0) = +inf, NaN for z < 0 and for NaN.
 * bessel_k1_checked.hpp raises the errors that callers report.
 */
constexpr double scaled_bessel_k1_from = bessel_k1_fits::scaled_from;

inline namespace NIG_TARGET_NAMESPACE {

namespace bessel_k1_detail {

/*
 * The lanes of V: a double is one lane, a GCC/clang vector of doubles has
 * sizeof(V) / sizeof(double). I is std::int64_t or the integer vector of the
 * same shape.
 */
using lanes_detail::is_one_lane;
using lanes_detail::lane_count;

// The interval of the scaled fit: the number of interval ends at or below z, 0 for z < 0.75 and NaN.
template <class V, class I>
NIG_LANE_INLINE I scaled_interval(const V& z)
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
NIG_LANE_INLINE V gather_column(const I& index, const int column)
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

// Lane 0 of an index.
template <class V, class I>
NIG_LANE_INLINE auto first_lane(const I& index)
{
    if constexpr (is_one_lane<V>) {
        return index;
    } else {
        return index[0];
    }
}

// Whether every lane of an interval index holds the same value (one lane: always).
template <class V, class I>
NIG_LANE_INLINE bool all_lanes_equal(const I& index)
{
    if constexpr (is_one_lane<V>) {
        return true;
    } else {
        bool equal = true;
        for (int k = 1; k < lane_count<V>; ++k) {
            equal = equal && index[k] == index[0];
        }
        return equal;
    }
}

// sqrt lane by lane: the vector extensions have no square root of their own.
template <class V>
NIG_LANE_INLINE V lane_sqrt(const V& v)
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
NIG_LANE_INLINE V nan_below_switch(const V& z, const V& value)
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

} // namespace bessel_k1_detail

/*
 * sqrt(z) K1(z) e^z = P_i(1/z - c_i) lane by lane for z >= 0.75, given
 * t = 1/z (a caller that needs 1/z anyway forms it once); NaN in
 * lanes with z < 0.75 or NaN, which callers evaluate with bessel_k1_small
 * (its logarithm has no lane form here). V is double with I = std::int64_t,
 * or a GCC/clang vector of doubles with the integer vector of its
 * comparisons (double_lanes4, int64_lanes4). The same operations in the
 * same order for every V, so every lane equals the scalar result built with
 * the same flags (a compiler that fuses a * b + c for one target and not for
 * another changes last bits, within the promise either way).
 *
 * Row i of the table holds c_i, the low part of the constant coefficient,
 * then the coefficients p_0 ... p_10 of P_i:
 *   P_i(x) = p_0 + (x Q_i(x) + low),   Q_i(x) = p_1 + p_2 x + ... + p_10 x^9,   x = 1/z - c_i,
 * the constant added last with its low part; x is exact (t within a factor 2
 * of c_i) on all but the last interval, where it hardly matters.
 */
template <class V, class I>
NIG_LANE_INLINE V root_scaled_bessel_k1_lanes(const V& z, const V& t)
{
    static_assert(bessel_k1_fits::scaled_degree == 10, "Estrin's scheme below is written out for degree 10");
    const I interval = bessel_k1_detail::scaled_interval<V, I>(z);
    // Neighbouring points mostly share their interval: then every lane takes the same row, read once.
    const bool shared = bessel_k1_detail::all_lanes_equal<V>(interval);
    const auto row = [&interval, shared](const int column) {
        return shared ? V{} + bessel_k1_fits::scaled_rows[bessel_k1_detail::first_lane<V>(interval)][column]
                      : bessel_k1_detail::gather_column<V>(interval, column);
    };
    const auto p = [&row](const int power) { return row(2 + power); };
    const V x = t - row(0);
    // Q(x) by Estrin's scheme: pairs of coefficients, then pairs of pairs with x^2, x^4 and x^8, so that
    // the chain of dependent steps is 4 long where Horner's rule has 9.
    const V x2 = x * x;
    const V x4 = x2 * x2;
    const V x8 = x4 * x4;
    const V q12 = p(1) + p(2) * x;
    const V q34 = p(3) + p(4) * x;
    const V q56 = p(5) + p(6) * x;
    const V q78 = p(7) + p(8) * x;
    const V q910 = p(9) + p(10) * x;
    const V q1234 = q12 + q34 * x2;
    const V q5678 = q56 + q78 * x2;
    const V q18 = q1234 + q5678 * x4;
    const V q = q18 + q910 * x8;
    // P(x) = p_0 + (x Q(x) + low)
    const V root_scaled = p(0) + (q * x + row(1));
    return bessel_k1_detail::nan_below_switch<V, I>(z, root_scaled);
}

// K1(z) e^z itself: the fit over sqrt(z).
template <class V, class I>
NIG_LANE_INLINE V scaled_bessel_k1_lanes(const V& z)
{
    return root_scaled_bessel_k1_lanes<V, I>(z, 1.0 / z) / bessel_k1_detail::lane_sqrt(z);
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
    const double w = std::log(z) * bessel_k1_detail::polynomial(bessel_k1_fits::small_a, u) +
                     bessel_k1_detail::polynomial(bessel_k1_fits::small_c, u);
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

} // namespace NIG_TARGET_NAMESPACE
} // namespace nig
