// The K1 kernel's lane block built for AVX2 and FMA (CMakeLists.txt gives this file alone -mavx2 -mfma);
// bench.cpp calls it only where the processor has both.
#include <cstdint>

#include "lane_block.hpp"

void scaled_bessel_k1_block_avx2(const double* z, double* out, const std::int64_t n)
{
    scaled_bessel_k1_block(z, out, n);
}
