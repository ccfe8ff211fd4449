// The K1 kernel four lanes at a time over a block of elements, built once for the baseline (bench.cpp) and
// once for AVX2 + FMA (bench_avx2.cpp).
#pragma once

#include <cstdint>
#include <cstring>

#include "nig/numerics/bessel_k1e.hpp"

// Elements per call of a lane block: the benchmark's loop hands out blocks, each done four lanes at a time.
constexpr std::int64_t lane_block = 64;

// The AVX2 + FMA build of scaled_bessel_k1_block (bench_avx2.cpp), where NIG_BENCH_AVX2 is defined.
void scaled_bessel_k1_block_avx2(const double* z, double* out, std::int64_t n);

namespace {

/*
 * K1(z) e^z for z[0 ... n - 1], n <= lane_block: four lanes at a time, the
 * last n % 4 elements and the lanes below 0.75 (NaN from the lanes) one at a
 * time, as callers will. Each translation unit has its own copy, built for
 * its own target.
 */
inline void scaled_bessel_k1_block(const double* z, double* out, const std::int64_t n)
{
    using nig::double_lanes4;
    std::int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        double_lanes4 lanes;
        std::memcpy(&lanes, z + i, sizeof lanes);
        const double_lanes4 scaled = nig::scaled_bessel_k1_lanes<double_lanes4, nig::int64_lanes4>(lanes);
        std::memcpy(out + i, &scaled, sizeof scaled);
    }
    for (; i < n; ++i) {
        out[i] = nig::scaled_bessel_k1(z[i]);
    }
    for (std::int64_t k = 0; k < n; ++k) {
        if (!(z[k] >= nig::scaled_bessel_k1_from)) {
            out[k] = nig::scaled_bessel_k1(z[k]);
        }
    }
}

} // namespace
