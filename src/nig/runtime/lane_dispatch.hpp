// Which build of the lane kernels runs: AVX2 + FMA where the processor has both, else plain x86-64.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "nig/numerics/density_lanes.hpp"

namespace nig {
namespace detail {

/*
 * The module is built for plain x86-64, so that it runs on every such
 * processor. The density's lane code is built a second time for AVX2 + FMA
 * (a target attribute; the lane templates are always inlined into it), and
 * chosen at run time. On one machine every point is always computed by the
 * same build, whatever block or thread it falls to, so results do not depend
 * on the number of threads; on a machine without AVX2 they differ in the last
 * bits, within every accuracy promise.
 */
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define NIG_HAS_AVX2_BUILD 1

__attribute__((target("avx2,fma"))) inline void
standard_pdf_block_avx2(const StandardShape& shape, const double* y, double* out, const std::size_t n)
{
    standard_pdf_block<double_lanes4, int64_lanes4>(shape, y, out, n);
}

inline bool processor_has_avx2_fma()
{
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}
#endif

/*
 * For tests only: the plain x86-64 build on a machine with AVX2, so that the
 * suite can run on it too: forced_baseline through a C function that nig.cpp
 * exports to tests (Python does not see it), or for a whole test run,
 * child processes included, by NIG_TEST_BASELINE=1 in the environment
 * (make test-baseline), read once.
 */
inline std::atomic<bool> forced_baseline{false};

inline bool baseline_by_environment()
{
    static const bool forced = [] {
        const char* const value = std::getenv("NIG_TEST_BASELINE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return forced;
}

inline bool uses_avx2_build()
{
#ifdef NIG_HAS_AVX2_BUILD
    return !forced_baseline.load(std::memory_order_relaxed) && !baseline_by_environment() &&
           processor_has_avx2_fma();
#else
    return false;
#endif
}

} // namespace detail

// g at y[0 ... n - 1] into out, for a valid shape, by the build that this processor runs.
inline void density_block(const StandardShape& shape, const double* y, double* out, const std::size_t n)
{
#ifdef NIG_HAS_AVX2_BUILD
    if (detail::uses_avx2_build()) {
        detail::standard_pdf_block_avx2(shape, y, out, n);
        return;
    }
#endif
    standard_pdf_block<double, std::int64_t>(shape, y, out, n);
}

} // namespace nig
