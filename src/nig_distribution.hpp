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
 * Logarithm of the exponentially scaled Bessel function, log(K1(z) e^z), for
 * z > 0, given log z as well so that it holds where z itself overflows.
 *
 * Below 700, K1(z) is a normal double and log K1(z) + z is exact to rounding.
 * From 700 on, K1 heads for underflow; the asymptotic expansion
 *   K1(z) e^z ~ sqrt(pi / (2z)) * sum_k prod_{j=1..k} (4 - (2j-1)^2) / (k! (8z)^k)
 * (Abramowitz & Stegun 9.7.2) has converged to double precision after a few
 * terms there: the eighth term is below 1e-21.
 */
inline double log_bessel_k1_scaled(const double z, const double log_z)
{
    if (z < 700.0) {
        return std::log(bessel_k1(z)) + z;
    }
    const double inv_8z = 1.0 / (8.0 * z);
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 8; ++k) {
        const double odd = 2.0 * k - 1.0;
        term *= (4.0 - odd * odd) / k * inv_8z;
        sum += term;
    }
    return 0.5 * (std::log(pi / 2.0) - log_z) + std::log(sum);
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
        return map_elements(input_array, [this](const double x_val) { return _pdf_single(x_val); });
    }

    Array cdf(const Array input_array) const
    {
        return map_elements(input_array, [this](const double x_val) { return _cdf_single(x_val); });
    }

    Array ppf(const Array input_array) const
    {
        return map_elements(input_array, [this](const double q) { return _ppf_single(q); });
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
            input_array,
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

        parallel_for(N, [&](const std::uint64_t i) {
            const double x_val = static_cast<double>(i) * step + start;
            const double u = norm_cdf(x_val);
            ppf_vals[i] = _ppf_single(u);
            q_vals[i] = x_val;
        });

        const auto count = static_cast<pybind11::ssize_t>(N);
        const Array q_array(count, q_vals.data());
        const Array ppf_array(count, ppf_vals.data());
        ppf_spline = std::make_unique<CubicSpline>(q_array, ppf_array);
        spline_initialized = true;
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
        if (!(a > 0.0 && std::fabs(b) <= a && a <= DBL_MAX) || std::isnan(y)) {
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
        const double w = std::fmax(1.0, std::fabs(y));
        const double u = y / w;
        const double s_w = std::hypot(u, 1.0 / w);
        const double gamma = std::sqrt(a - b) * std::sqrt(a + b);

        const double t_w = gamma * u - b / w;
        double z_plus_b_y_w;
        if (b * u >= 0.0) {
            z_plus_b_y_w = a * s_w + b * u;
        } else {
            const double h_w = std::hypot(a / w, gamma * u);
            z_plus_b_y_w = h_w * (h_w / (a * s_w - b * u));
        }
        const double exponent = -w * (t_w * (t_w / (z_plus_b_y_w + gamma / w)));

        const double log_s = std::log(w) + std::log(s_w);
        const double z = a * s_w * w;
        const double log_z = std::log(a) + log_s;
        const double log_g =
            std::log(a / detail::pi) - log_s + detail::log_bessel_k1_scaled(z, log_z) + exponent;
        return std::exp(log_g);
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
        const double gamma = std::sqrt((a - b) * (a + b));
        const double log_c = 0.5 * std::log(a / (2.0 * detail::pi)) + std::log1p(3.0 / (8.0 * a));
        return log_c + (gamma + (a + b) * y) - std::log(a + b);
    }

    double _log_upper_tail_bound(const double y) const
    {
        if (!(y >= 0.0) || !_has_tail_bounds()) {
            return detail::infinity;
        }
        const double gamma = std::sqrt((a - b) * (a + b));
        const double log_c = 0.5 * std::log(a / (2.0 * detail::pi)) + std::log1p(3.0 / (8.0 * a));
        return log_c + (gamma - (a - b) * y) - std::log(a - b);
    }

    /*
     * F(x) = integral of the density from -inf to x, by tanh-sinh quadrature of
     * the standardised density, so that neither loc nor scale changes the work:
     *   x <  loc:  F = integral_{-inf}^{y} g,
     *   x >= loc:  F = 1 - integral_{y}^{inf} g.
     * A NaN x reaches the second branch, where the integrator rejects the bound.
     */
    double _cdf_single(const double x) const
    {
        return _cdf_of(x, [this](const double t) { return _standard_pdf(t); });
    }

    /*
     * The distribution function of _cdf_single with the standardised density
     * passed in, so that the benchmark can count its evaluations; it also
     * reads the deepest quadrature level used through `deepest_level`.
     */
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
        if (std::isinf(y)) {
            // x itself is finite: (x - loc) / scale left the double range.
            return y < 0.0 ? 0.0 : 1.0;
        }
        // Tail masses that no double can show: below half the smallest
        // subnormal (2^-1075 = e^-745.13), F rounds to 0; below half an ulp
        // of 1 (2^-54 = e^-37.43), 1 - tail rounds to 1.
        if (x < loc && _log_lower_tail_bound(y) < -746.0) {
            return 0.0;
        }
        if (x >= loc && _log_upper_tail_bound(y) < -38.0) {
            return 1.0;
        }

        const auto integrand = [&density](const double t) {
            const double val = density(t);
            return std::isfinite(val) ? val : 0.0;
        };
        constexpr double tol = 1e-12;
        // Each integral is taken of the density divided by its value c at the
        // finite end when that is below 1: a far tail then has values of order
        // one, as the integrator's tests for a stalling refinement expect
        // (they compare absolute differences with fixed thresholds).
        //
        // The integrator may also give up refining on a heuristic (new area
        // apparently appearing at the ends) and return an estimate whose own
        // error bound misses the tolerance; for a thin band of bounds that
        // happens at a coarse level. Such an integral is taken again as two
        // pieces, split one unit inside a half-infinite interval or at the
        // middle of a finite one, whose nodes fall elsewhere.
        const auto integral = [this, &integrand, deepest_level](const double lower, const double upper) {
            const double end_value = integrand(std::isfinite(lower) ? lower : upper);
            const double c = end_value >= 1e-300 && end_value < 1.0 ? end_value : 1.0;
            const double inv_c = 1.0 / c;
            const auto scaled = [&integrand, inv_c](const double t) { return integrand(t) * inv_c; };
            const auto integrate = [&](const double from, const double to, double* error, double* l1) {
                std::size_t levels = 0;
                const double value = integrator.integrate(scaled, from, to, tol, error, l1, &levels);
                if (deepest_level != nullptr) {
                    *deepest_level = std::max(*deepest_level, levels);
                }
                return value;
            };
            double error = 0.0;
            double l1 = 0.0;
            double value = integrate(lower, upper, &error, &l1);
            if (error > tol * l1) {
                const double split = std::isfinite(lower) && std::isfinite(upper) ? 0.5 * (lower + upper)
                                     : std::isfinite(lower)                       ? lower + 1.0
                                                                                  : upper - 1.0;
                value = integrate(lower, split, nullptr, nullptr) + integrate(split, upper, nullptr, nullptr);
            }
            return c * value;
        };
        // The mass sits around the mean b / gamma of y, with standard deviation
        // sd = a / gamma^1.5. A peak that is narrow next to the unit scale of
        // the quadrature's nodes can fall between them when it lies well inside
        // the interval; then split the interval at the mean, so that the peak is
        // at an end, where the nodes cluster. Wider peaks, and peaks within one
        // sd of the end, need no split.
        const double gamma = std::sqrt((a - b) * (a + b));
        const double sd = a / (gamma * std::sqrt(gamma));
        const double y_mean = sd < 0.5 ? b / gamma : std::numeric_limits<double>::quiet_NaN();

        double result;
        if (x < loc) {
            result = y_mean < y - sd ? integral(-detail::infinity, y_mean) + integral(y_mean, y)
                                     : integral(-detail::infinity, y);
        } else {
            const double upper_tail = y + sd < y_mean
                                          ? integral(y, y_mean) + integral(y_mean, detail::infinity)
                                          : integral(y, detail::infinity);
            result = 1.0 - upper_tail;
        }
        // Rounding of an integral close to 1 must not leave [0, 1].
        return result < 0.0 ? 0.0 : (result > 1.0 ? 1.0 : result);
    }

    /*
     * The quantile: bracket the root of F(x) - q by widening steps of 100 scale
     * from loc, run Newton from the middle of the bracket, and fall back to
     * bisection over the bracket when Newton does not converge.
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
        const auto f = [this, q](const double x) { return _cdf_single(x) - q; };
        const auto fprime = [this](const double x) {
            const double val = _pdf_single(x);
            return std::isfinite(val) ? val : 0.0;
        };

        constexpr int max_iter = 100;
        double L = loc - scale * 100;
        double U = loc + scale * 100;

        // A candidate whose tail bound already shows f <= 0 (lower) or f >= 0
        // (upper) is taken without a quadrature; the factor 4 covers the
        // quadrature's rounding, so the decision is the one f would make.
        const double log_4 = std::log(4.0);
        const double log_q = std::log(q);
        const double log_1mq = std::log1p(-q);
        const auto surely_below_q = [&](const double x) {
            return _log_lower_tail_bound((x - loc) * _inv_scale) + log_4 < log_q;
        };
        const auto surely_above_q = [&](const double x) {
            return _log_upper_tail_bound((x - loc) * _inv_scale) + log_4 < log_1mq;
        };

        int iter = 0;
        while (!surely_below_q(L) && f(L) > 0) {
            if (iter == max_iter - 1) {
                throw std::runtime_error("Failed to find a suitable lower bound for PPF computation.");
            }
            L = L - scale * 100;
            ++iter;
        }
        iter = 0;
        while (!surely_above_q(U) && f(U) < 0) {
            if (iter == max_iter - 1) {
                throw std::runtime_error("Failed to find a suitable upper bound for PPF computation.");
            }
            U = U + scale * 100;
            ++iter;
        }

        constexpr double tol = 1e-12;
        constexpr int newton_max_iter = 50;
        const double x_restart = (L + U) * 0.5;
        double x = x_restart;
        for (int i = 0; i < newton_max_iter; ++i) {
            const double fx = f(x);
            const double fpx = fprime(x);
            if (std::fabs(fpx) < tol) {
                break;
            }
            const double dx = fx / fpx;
            x = x - dx;
            // Far from 0 the spacing of doubles exceeds tol, and the iterate
            // would hop between two neighbours for ever: a step of a few ulp
            // is convergence as well.
            if (std::fabs(dx) < tol || std::fabs(dx) <= 4.0 * DBL_EPSILON * std::fabs(x)) {
                return x;
            }
            if (x < L || x > U) {
                x = x_restart;
            }
        }

        const boost::math::tools::eps_tolerance<double> bisection_tol(30);
        if (scale > 0.0 && scale <= DBL_MAX) {
            // Bisect in y = (x - loc) / scale, so that the relative tolerance
            // follows the spread of the distribution rather than |loc|. With
            // loc = 0 and scale = 1 this is the bisection in x itself.
            const auto f_y = [&f, this](const double y_val) { return f(loc + scale * y_val); };
            const std::pair<double, double> r = boost::math::tools::bisect(
                f_y, (L - loc) * _inv_scale, (U - loc) * _inv_scale, bisection_tol);
            return loc + scale * ((r.first + r.second) * 0.5);
        }
        const std::pair<double, double> r = boost::math::tools::bisect(f, L, U, bisection_tol);
        return (r.first + r.second) * 0.5;
    }
};

} // namespace nig
