// class NIG: parameters, derived constants, element functions, the lazy table, the report line.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nig/numerics/bracketed_quantile.hpp"
#include "nig/numerics/constants.hpp"
#include "nig/numerics/cubic_spline.hpp"
#include "nig/numerics/density_slope.hpp"
#include "nig/numerics/quantile_solver.hpp"
#include "nig/numerics/standard_cdf.hpp"
#include "nig/numerics/standard_density.hpp"
#include "nig/numerics/table_nodes.hpp"
#include "nig/numerics/tail_bounds.hpp"
#include "nig/runtime/build_once.hpp"
#include "nig/runtime/interpreter_lock.hpp"
#include "nig/runtime/lane_dispatch.hpp"
#include "nig/runtime/map_elements.hpp"

namespace nig {

/*
 * The standardised density whose batches run on the lanes of this
 * processor's build (lane_dispatch.hpp): what every method of NIG integrates
 * and evaluates.
 */
struct LaneDensity : StandardDensity {
    void batch(const double* y, double* out, const std::size_t n) const { density_block(shape, y, out, n); }
};

// Standard normal distribution function, Phi(x) = erfc(-x / sqrt(2)) / 2.
inline double norm_cdf(const double x)
{
    return 0.5 * std::erfc(-x / root_two);
}

class NIG {
public:
    const double a;
    const double b;
    const double loc;
    const double scale;
    const std::size_t spline_points;

    NIG(const double a_, const double b_, const double loc_, const double scale_,
        const std::size_t spline_points_)
        : a(a_),
          b(b_),
          loc(loc_),
          scale(scale_),
          spline_points(spline_points_),
          _shape(make_standard_shape(a_, b_)),
          _inv_scale(1.0 / scale_),
          _y_mode(standard_mode(_shape)),
          _split(split_at_mode(_shape, _y_mode))
    {
        const int numProcs = omp_get_num_procs();
        const int maxThreads = omp_get_max_threads();
        const std::string line = "NIG is using: " + std::to_string(numProcs) + " Processors and " +
                                 std::to_string(maxThreads) + " Threads.\n";
        // Through the native stream to file descriptor 1, not through sys.stdout: one write of
        // the whole line, so that the lines of processes sharing the stream never interleave.
        // Whatever the stream already holds goes out first, so that the line cannot be split at
        // a full buffer. Writing may block (a full pipe whose reader is a Python thread of this
        // process): not with the interpreter lock held.
        const auto write_line = [&line] {
            std::cout.flush();
            std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
            std::cout.flush();
        };
        if (PyGILState_Check() != 0) {
            detail::without_interpreter_lock(write_line);
        } else {
            write_line();
        }
    }

    NIG(const NIG&) = delete;
    NIG& operator=(const NIG&) = delete;
    ~NIG() = default;

    Array pdf(const Array input_array) const
    {
        return map_blocks(
            input_array, element_cost_ns::pdf,
            [this](const double* x, double* out, const std::int64_t count) { pdf_block(x, out, count); });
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
            input_array, element_cost_ns::map, [this, &spline] { spline = &ppf_table(); },
            [&spline](const double x_val) { return (*spline)(x_val); });
    }

    // The shape (a, b) with its constants, the mode of the standardised density and F there.
    const StandardShape& standard_shape() const { return _shape; }
    double standard_mode_y() const { return _y_mode; }
    const ModeSplit& mode_split() const { return _split; }

    // Whether x can be carried as y = (x - loc) / scale: a positive, finite scale with a finite reciprocal.
    bool has_valid_scale() const { return scale > 0.0 && scale <= DBL_MAX && _inv_scale <= DBL_MAX; }

private:
    const StandardShape _shape;
    const double _inv_scale;
    // The mode of the standardised density, where the cdf changes the side it integrates.
    const double _y_mode;
    // F at the mode, from its smaller side; used where splits_at_mode().
    const ModeSplit _split;
    mutable std::unique_ptr<CubicSpline> ppf_spline;
    mutable detail::BuildOnce table_build;

    /*
     * The table, built by the first call that finds none; the calling thread
     * holds the interpreter lock. Calls that come while it is being built
     * wait for it, without the interpreter lock (the build gives it up for
     * most of its work and takes it back in between), and use it, or build
     * it themselves if that build failed. A call made on the building thread
     * itself, from a signal handler that runs during the build, fails: it
     * could only wait for the build that it interrupts. In a child forked
     * while another thread built the table, the child's first call builds
     * its own.
     */
    const CubicSpline& ppf_table() const
    {
        table_build.run([this] { build_ppf_spline(); },
                        "the table of nig_values_from_normal_values is being built on this thread");
        return *ppf_spline;
    }

    /*
     * The table of the normal-to-NIG map: exact quantiles F^-1(Phi(x)) at
     * N = spline_points nodes x_i = i * 10 / (N - 1) - 5, each node computed
     * from its index, the nodes solved in parallel (for a valid shape each
     * from its tail mass on its own side of the median, normal_node_tail).
     * A big table is built without the interpreter lock from start to end,
     * answering signals: its two vectors filled with zeros in slices (that
     * touches every page), the nodes solved in the parallel loop, the
     * spline solved through them.
     */
    void build_ppf_spline() const
    {
        // The spline's own limit; checked before the node vectors are allocated.
        if (spline_points > 2147483647u) {
            throw std::length_error("spline_points must be at most 2147483647");
        }
        // One node has no step 10 / (N - 1); none fails with the spline's own error.
        if (spline_points == 1) {
            throw std::invalid_argument(
                "spline_points = 1: the table of nig_values_from_normal_values needs at least 2 nodes");
        }
        CubicSpline::check_sizes(spline_points, spline_points);
        const std::size_t N = spline_points;
        const double spline_ns = element_cost_ns::table_spline * static_cast<double>(N);
        std::vector<double> q_vals;
        std::vector<double> ppf_vals;
        detail::without_interpreter_lock_polling(spline_ns, [&](const detail::SignalPoll& poll) {
            q_vals.reserve(N);
            ppf_vals.reserve(N);
            for (std::size_t size = 0; size < N;) {
                size = std::min(N, size + CubicSpline::progress_rows);
                q_vals.resize(size);
                ppf_vals.resize(size);
                poll();
            }
        });
        const double start = -5.0;
        const double end = 5.0;
        const double step = (end - start) / static_cast<double>(N - 1);

        if (standardises()) {
            // Runs of quantile_run_length nodes, each run on one thread and each node from its neighbour.
            const auto node_tail = [start, step](const std::int64_t i) {
                return normal_node_tail(static_cast<double>(i) * step + start);
            };
            const auto store = [&](const std::int64_t i, const double y) {
                const auto k = static_cast<std::size_t>(i);
                ppf_vals[k] = std::fma(scale, y, loc);
                q_vals[k] = static_cast<double>(i) * step + start;
            };
            const auto nodes = static_cast<std::int64_t>(N);
            const std::int64_t runs = (nodes + quantile_run_length - 1) / quantile_run_length;
            parallel_for(runs, element_cost_ns::table_node * static_cast<double>(quantile_run_length),
                         [&](const std::int64_t run) {
                             const std::int64_t first = run * quantile_run_length;
                             const std::int64_t last = std::min(nodes, first + quantile_run_length);
                             QuantileWork work;
                             solve_node_run(_shape, _y_mode, first, last, node_tail, store,
                                            LaneDensity{{_shape}}, work);
                         });
        } else {
            parallel_for(static_cast<std::int64_t>(N), element_cost_ns::table_node,
                         [&](const std::int64_t i) {
                             const double x_val = static_cast<double>(i) * step + start;
                             const double u = norm_cdf(x_val);
                             const auto k = static_cast<std::size_t>(i);
                             ppf_vals[k] = _ppf_single(u);
                             q_vals[k] = x_val;
                         });
        }

        std::unique_ptr<CubicSpline> spline;
        detail::without_interpreter_lock_polling(spline_ns, [&](const detail::SignalPoll& poll) {
            spline = std::make_unique<CubicSpline>(std::move(q_vals), std::move(ppf_vals), poll);
        });
        ppf_spline = std::move(spline);
    }

    /*
     * Valid parameters: a valid shape, a positive, finite scale and a finite
     * loc. For them every method works on y = (x - loc) / scale; loc and
     * scale only map x to y and back, so that neither |loc| / scale nor the
     * size of scale changes the work or the relative accuracy.
     */
    bool standardises() const
    {
        return _shape.valid && scale > 0.0 && scale <= DBL_MAX && std::isfinite(loc);
    }

    /*
     * F(m) of a shape whose density can be evaluated at the mode (below
     * a = 1e-300, K1(a s) would overflow near it, a density error there);
     * NaN where it is not known.
     */
    static ModeSplit split_at_mode(const StandardShape& shape, const double mode)
    {
        const ModeSplit none{mode, std::numeric_limits<double>::quiet_NaN(), true};
        if (!shape.valid || !(shape.a >= 1e-300)) {
            return none;
        }
        // Construction never fails: a shape whose tails cannot be integrated raises where the cdf is called.
        try {
            return nig::split_at_mode(shape, mode, LaneDensity{{shape}});
        } catch (const std::exception&) {
            return none;
        }
    }

    bool splits_at_mode() const { return standardises() && !std::isnan(_split.mass); }

    /*
     * y = (x - loc) / scale for valid parameters, formed so that it is
     * infinite only where y itself lies beyond the largest double (x - loc
     * or 1 / scale may overflow on the way); then log |y| is its size.
     */
    struct Offset {
        double y;
        double log_abs_y;
    };

    Offset offset_of(const double x) const
    {
        const double d = x - loc;
        double y = d * _inv_scale;
        if (std::isfinite(y) || !std::isfinite(x)) {
            return {y, std::numeric_limits<double>::quiet_NaN()};
        }
        // d / scale, or with both halved where d overflows (|x|, |loc| <= DBL_MAX).
        const double half_d = 0.5 * x - 0.5 * loc;
        y = std::isinf(d) ? 2.0 * (half_d / scale) : d / scale;
        const double log_abs_d =
            std::isinf(d) ? std::log(std::fabs(half_d)) + ln_two : std::log(std::fabs(d));
        return {y, log_abs_d - std::log(scale)};
    }

    /*
     * f(x) = g((x - loc) / scale) / scale. Where g(y) has fallen below the
     * normal doubles (losing digits, or to 0) while a scale below 1 lifts
     * g(y) / scale back into them, the quotient is formed in logs; where y
     * lies beyond the largest double, from the density's far-tail form.
     */
    double _pdf_single(const double x) const
    {
        double y = (x - loc) * _inv_scale;
        if (standardises()) {
            const Offset o = offset_of(x);
            if (std::isinf(o.y) && std::isfinite(x)) {
                return std::exp(log_standard_pdf_beyond_doubles(_shape, o.log_abs_y, o.y < 0.0) -
                                std::log(scale));
            }
            y = o.y;
        }
        const double g = standard_pdf(_shape, y);
        if (g < DBL_MIN && scale > 0.0 && scale < 1.0 && _shape.valid && std::isfinite(y)) {
            return std::exp(log_standard_pdf(_shape, y) - std::log(scale));
        }
        return g * _inv_scale;
    }

    /*
     * _pdf_single at x[0 ... count - 1], the densities of the common case
     * several lanes at a time. Each value is _pdf_single's for its point, up
     * to the last bits that the lanes' build may round otherwise.
     */
    void pdf_block(const double* x, double* out, const std::int64_t count) const
    {
        if (!_shape.valid) {
            for (std::int64_t i = 0; i < count; ++i) {
                out[i] = _pdf_single(x[i]);
            }
            return;
        }
        // A scale that is not positive and finite, or a loc that is not finite, has no far paths.
        const bool valid = standardises();
        double y[map_block_length];
        bool unusual = false;
        for (std::int64_t i = 0; i < count; ++i) {
            y[i] = (x[i] - loc) * _inv_scale;
            unusual = unusual || !std::isfinite(y[i]);
        }
        if (unusual && valid) {
            for (std::int64_t i = 0; i < count; ++i) {
                y[i] = offset_of(x[i]).y;
            }
        }
        density_block(_shape, y, out, static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) {
            const double g = out[i];
            out[i] = g * _inv_scale;
            if (valid && (std::isinf(y[i]) || (g < DBL_MIN && scale < 1.0 && std::isfinite(y[i])))) {
                // Beyond the doubles, or g lifted back into them by a small scale: in logs.
                out[i] = _pdf_single(x[i]);
            }
        }
    }

    /*
     * F(x), by quadrature of the standardised density g, so that neither loc
     * nor scale changes the work: each side of the mode of g integrates its
     * own tail (standard_cdf). Where y lies beyond the largest double, the
     * far-tail form of the tail mass. With invalid parameters the lower tail
     * is integrated below the mode (or below loc, for a scale that is not
     * positive and finite), the upper one from it on.
     */
    double _cdf_single(const double x) const
    {
        if (std::isinf(x)) {
            return x < 0.0 ? 0.0 : 1.0;
        }
        if (splits_at_mode()) {
            const Offset o = offset_of(x);
            if (std::isinf(o.y)) {
                const bool lower = o.y < 0.0;
                const double tail = std::exp(log_tail_mass_beyond_doubles(_shape, o.log_abs_y, lower));
                return lower ? tail : 1.0 - tail;
            }
            return standard_cdf(_shape, o.y, _split, LaneDensity{{_shape}});
        }
        const double y = (x - loc) * _inv_scale;
        const bool valid_scale = has_valid_scale();
        const bool lower = valid_scale ? y < _y_mode : x < loc;
        return standard_cdf(_shape, y, lower, LaneDensity{{_shape}}, valid_scale);
    }

    /*
     * The quantile: the standardised solver where it applies; elsewhere (the
     * parameters outside the valid set) the bracketed solver, whose results
     * there are kept. With a positive, finite scale that solver runs on y;
     * its derivative test is on the density of x, g(y) / scale.
     */
    /*
     * The quantile x = loc -+ scale u of q where u lies beyond the largest
     * double: from log u, finite wherever x itself is a double.
     */
    double quantile_beyond_doubles(const double q) const
    {
        const bool lower = q <= 0.5;
        const double log_u = log_quantile_beyond_doubles(_shape, lower ? q : 1.0 - q, lower);
        const double sign = lower ? -1.0 : 1.0;
        // Halved, so that loc - scale u may be a double where scale u is not.
        const double half_distance = std::exp(std::log(scale) + log_u - ln_two);
        return 2.0 * (0.5 * loc + sign * half_distance);
    }

    double _ppf_single(const double q) const
    {
        if (standardises()) {
            QuantileWork work;
            const double y = standard_quantile(_shape, _y_mode, q, LaneDensity{{_shape}}, work);
            if (std::isinf(y) && q > 0.0 && q < 1.0) {
                return quantile_beyond_doubles(q);
            }
            return std::fma(scale, y, loc);
        }
        // A NaN loc: NaN for every q in (0, 1), as the mapped answer loc + scale y would be.
        if (std::isnan(loc) && q > 0.0 && q < 1.0) {
            return loc;
        }
        // The quantiles of 0 and 1 are the ends of the real line.
        if (q == 0.0) {
            return -std::numeric_limits<double>::infinity();
        }
        if (q == 1.0) {
            return std::numeric_limits<double>::infinity();
        }
        const auto log_lower_bound = [this](const double y) { return log_lower_tail_bound(_shape, y); };
        const auto log_upper_bound = [this](const double y) { return log_upper_tail_bound(_shape, y); };
        if (has_valid_scale()) {
            const LaneDensity density{{_shape}};
            const double y = bracketed_quantile(
                q, 0.0, 100.0,
                [&](const double v) { return standard_cdf(_shape, v, v < _y_mode, density, true); },
                [this](const double v) { return standard_pdf(_shape, v); }, _inv_scale, log_lower_bound,
                log_upper_bound);
            return loc + scale * y;
        }
        const auto unknown = [](double) { return std::numeric_limits<double>::infinity(); };
        return bracketed_quantile(
            q, loc, scale * 100, [this](const double v) { return _cdf_single(v); },
            [this](const double v) { return _pdf_single(v); }, 1.0, unknown, unknown);
    }
};

} // namespace nig
