// The normal-inverse Gaussian distribution: density, distribution function, quantile and the normal-to-NIG map.
#pragma once

#include <boost/math/policies/policy.hpp>
#include <boost/math/quadrature/tanh_sinh.hpp>
#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/tools/roots.hpp>
#include <boost/math/tools/toms748_solve.hpp>

#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "array_frame.hpp"
#include "cubic_spline.hpp"

namespace nig {

namespace detail {

constexpr double pi = 3.141592653589793;
constexpr double infinity = std::numeric_limits<double>::infinity();

/*
 * K1 keeps Boost's default error handling (errors are thrown) but is evaluated
 * in double: promoting to long double costs about six times as much and buys
 * at most 2 ulp. The density is the inner loop of cdf, ppf and the table build.
 */
using bessel_policy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;

inline double bessel_k1(const double z)
{
    // K1(0) is infinite: an overflow, raised here as Boost's own error, since
    // Boost releases disagree on the kind (later ones call it a domain error).
    if (z == 0.0) {
        return boost::math::policies::raise_overflow_error<double>(
            "boost::math::bessel_kn<%1%>(%1%,%1%)", "Overflow Error", bessel_policy());
    }
    return boost::math::cyl_bessel_k(1, z, bessel_policy());
}

inline bool is_normal_finite(const double v)
{
    return v >= DBL_MIN && v <= DBL_MAX;
}

/*
 * The series of the asymptotic expansion of K_nu for large z
 * (Abramowitz & Stegun 9.7.2),
 *   K_nu(z) e^z ~ sqrt(pi / (2z)) * sum_k prod_{j=1..k} (4 nu^2 - (2j-1)^2) / (k! (8z)^k),
 * for z >= 700, where eight terms reach double precision (the eighth is
 * below 1e-21) and K_nu itself heads for underflow.
 */
inline double bessel_k_asymptotic_sum(const double four_nu_squared, const double z)
{
    const double inv_8z = 1.0 / (8.0 * z);
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 8; ++k) {
        const double odd = 2.0 * k - 1.0;
        term *= (four_nu_squared - odd * odd) / k * inv_8z;
        sum += term;
    }
    return sum;
}

/*
 * Logarithm of the exponentially scaled Bessel function, log(K1(z) e^z), for
 * z > 0, given log z as well so that it holds where z itself overflows.
 * Below 700, K1(z) is a normal double and log K1(z) + z is exact to rounding;
 * from 700 on, the asymptotic expansion.
 */
inline double log_bessel_k1_scaled(const double z, const double log_z)
{
    if (z < 700.0) {
        return std::log(bessel_k1(z)) + z;
    }
    return 0.5 * (std::log(pi / 2.0) - log_z) + std::log(bessel_k_asymptotic_sum(4.0, z));
}

/*
 * K0(z) / K1(z) for z > 0. Below 1e-6 the leading terms of the two series,
 * K0(z) ~ log(2 / z) - euler_gamma and K1(z) ~ 1 / z (K1 overflows near
 * 5.6e-309); from 700 on the ratio of the two asymptotic series, since K0
 * and K1 themselves underflow there.
 */
inline double bessel_k0_k1_ratio(const double z)
{
    constexpr double euler_gamma = 0.5772156649015329;
    if (z < 1e-6) {
        return z * (std::log(2.0 / z) - euler_gamma);
    }
    if (z < 700.0) {
        return boost::math::cyl_bessel_k(0, z, bessel_policy()) / bessel_k1(z);
    }
    return bessel_k_asymptotic_sum(0.0, z) / bessel_k_asymptotic_sum(4.0, z);
}

/*
 * The mode of the standardised density g(y) for a > 0, |b| <= a; 0 for
 * invalid parameters. It is the root of
 *   d/dy log g(y) = b - 2 y / s^2 - a (y / s) K0(a s) / K1(a s),  s = sqrt(1 + y^2),
 * which lies between 0 and the mean b / gamma (where the derivative is
 * -b (2 gamma / a^2 - (1 - K0 / K1)) < 0), on the side of b's sign: the
 * density with -b is the mirror image, so the mode is solved for |b|.
 * Below the mode the density rises, above it the density falls.
 */
inline double standard_mode(const double a, const double b)
{
    if (!(a > 0.0 && a <= DBL_MAX && std::fabs(b) <= a) || b == 0.0) {
        return 0.0;
    }
    const double beta = std::fabs(b);
    const auto slope = [a, beta](const double y) {
        const double s = std::hypot(1.0, y);
        return beta - 2.0 * (y / s) / s - a * (y / s) * bessel_k0_k1_ratio(a * s);
    };
    const double gamma = std::sqrt(a - beta) * std::sqrt(a + beta);
    double hi = beta / gamma;
    double slope_hi = std::isfinite(hi) && hi > 0.0 ? slope(hi) : 1.0;
    if (!(slope_hi < 0.0)) {
        // gamma = 0 (|b| = a, infinite mean) or a mean that rounding moved below the mode.
        hi = std::isfinite(hi) && hi > 0.0 ? hi : 1.0;
        for (int doubling = 0; doubling < 1100 && !(slope_hi < 0.0); ++doubling) {
            hi *= 2.0;
            slope_hi = slope(hi);
        }
        if (!(slope_hi < 0.0)) {
            return 0.0;
        }
    }
    std::uintmax_t max_iter = 100;
    const std::pair<double, double> r = boost::math::tools::toms748_solve(
        slope, 0.0, hi, beta, slope_hi, boost::math::tools::eps_tolerance<double>(52), max_iter);
    return std::copysign(0.5 * (r.first + r.second), b);
}

} // namespace detail

// Standard normal distribution function, Phi(x) = erfc(-x / sqrt(2)) / 2.
inline double norm_cdf(const double x)
{
    return 0.5 * std::erfc(-x / 1.4142135623730951);
}

// Lets the benchmark-only module count density evaluations; nothing in the package defines it.
struct benchmark_access;

class NIG {
    friend struct benchmark_access;

public:
    using TanhSinh = boost::math::quadrature::tanh_sinh<double>;

    double a;
    double b;
    double loc;
    double scale;
    std::size_t spline_points;

    NIG(const double a_, const double b_, const double loc_, const double scale_,
        const std::size_t spline_points_)
        : a(a_), b(b_), loc(loc_), scale(scale_), spline_points(spline_points_),
          integrator(shared_integrator())
    {
        // a^2 - b^2 as (a - b)(a + b): no cancellation when |b| is close to |a|.
        _exp_sqrt_a2_b2 = std::exp(std::sqrt((a - b) * (a + b)));
        _inv_scale = 1.0 / scale;
        _gamma = std::sqrt(a - b) * std::sqrt(a + b);
        _y_mode = detail::standard_mode(a, b);

        const int numProcs = omp_get_num_procs();
        const int maxThreads = omp_get_max_threads();
        // Through the native stream to file descriptor 1, not through sys.stdout.
        std::cout << "NIG is using: " << numProcs << " Processors and " << maxThreads
                  << " Threads." << std::endl;
    }

    NIG(const NIG&) = delete;
    NIG& operator=(const NIG&) = delete;
    ~NIG() = default;

    Array pdf(const Array input_array) const
    {
        return map_elements(input_array, element_cost_ns::pdf,
                            [this](const double x_val) { return _pdf_single(x_val); });
    }

    Array cdf(const Array input_array) const
    {
        return map_elements(input_array, element_cost_ns::cdf,
                            [this](const double x_val) { return _cdf_single(x_val); });
    }

    Array ppf(const Array input_array) const
    {
        return map_elements(input_array, element_cost_ns::ppf,
                            [this](const double q) { return _ppf_single(q); });
    }

    /*
     * y = F^-1(Phi(x)) for normal values x, through a cubic spline of exact
     * quantiles at spline_points normal values from -5 to 5. The table is built
     * by the first call, on the calling thread before the element loop.
     */
    Array nig_values_from_normal_values(const Array input_array) const
    {
        const CubicSpline* spline = nullptr;
        return map_elements(
            input_array, element_cost_ns::map,
            [this, &spline] {
                if (!spline_initialized) {
                    build_ppf_spline();
                }
                spline = ppf_spline.get();
            },
            [&spline](const double x_val) { return (*spline)(x_val); });
    }

private:
    double _exp_sqrt_a2_b2;
    double _inv_scale;
    // gamma = sqrt(a^2 - b^2), for the far path and the cdf's integrand.
    double _gamma;
    // The mode of the standardised density, where the cdf changes the side it integrates.
    double _y_mode;
    mutable TanhSinh integrator;
    mutable std::unique_ptr<CubicSpline> ppf_spline;
    mutable bool spline_initialized = false;

    /*
     * Boost's tanh-sinh builds its levels beyond the seventh on first use and
     * publishes the new level count before the level is filled, so integrations
     * running at the same time can read a half-built row. All levels are
     * therefore built here, once per process and on one thread, and every
     * object's integrator is a copy that shares these tables (copies share
     * them through Boost's reference-counted handle).
     *
     * A jump inside the interval keeps the error estimate shrinking only like
     * the step size, steadily enough that the integrator never gives up early,
     * and tolerance 0 is never met: the warm-up walks every level that an
     * integration can ask for.
     */
    static const TanhSinh& shared_integrator()
    {
        static const TanhSinh prebuilt = [] {
            TanhSinh warm; // 15 levels, smallest complement 4 * DBL_MIN
            warm.integrate([](const double t) { return t < 0.3 ? 0.0 : 1.0; }, -1.0, 1.0, 0.0);
            return warm;
        }();
        return prebuilt;
    }

    /*
     * The table of the normal-to-NIG map: exact quantiles F^-1(Phi(x)) at
     * N = spline_points nodes x_i = i * 10 / (N - 1) - 5, each node computed
     * from its index, the nodes solved in parallel.
     */
    void build_ppf_spline() const
    {
        // The spline's own limit; checked before the node vectors are allocated.
        if (spline_points > 2147483647u) {
            throw std::length_error("spline_points must be at most 2147483647");
        }
        const std::size_t N = spline_points;
        std::vector<double> q_vals(N, 0.0);
        std::vector<double> ppf_vals(N, 0.0);
        const double start = -5.0;
        const double end = 5.0;
        const double step = (end - start) / static_cast<double>(N - 1);

        parallel_for(static_cast<std::int64_t>(N), element_cost_ns::table_node, [&](const std::int64_t i) {
            const double x_val = static_cast<double>(i) * step + start;
            const double u = norm_cdf(x_val);
            const auto k = static_cast<std::size_t>(i);
            ppf_vals[k] = _ppf_single(u);
            q_vals[k] = x_val;
        });

        const auto count = static_cast<pybind11::ssize_t>(N);
        const Array q_array(count, q_vals.data());
        const Array ppf_array(count, ppf_vals.data());
        ppf_spline = std::make_unique<CubicSpline>(q_array, ppf_array);
        spline_initialized = true;
    }

    // a > 0 finite and |b| <= a: the parameters for which the far path and the logarithm hold.
    bool _has_valid_shape() const
    {
        return a > 0.0 && a <= DBL_MAX && std::fabs(b) <= a;
    }

    /*
     * Density of the standardised variable y = (x - loc) / scale:
     *   g(y) = a / pi * K1(a s) / s * exp(gamma + b y),  s = sqrt(1 + y^2), gamma = sqrt(a^2 - b^2).
     * The density of x is g(y) / scale.
     */
    double _standard_pdf(const double y) const
    {
        const double sqrt_one_plus_y2 = std::sqrt(y * y + 1.0);
        // exp(b y) on its own: merged with gamma it would hide which factor left the range.
        const double exp_b_y = std::exp(b * y);
        const double right_factor = exp_b_y * _exp_sqrt_a2_b2;
        const double k1 = detail::bessel_k1(a * sqrt_one_plus_y2);
        if (detail::is_normal_finite(k1) && detail::is_normal_finite(exp_b_y)
            && detail::is_normal_finite(_exp_sqrt_a2_b2)) {
            const double left_factor = (a * k1) / (detail::pi * sqrt_one_plus_y2);
            return left_factor * right_factor;
        }
        if (!_has_valid_shape() || std::isnan(y)) {
            // Invalid parameters or NaN: the plain product, whatever IEEE makes of it.
            const double left_factor = (a * k1) / (detail::pi * sqrt_one_plus_y2);
            return left_factor * right_factor;
        }
        return _standard_pdf_far(y);
    }

    /*
     * The density where K1 underflows or an exponential leaves the double range
     * (far tails, large a). Same formula in log space,
     *   log g(y) = log(a / pi) - log s + log(K1(z) e^z) + E,  z = a s,  E = gamma + b y - z,
     * with E rearranged so that it keeps its digits when its terms cancel:
     * since z^2 - (b y + gamma)^2 = (gamma y - b)^2,
     *   E = -(gamma y - b)^2 / (z + b y + gamma),
     * and where b y < 0, z + b y = (a^2 + gamma^2 y^2) / (z - b y).
     * Every length is carried divided by w = max(1, |y|) (s = w s_w and so on),
     * so that nothing overflows however large y or a is.
     */
    double _standard_pdf_far(const double y) const
    {
        if (std::isinf(y)) {
            return 0.0;
        }
        return std::exp(_log_standard_pdf(y));
    }

    // The lengths of the far path for a finite y, all divided by w = max(1, |y|).
    struct ScaledLengths {
        double w;        // max(1, |y|)
        double s_w;      // s / w
        double exponent; // E = gamma + b y - z
    };

    ScaledLengths _scaled_lengths(const double y) const
    {
        const double w = std::fmax(1.0, std::fabs(y));
        const double u = y / w;
        const double s_w = std::hypot(u, 1.0 / w);

        const double t_w = _gamma * u - b / w;
        double z_plus_b_y_w;
        if (b * u >= 0.0) {
            z_plus_b_y_w = a * s_w + b * u;
        } else {
            const double h_w = std::hypot(a / w, _gamma * u);
            z_plus_b_y_w = h_w * (h_w / (a * s_w - b * u));
        }
        const double exponent = -w * (t_w * (t_w / (z_plus_b_y_w + _gamma / w)));
        return {w, s_w, exponent};
    }

    // log g(y) for valid parameters and finite y, by the far path's formula.
    double _log_standard_pdf(const double y) const
    {
        const ScaledLengths l = _scaled_lengths(y);
        const double log_s = std::log(l.w) + std::log(l.s_w);
        const double z = a * l.s_w * l.w;
        const double log_z = std::log(a) + log_s;
        return std::log(a / detail::pi) - log_s + detail::log_bessel_k1_scaled(z, log_z) + l.exponent;
    }

    /*
     * The density as the cdf integrates it. Where z = a s is large, K1(z) ~ e^-z
     * and exp(gamma + b y) nearly cancel, and the rounding of their large
     * exponents (about z ulp) would leave the density off by a factor that
     * does not integrate to 1: the two tails then fail to add up to 1 by some
     * 1e-14 at a = 400. There the exponents are combined first,
     *   g(y) = a / pi * (K1(z) e^z) / s * exp(E),
     * with K1(z) e^z formed from the rounded z (a slowly varying function of
     * it) and E = gamma + b y - z free of cancellation, as in the far path.
     */
    double _cdf_density(const double y) const
    {
        // a (1 + |y|) bounds z from above, and from below up to a factor sqrt(2).
        const double z_bound = a * (1.0 + std::fabs(y));
        if (!(z_bound > 32.0) || !_has_valid_shape()) {
            return _standard_pdf(y);
        }
        const double sqrt_one_plus_y2 = std::sqrt(y * y + 1.0);
        const double z = a * sqrt_one_plus_y2;
        if (!(z < 700.0)) {
            // K1(z) heads for underflow: all of it in logs.
            return _standard_pdf_far(y);
        }
        const double k1_scaled = detail::bessel_k1(z) * std::exp(z);
        const double exponent = _scaled_lengths(y).exponent;
        return a / detail::pi * k1_scaled / sqrt_one_plus_y2 * std::exp(exponent);
    }

    double _pdf_single(const double x) const
    {
        const double y = (x - loc) * _inv_scale;
        return _standard_pdf(y) * _inv_scale;
    }

    /*
     * Logarithms of upper bounds on the tail masses of the standardised
     * variable Y beyond y, for valid parameters (a > 0, |b| < a, scale > 0);
     * +inf where no bound is known. From K1(z) <= sqrt(pi / (2z)) e^-z (1 + 3 / (8z))
     * for z > 0 and s = sqrt(1 + t^2) >= max(1, |t|):
     *   g(t) <= c exp(gamma + b t - a |t|),  c = sqrt(a / (2 pi)) (1 + 3 / (8a)),
     * so that
     *   P(Y < y) <= c exp(gamma - (a + b) |y|) / (a + b)   for y <= 0,
     *   P(Y > y) <= c exp(gamma - (a - b) y) / (a - b)     for y >= 0.
     * Kept in logs: the bounds reach far below the smallest double.
     */
    bool _has_tail_bounds() const
    {
        return a > 0.0 && a <= DBL_MAX && std::fabs(b) < a && _inv_scale > 0.0 && _inv_scale <= DBL_MAX;
    }

    double _log_lower_tail_bound(const double y) const
    {
        if (!(y <= 0.0) || !_has_tail_bounds()) {
            return detail::infinity;
        }
        const double log_c = 0.5 * std::log(a / (2.0 * detail::pi)) + std::log1p(3.0 / (8.0 * a));
        return log_c + (_gamma + (a + b) * y) - std::log(a + b);
    }

    double _log_upper_tail_bound(const double y) const
    {
        if (!(y >= 0.0) || !_has_tail_bounds()) {
            return detail::infinity;
        }
        const double log_c = 0.5 * std::log(a / (2.0 * detail::pi)) + std::log1p(3.0 / (8.0 * a));
        return log_c + (_gamma - (a - b) * y) - std::log(a - b);
    }

    // Whether x can be carried as y = (x - loc) / scale: a positive, finite scale with a finite reciprocal.
    bool _has_valid_scale() const
    {
        return scale > 0.0 && scale <= DBL_MAX && _inv_scale <= DBL_MAX;
    }

    /*
     * The standardised density for the quadrature: its value and, where that
     * value is too small to scale by, its logarithm (valid parameters only).
     * The benchmark replaces it with a counting copy.
     */
    struct StandardDensity {
        const NIG& dist;
        double operator()(const double y) const { return dist._cdf_density(y); }
        double log(const double y) const { return dist._log_standard_pdf(y); }
    };

    /*
     * F(x) = integral of the density from -inf to x, by tanh-sinh quadrature of
     * the standardised density g, so that neither loc nor scale changes the
     * work. The smaller side is integrated: below the mode m of g,
     *   F = integral_{-inf}^{y} g,
     * and from the mode on
     *   F = 1 - integral_{y}^{inf} g,
     * so that a small F keeps its relative accuracy wherever the bulk lies
     * (F(m) lies between about 0.09 and 0.91 for every valid parameter set).
     * g rises towards m and falls beyond it, so every integrand is largest at
     * the integral's finite end, whatever the width of the peak and however far
     * off the bulk of the mass is. With a scale that is not positive and finite
     * the branch stays at loc.
     * A NaN x reaches the second branch, where the integrator rejects the bound.
     */
    double _cdf_single(const double x) const
    {
        return _cdf_of(x, StandardDensity{*this});
    }

    template <class Density>
    double _cdf_of(const double x, const Density& density, std::size_t* deepest_level = nullptr) const
    {
        if (x == -detail::infinity) {
            return 0.0;
        }
        if (x == detail::infinity) {
            return 1.0;
        }
        const double y = (x - loc) * _inv_scale;
        const bool lower = _has_valid_scale() ? y < _y_mode : x < loc;
        return _standard_cdf(y, lower, density, deepest_level);
    }

    /*
     * The distribution function of the standardised variable at y, from the
     * lower tail (lower) or as 1 - the upper tail.
     */
    template <class Density>
    double _standard_cdf(const double y, const bool lower, const Density& density,
                         std::size_t* deepest_level = nullptr) const
    {
        if (std::isinf(y)) {
            // x itself is finite: (x - loc) / scale left the double range.
            return y < 0.0 ? 0.0 : 1.0;
        }
        // Tail masses that no double can show: below half the smallest
        // subnormal (2^-1075 = e^-745.13), F rounds to 0; below half an ulp
        // of 1 (2^-54 = e^-37.43), 1 - tail rounds to 1.
        if (lower && _log_lower_tail_bound(y) < -746.0) {
            return 0.0;
        }
        if (!lower && _log_upper_tail_bound(y) < -38.0) {
            return 1.0;
        }
        const double tail = lower ? _tail_integral(-detail::infinity, y, density, deepest_level)
                                  : _tail_integral(y, detail::infinity, density, deepest_level);
        const double result = lower ? tail : 1.0 - tail;
        // Rounding of an integral close to 1 must not leave [0, 1].
        return result < 0.0 ? 0.0 : (result > 1.0 ? 1.0 : result);
    }

    /*
     * The integral of g over a half-infinite interval whose finite end is
     * where g is largest.
     *
     * The integrand is g divided by its value c at the finite end (when c is
     * below 1), so that it is of order one there: the integrator's tests for
     * a stalling refinement compare absolute differences with fixed
     * thresholds, and would stop a far-tail integral early. Where c is too
     * small to divide by (below 1e-300, subnormal or 0), the ratio is formed
     * in logs, exp(log g(t) - log c), and the result is carried as
     * exp(log c + log integral): the tail may lie below the smallest double.
     *
     * The integrator may also give up refining on a heuristic (new area
     * apparently appearing at the ends) and return an estimate whose own
     * error bound misses the tolerance; for a thin band of bounds that
     * happens at a coarse level. Such an integral is taken again as two
     * pieces, split one unit inside the interval, whose nodes fall elsewhere.
     */
    template <class Density>
    double _tail_integral(const double lower, const double upper, const Density& density,
                          std::size_t* deepest_level) const
    {
        constexpr double tol = 1e-12;
        const auto integrand = [&density](const double t) {
            const double val = density(t);
            return std::isfinite(val) ? val : 0.0;
        };
        const double end = std::isfinite(lower) ? lower : upper;
        const double end_value = integrand(end);

        const auto integrate = [this, lower, upper, deepest_level](const auto& f) {
            const auto once = [&](const double from, const double to, double* error, double* l1) {
                std::size_t levels = 0;
                const double value = integrator.integrate(f, from, to, tol, error, l1, &levels);
                if (deepest_level != nullptr) {
                    *deepest_level = std::max(*deepest_level, levels);
                }
                return value;
            };
            double error = 0.0;
            double l1 = 0.0;
            const double value = once(lower, upper, &error, &l1);
            if (error > tol * l1) {
                const double split = std::isfinite(lower) ? lower + 1.0 : upper - 1.0;
                return once(lower, split, nullptr, nullptr) + once(split, upper, nullptr, nullptr);
            }
            return value;
        };

        if (end_value < 1e-300 && _has_valid_shape() && std::isfinite(end)) {
            const double log_c = density.log(end);
            const auto ratio = [&density, log_c](const double t) {
                const double val = std::exp(density.log(t) - log_c);
                return std::isfinite(val) ? val : 0.0;
            };
            const double value = integrate(ratio);
            return value > 0.0 ? std::exp(log_c + std::log(value)) : 0.0;
        }
        const double c = end_value >= 1e-300 && end_value < 1.0 ? end_value : 1.0;
        const double inv_c = 1.0 / c;
        return c * integrate([&integrand, inv_c](const double t) { return integrand(t) * inv_c; });
    }

    /*
     * The quantile: bracket the root of F(x) - q by widening steps of 100 scale
     * from loc, run Newton from the middle of the bracket, and fall back to
     * bisection over the bracket when Newton does not converge.
     *
     * With a positive, finite scale all three run on y = (x - loc) / scale
     * (steps of 100 from 0), and loc and scale only map the answer back:
     * the arithmetic then does not depend on |loc| / scale or on the size of
     * scale, and the decisions are those taken in x up to the rounding of
     * the bracket's ends. Newton's derivative test is on the density of x,
     * g(y) / scale, as in x; its step is F / g in y.
     */
    double _ppf_single(const double q) const
    {
        // The quantiles of 0 and 1 are the ends of the real line.
        if (q == 0.0) {
            return -detail::infinity;
        }
        if (q == 1.0) {
            return detail::infinity;
        }
        if (_has_valid_scale()) {
            const StandardDensity density{*this};
            const double y = _solve_quantile(
                q, 0.0, 100.0, [&](const double v) { return _standard_cdf(v, v < _y_mode, density); },
                [this](const double v) { return _standard_pdf(v); }, _inv_scale);
            return loc + scale * y;
        }
        return _solve_quantile(
            q, loc, scale * 100, [this](const double v) { return _cdf_single(v); },
            [this](const double v) { return _pdf_single(v); }, 1.0);
    }

    /*
     * The root of F(v) - q, v being y (valid scale) or x itself: the bracket
     * search from start in steps of `step`, Newton from the bracket's middle
     * with derivative G (the density in v; G * x_per_v is the density of x,
     * which the derivative test reads) and the bisection fallback.
     */
    template <class Cdf, class Density>
    double _solve_quantile(const double q, const double start, const double step, const Cdf& cdf,
                           const Density& density, const double x_per_v) const
    {
        const auto f = [&cdf, q](const double v) { return cdf(v) - q; };
        const auto fprime = [&density](const double v) {
            const double val = density(v);
            return std::isfinite(val) ? val : 0.0;
        };

        constexpr int max_iter = 100;
        double L = start - step;
        double U = start + step;

        // A candidate whose tail bound already shows f <= 0 (lower) or f >= 0
        // (upper) is taken without a quadrature; the factor 4 covers the
        // quadrature's rounding, so the decision is the one f would make. The
        // bounds hold for valid parameters only, where v is y.
        const double log_4 = std::log(4.0);
        const double log_q = std::log(q);
        const double log_1mq = std::log1p(-q);
        const auto surely_below_q = [&](const double v) {
            return _log_lower_tail_bound(v) + log_4 < log_q;
        };
        const auto surely_above_q = [&](const double v) {
            return _log_upper_tail_bound(v) + log_4 < log_1mq;
        };

        int iter = 0;
        while (!surely_below_q(L) && f(L) > 0) {
            if (iter == max_iter - 1) {
                throw std::runtime_error("Failed to find a suitable lower bound for PPF computation.");
            }
            L = L - step;
            ++iter;
        }
        iter = 0;
        while (!surely_above_q(U) && f(U) < 0) {
            if (iter == max_iter - 1) {
                throw std::runtime_error("Failed to find a suitable upper bound for PPF computation.");
            }
            U = U + step;
            ++iter;
        }

        constexpr double tol = 1e-12;
        constexpr int newton_max_iter = 50;
        const double v_restart = (L + U) * 0.5;
        double v = v_restart;
        for (int i = 0; i < newton_max_iter; ++i) {
            const double fv = f(v);
            const double fpv = fprime(v);
            if (std::fabs(fpv * x_per_v) < tol) {
                break;
            }
            const double dv = fv / fpv;
            v = v - dv;
            // Far from 0 the spacing of doubles exceeds tol, and the iterate
            // would hop between two neighbours for ever: a step of at most
            // two ulp is convergence as well.
            if (std::fabs(dv) < tol || std::fabs(dv) <= 2.0 * DBL_EPSILON * std::fabs(v)) {
                return v;
            }
            if (v < L || v > U) {
                v = v_restart;
            }
        }

        // The bisection reads only the signs of f at the ends and whether f is
        // exactly 0, which f / q shares with f; but the product of its end
        // values, which it tests for a sign change, no longer underflows to
        // 0 when q is tiny (f(L) = -q at an L where F is 0).
        const auto relative_f = [&f, q](const double t) { return f(t) / q; };
        const boost::math::tools::eps_tolerance<double> bisection_tol(30);
        const std::pair<double, double> r = boost::math::tools::bisect(relative_f, L, U, bisection_tol);
        return (r.first + r.second) * 0.5;
    }
};

} // namespace nig
