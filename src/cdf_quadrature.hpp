// The standardised distribution function by quadrature of the density over the smaller tail.
#pragma once

#include <boost/math/quadrature/tanh_sinh.hpp>

#include <cmath>
#include <limits>

#include "density_shape.hpp"
#include "standard_density.hpp"

namespace nig {

/*
 * The density as the quadrature reads it: its value, and its logarithm where
 * the value is too small to scale by. Tests and benchmarks may pass their own
 * (a counting wrapper, say) to the functions below.
 */
struct StandardDensity {
    StandardShape shape;
    double operator()(const double y) const { return integrand_pdf(shape, y); }
    double log(const double y) const { return log_standard_pdf(shape, y); }
};

namespace detail {

constexpr double cdf_tolerance = 1e-12;

/*
 * Below this the value of the integrand at the interval's finite end is not
 * used to scale by: its reciprocal would overflow or lose digits to gradual
 * underflow, and the ratio g(t) / c is formed in logs instead.
 */
constexpr double smallest_scaling_density = 1e-300;

// Tail masses that no double can show: below half the smallest subnormal
// (2^-1075 = e^-745.13) F rounds to 0; below half an ulp of 1 (2^-54 =
// e^-37.43) 1 - tail rounds to 1.
constexpr double log_mass_rounding_to_zero = -746.0;
constexpr double log_mass_rounding_off_one = -38.0;

using TanhSinh = boost::math::quadrature::tanh_sinh<double>;

/*
 * Boost's tanh-sinh builds its levels beyond the seventh on first use and
 * publishes the new level count before the level is filled, so integrations
 * running at the same time can read a half-built row. All levels are
 * therefore built here, once per process and on one thread, and every
 * integration uses these tables read-only.
 *
 * A jump inside the interval keeps the error estimate shrinking only like
 * the step size, steadily enough that the integrator never gives up early,
 * and tolerance 0 is never met: the warm-up walks every level that an
 * integration can ask for.
 */
inline const TanhSinh& shared_integrator()
{
    static const TanhSinh prebuilt = [] {
        TanhSinh warm; // 15 levels, smallest complement 4 * DBL_MIN
        warm.integrate([](const double t) { return t < 0.3 ? 0.0 : 1.0; }, -1.0, 1.0, 0.0);
        return warm;
    }();
    return prebuilt;
}

} // namespace detail

/*
 * The integral of g over a half-infinite interval whose finite end is where
 * g is largest.
 *
 * The integrand is g divided by its value c at the finite end (when c is
 * below 1), so that it is of order one there: the integrator's tests for a
 * stalling refinement compare absolute differences with fixed thresholds,
 * and would stop a far-tail integral early. Where c is too small to divide
 * by, the ratio is formed in logs, exp(log g(t) - log c), and the result is
 * carried as exp(log c + log integral): the tail may lie below the smallest
 * double.
 *
 * The integrator may also give up refining on a heuristic (new area
 * apparently appearing at the ends) and return an estimate whose own error
 * bound misses the tolerance; for a thin band of bounds that happens at a
 * coarse level. Such an integral is taken again as two pieces, split one
 * unit inside the interval, whose nodes fall elsewhere.
 */
template <class Density>
double tail_integral(const double lower, const double upper, const Density& density, const bool valid_shape)
{
    constexpr double tol = detail::cdf_tolerance;
    const detail::TanhSinh& integrator = detail::shared_integrator();
    const auto integrand = [&density](const double t) {
        const double val = density(t);
        return std::isfinite(val) ? val : 0.0;
    };
    const double end = std::isfinite(lower) ? lower : upper;
    const double end_value = integrand(end);

    const auto integrate = [&integrator, lower, upper](const auto& f) {
        double error = 0.0;
        double l1 = 0.0;
        const double value = integrator.integrate(f, lower, upper, tol, &error, &l1);
        if (error > tol * l1) {
            const double split = std::isfinite(lower) ? lower + 1.0 : upper - 1.0;
            return integrator.integrate(f, lower, split, tol) + integrator.integrate(f, split, upper, tol);
        }
        return value;
    };

    if (end_value < detail::smallest_scaling_density && valid_shape && std::isfinite(end)) {
        const double log_c = density.log(end);
        const auto ratio = [&density, log_c](const double t) {
            const double val = std::exp(density.log(t) - log_c);
            return std::isfinite(val) ? val : 0.0;
        };
        const double value = integrate(ratio);
        return value > 0.0 ? std::exp(log_c + std::log(value)) : 0.0;
    }
    const double c = end_value >= detail::smallest_scaling_density && end_value < 1.0 ? end_value : 1.0;
    const double inv_c = 1.0 / c;
    return c * integrate([&integrand, inv_c](const double t) { return integrand(t) * inv_c; });
}

/*
 * The tail mass of Y beyond y: P(Y < y) (lower) or P(Y > y), each carried
 * with its own relative accuracy (never as 1 - the other side). Cheapest and
 * most accurate where g falls away from y (below the mode for the lower tail,
 * above it for the upper one), but right for every y.
 */
template <class Density>
double standard_tail_mass(const StandardShape& shape, const double y, const bool lower, const Density& density)
{
    constexpr double infinity = std::numeric_limits<double>::infinity();
    if (std::isinf(y)) {
        return (y < 0.0) == lower ? 0.0 : 1.0;
    }
    return lower ? tail_integral(-infinity, y, density, shape.valid)
                 : tail_integral(y, infinity, density, shape.valid);
}

/*
 * The mass of Y between y0 and y1 (finite, y0 <= y1): the integral of g over
 * [y0, y1], wherever the interval lies relative to the mode.
 */
template <class Density>
double standard_mass_between(const StandardShape& shape, const double y0, const double y1, const Density& density)
{
    (void)shape;
    const auto integrand = [&density](const double t) {
        const double val = density(t);
        return std::isfinite(val) ? val : 0.0;
    };
    return detail::shared_integrator().integrate(integrand, y0, y1, detail::cdf_tolerance);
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
 * scale behind y). A NaN y reaches the second branch, where the integrator
 * rejects the bound.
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
    const double result = lower ? tail : 1.0 - tail;
    // Rounding of an integral close to 1 must not leave [0, 1].
    return result < 0.0 ? 0.0 : (result > 1.0 ? 1.0 : result);
}

} // namespace nig
