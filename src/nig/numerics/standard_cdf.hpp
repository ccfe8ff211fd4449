// The standardised distribution function by quadrature of the density over the smaller tail.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "nig/numerics/density_lanes.hpp"
#include "nig/numerics/density_slope.hpp"
#include "nig/numerics/panel_quadrature.hpp"
#include "nig/numerics/standard_density.hpp"
#include "nig/numerics/tail_bounds.hpp"

namespace nig {

/*
 * The density as the quadrature reads it: its value, and its logarithm where
 * the value is too small to scale by. Tests and benchmarks may pass their own
 * (a counting wrapper, say) to the functions below.
 */
struct StandardDensity {
    StandardShape shape;
    double operator()(const double y) const { return standard_pdf(shape, y); }
    double log(const double y) const { return log_standard_pdf(shape, y); }
    void batch(const double* y, double* out, const std::size_t n) const
    {
        standard_pdf_block<double, std::int64_t>(shape, y, out, n);
    }
};

// What a NaN bound of integration raises (std::domain_error, ValueError in Python).
constexpr const char* nan_bound_message =
    "Error in function tanh_sinh<double>::integrate: The domain of integration is not sensible; please check "
    "the bounds.";

namespace detail {

/*
 * Below this the largest value of g on the interval is not integrated as it
 * is: the integrand is g(t) / c, formed in logs as exp(log g(t) - log c), and
 * the result is carried as exp(log c + log integral), since the mass may lie
 * below the smallest double. Above it every value that matters (down to
 * 1e-16 of the mass) is a normal double.
 */
constexpr double smallest_plain_density = 1e-200;

// Tail masses that no double can show: below half the smallest subnormal
// (2^-1075 = e^-745.13) F rounds to 0; below half an ulp of 1 (2^-54 =
// e^-37.43) 1 - tail rounds to 1.
constexpr double log_mass_rounding_to_zero = -746.0;
constexpr double log_mass_rounding_off_one = -38.0;

// Rounding of an integral close to 1 must not leave [0, 1].
inline double clamp_unit(const double p)
{
    return p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p);
}

// The shape seen from the other end: g(-y; a, b) = g(y; a, -b).
inline StandardShape mirrored(const StandardShape& shape)
{
    return {shape.a, -shape.b, shape.gamma, shape.a_over_pi, shape.valid};
}

// The density read at -y, for integrals run on the mirror image.
template <class Density>
struct MirroredDensity {
    const Density& density;
    double operator()(const double y) const { return density(-y); }
    double log(const double y) const { return density.log(-y); }
    void batch(const double* y, double* out, const std::size_t n) const
    {
        evaluate_mapped(density, [](const double t) { return -t; }, y, out, n);
    }
};

/*
 * The integral of g over [y, y_end] (y_end > y, possibly +inf) of the shape
 * as given, for panels that march from y. The integrand is g itself where
 * its largest value on the interval is at least smallest_plain_density, and
 * g / c in logs otherwise, c that largest value: g(y) where g falls away
 * from y, else g at the mode (clamped to the interval). A valid shape only;
 * `slope` is that of log g at y, `start_value` g(y).
 */
template <class Density>
double integral_from(const StandardShape& shape, const double y, const double y_end, const Density& density,
                     const double slope, const double start_value)
{
    const bool tail = std::isinf(y_end);
    if (tail && !(y < panels_top)) {
        // Beyond the panels' reach: the asymptotic tail, whose ratio to g(y) (about 2 y) may overflow.
        return std::exp(log_upper_tail_far_out(shape, y));
    }
    if (start_value >= smallest_plain_density) {
        return tail ? upper_tail_panels(shape, y, slope, density, 0.0)
                    : interval_panels(shape, y, y_end, slope, density);
    }
    double peak = y;
    if (slope > 0.0) {
        peak = std::fmin(std::fmax(standard_mode(shape), y), y_end);
    }
    const double log_c = density.log(peak);
    const auto scaled = [&density, log_c](const double t) { return std::exp(density.log(t) - log_c); };
    const double integral = tail ? upper_tail_panels(shape, y, slope, scaled, log_c)
                                 : interval_panels(shape, y, y_end, slope, scaled);
    return integral > 0.0 ? std::exp(log_c + std::log(integral)) : 0.0;
}

/*
 * The upper tail of the shape as given, from y. Where g still rises at y
 * (y below the mode), the tail holds more than the mass above the mode,
 * which is at least 0.09 for every valid shape: it is 1 - the lower tail at
 * y, which is integrated from y on its falling side and keeps the upper
 * tail's relative accuracy.
 */
template <class Density>
double upper_tail_from(const StandardShape& shape, const double y, const Density& density)
{
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (!shape.valid) {
        // The density is NaN everywhere, or its Bessel factor raises here.
        density(y);
        return 0.0;
    }
    const double slope = log_density_slope(shape, y);
    if (slope > 0.0) {
        const StandardShape mirror = mirrored(shape);
        return 1.0 -
               integral_from(mirror, -y, infinity, MirroredDensity<Density>{density}, -slope, density(y));
    }
    return integral_from(shape, y, infinity, density, slope, density(y));
}

} // namespace detail

/*
 * The tail mass of Y beyond y: P(Y < y) (lower) or P(Y > y), each carried
 * with its own relative accuracy (never as 1 - the other side). Cheapest and
 * most accurate where g falls away from y (below the mode for the lower tail,
 * above it for the upper one), but right for every y.
 */
template <class Density>
double standard_tail_mass(const StandardShape& shape, const double y, const bool lower,
                          const Density& density)
{
    if (std::isnan(y)) {
        throw std::domain_error(nan_bound_message);
    }
    if (std::isinf(y)) {
        return (y < 0.0) == lower ? 0.0 : 1.0;
    }
    if (lower) {
        return detail::upper_tail_from(detail::mirrored(shape), -y,
                                       detail::MirroredDensity<Density>{density});
    }
    return detail::upper_tail_from(shape, y, density);
}

/*
 * The tail mass beyond y on the side where g falls away from y (lower: y at
 * or below the mode, P(Y < y); else y at or above it, P(Y > y)), integrated
 * from y for a valid shape. At the mode itself the slope of log g is 0 up to
 * rounding, and its sign must not send the integral to the other side.
 */
template <class Density>
double falling_tail_mass(const StandardShape& shape, const double y, const bool lower, const Density& density)
{
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (lower) {
        const StandardShape mirror = detail::mirrored(shape);
        return detail::integral_from(mirror, -y, infinity, detail::MirroredDensity<Density>{density},
                                     std::fmin(log_density_slope(mirror, -y), 0.0), density(y));
    }
    return detail::integral_from(shape, y, infinity, density, std::fmin(log_density_slope(shape, y), 0.0),
                                 density(y));
}

/*
 * The mass of Y between y0 and y1 (finite, y0 <= y1): the integral of g over
 * [y0, y1], wherever the interval lies relative to the mode, marched from
 * the end where g is larger.
 */
template <class Density>
double standard_mass_between(const StandardShape& shape, const double y0, const double y1,
                             const Density& density)
{
    if (std::isnan(y0) || std::isnan(y1)) {
        throw std::domain_error(nan_bound_message);
    }
    if (!(y0 < y1)) {
        return 0.0;
    }
    if (!shape.valid) {
        density(y0);
        return 0.0;
    }
    const double g0 = density(y0);
    const double g1 = density(y1);
    if (g0 >= g1) {
        return detail::integral_from(shape, y0, y1, density, log_density_slope(shape, y0), g0);
    }
    const StandardShape mirror = detail::mirrored(shape);
    return detail::integral_from(mirror, -y1, -y0, detail::MirroredDensity<Density>{density},
                                 log_density_slope(mirror, -y1), g1);
}

/*
 * The distribution function of Y at y, from the lower tail (lower),
 *   F = integral_{-inf}^{y} g,
 * or as 1 - the upper tail,
 *   F = 1 - integral_{y}^{inf} g.
 * Callers integrate the smaller side of the mode of g, so that a small F
 * keeps its relative accuracy wherever the bulk lies, and every integrand is
 * largest at the integral's finite end. The tail bounds are consulted only
 * where they hold (tail_bounds_hold: a valid shape and a positive, finite
 * scale behind y). A NaN y is rejected as a bound of integration.
 */
template <class Density>
double standard_cdf(const StandardShape& shape, const double y, const bool lower, const Density& density,
                    const bool tail_bounds_hold)
{
    if (std::isinf(y)) {
        return y < 0.0 ? 0.0 : 1.0;
    }
    if (tail_bounds_hold) {
        if (lower && log_lower_tail_bound(shape, y) < detail::log_mass_rounding_to_zero) {
            return 0.0;
        }
        if (!lower && log_upper_tail_bound(shape, y) < detail::log_mass_rounding_off_one) {
            return 1.0;
        }
    }
    const double tail = standard_tail_mass(shape, y, lower, density);
    return detail::clamp_unit(lower ? tail : 1.0 - tail);
}

/*
 * F(m) at the mode m of g, as the side where it is at most 1/2 gives it:
 * the lower tail at m, or 1 - the upper tail there (lower_small false).
 * By symmetry it is exactly 1/2 where b = 0.
 */
struct ModeSplit {
    double mode;
    double mass;
    bool lower_small;
};

template <class Density>
ModeSplit split_at_mode(const StandardShape& shape, const double mode, const Density& density)
{
    if (shape.b == 0.0) {
        return {mode, 0.5, true};
    }
    const double lower = falling_tail_mass(shape, mode, true, density);
    if (lower <= 0.5) {
        return {mode, lower, true};
    }
    return {mode, 1.0 - falling_tail_mass(shape, mode, false, density), false};
}

/*
 * The distribution function of Y at a finite y, for a valid shape whose
 * scale is positive and finite. Each side of the mode integrates its own
 * tail from y, where g is largest:
 *   F = integral_{-inf}^{y} g  below the mode,  F = 1 - integral_{y}^{inf} g  from it on.
 * The two sides meet at the mode with the rounding of two different
 * integrals, of the order of an ulp of 1 - F(m); below 1/2 that is many ulps
 * of F. So on the side of the mode where F is the larger, and up to the
 * median, F is F(m) plus or minus the mass between m and y instead:
 * continuous at the mode, and within an ulp of the direct tail at the median,
 * where the ulps of F are as large as the rounding of either form.
 */
template <class Density>
double standard_cdf(const StandardShape& shape, const double y, const ModeSplit& split,
                    const Density& density)
{
    if (y < split.mode) {
        if (log_lower_tail_bound(shape, y) < detail::log_mass_rounding_to_zero) {
            return 0.0;
        }
        const double lower = falling_tail_mass(shape, y, true, density);
        if (split.lower_small || lower <= 0.5) {
            return detail::clamp_unit(lower);
        }
        return detail::clamp_unit(split.mass - standard_mass_between(shape, y, split.mode, density));
    }
    if (log_upper_tail_bound(shape, y) < detail::log_mass_rounding_off_one) {
        return 1.0;
    }
    const double upper = falling_tail_mass(shape, y, false, density);
    if (!split.lower_small || upper <= 0.5) {
        return detail::clamp_unit(1.0 - upper);
    }
    return detail::clamp_unit(split.mass + standard_mass_between(shape, split.mode, y, density));
}

} // namespace nig
