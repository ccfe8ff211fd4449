// The standardised density over a block of points, several lanes at a time.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>

#include "nig/numerics/bessel_k1e.hpp"
#include "nig/numerics/exp_lanes.hpp"
#include "nig/numerics/lanes.hpp"
#include "nig/numerics/standard_density.hpp"

namespace nig {

/*
 * g(y) as standard_pdf forms it where z = a s >= 0.75, lane by lane for a
 * valid shape, rearranged so that each lane takes two divisions:
 *   g(y) = a^2 / pi * P(1/z) (1/z)^(3/2) exp(E),   P(1/z) = sqrt(z) K1(z) e^z,  1/s = a / z,
 *   E = -t^2 / (z + b y + gamma)                        where b y >= 0,
 *   E = -t^2 (z - b y) / (a^2 + (gamma y)^2 + gamma (z - b y))   where b y < 0,
 * t = gamma y - b (the second from z + b y = (a^2 + (gamma y)^2) / (z - b y)).
 * Lanes outside the common case are NaN, for the one-lane path: z below 0.75
 * or beyond 1e300, a or |gamma y| beyond 1e150 (or a below 1e-150), E below
 * smallest_plain_exponent, and a NaN or infinite y.
 */
template <class V, class I>
NIG_LANE_INLINE V standard_pdf_lanes(const StandardShape& shape, const V& y)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    const double a = shape.a;
    const V s = bessel_k1_detail::lane_sqrt(y * y + 1.0);
    const V z = a * s;
    const V inverse_z = 1.0 / z;
    const V b_y = shape.b * y;
    const V gamma_y = shape.gamma * y;
    const V t = gamma_y - shape.b;
    const V z_minus_b_y = z - b_y;
    const I rising = static_cast<I>(b_y >= 0.0);
    const V numerator = select_lanes<V, I>(rising, V{} + 1.0, z_minus_b_y);
    const V denominator = select_lanes<V, I>(rising, z + b_y + shape.gamma,
                                             (a * a + gamma_y * gamma_y) + shape.gamma * z_minus_b_y);
    const V exponent = -(t * (t * numerator)) / denominator;
    const V root = root_scaled_bessel_k1_lanes<V, I>(z, inverse_z);
    const V factor = (a * shape.a_over_pi) * (root * (inverse_z * bessel_k1_detail::lane_sqrt(inverse_z)));
    const V g = factor * exp_lanes<V, I>(exponent);
    const V abs_gamma_y = select_lanes<V, I>(static_cast<I>(gamma_y < 0.0), -gamma_y, gamma_y);
    const bool squares_fit = a <= 1e150 && a >= 1e-150;
    const I common = static_cast<I>(z >= scaled_bessel_k1_from) & static_cast<I>(z <= 1e300) &
                     static_cast<I>(abs_gamma_y <= 1e150) &
                     static_cast<I>(exponent >= smallest_plain_exponent);
    const I keep = squares_fit ? common : static_cast<I>(z != z);
    return select_lanes<V, I>(keep, g, V{} + nan);
}

/*
 * g at y[0 ... n - 1] into out, for a valid shape: four lanes at a time, the
 * last group padded, and the points that the lanes leave NaN by
 * standard_pdf, so that every point's value depends on that point alone,
 * wherever it lies in a block. With V = double, standard_pdf throughout.
 */
template <class V, class I>
NIG_LANE_INLINE void standard_pdf_block(const StandardShape& shape, const double* y, double* out,
                                        const std::size_t n)
{
    if constexpr (lanes_detail::is_one_lane<V>) {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = standard_pdf(shape, y[i]);
        }
    } else {
        constexpr std::size_t width = static_cast<std::size_t>(lanes_detail::lane_count<V>);
        for (std::size_t i = 0; i < n; i += width) {
            const std::size_t count = n - i < width ? n - i : width;
            V lanes{};
            if (count == width) {
                std::memcpy(&lanes, y + i, sizeof lanes);
            } else {
                for (std::size_t k = 0; k < count; ++k) {
                    lanes[k] = y[i + k];
                }
            }
            const V g = standard_pdf_lanes<V, I>(shape, lanes);
            bool all_lanes = true;
            for (std::size_t k = 0; k < width; ++k) {
                all_lanes = all_lanes && g[k] == g[k];
            }
            if (all_lanes && count == width) {
                std::memcpy(out + i, &g, sizeof g);
                continue;
            }
            for (std::size_t k = 0; k < count; ++k) {
                out[i + k] = std::isnan(g[k]) ? standard_pdf(shape, y[i + k]) : g[k];
            }
        }
    }
}

} // namespace nig
