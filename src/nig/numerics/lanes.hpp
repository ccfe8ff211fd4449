// Several lanes at a time: the vector types of the kernels and how their lane code is inlined.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

/*
 * The kernels written for lanes are templates over the value type V: double
 * (one lane, with I = std::int64_t) or a GCC/clang vector of doubles (with
 * the integer vector of its comparisons, -1 where true). They are always
 * inlined, so that a caller built for AVX2 + FMA (a target attribute) runs
 * them as AVX2 code, and no copy of them is ever called across targets with
 * vectors as arguments (which changes the calling convention: -Wpsabi).
 */
#if defined(__GNUC__)
#define NIG_LANE_INLINE __attribute__((always_inline)) inline
#else
#define NIG_LANE_INLINE inline
#endif

namespace nig {

#if defined(__GNUC__)
// Four lanes: one AVX register where the target has AVX, two SSE2 registers on plain x86-64.
using double_lanes4 = double __attribute__((vector_size(32)));
using int64_lanes4 = std::int64_t __attribute__((vector_size(32)));
#endif

namespace lanes_detail {

template <class V>
constexpr bool is_one_lane = std::is_same_v<V, double>;

template <class V>
constexpr int lane_count = static_cast<int>(sizeof(V) / sizeof(double));

} // namespace lanes_detail

// `when_true` where the mask (a comparison: true, or -1 in a lane) is set, else `when_false`.
template <class V, class I>
NIG_LANE_INLINE V select_lanes(const I& mask, const V& when_true, const V& when_false)
{
    if constexpr (lanes_detail::is_one_lane<V>) {
        return mask ? when_true : when_false;
    } else {
        I true_bits;
        I false_bits;
        std::memcpy(&true_bits, &when_true, sizeof when_true);
        std::memcpy(&false_bits, &when_false, sizeof when_false);
        const I bits = (mask & true_bits) | (~mask & false_bits);
        V result;
        std::memcpy(&result, &bits, sizeof result);
        return result;
    }
}

} // namespace nig
