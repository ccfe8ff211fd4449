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
#include "nig/runtime/map_elements.hpp"

namespace nig {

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
          _y_mode(standard_mode(_shape))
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
            input_array, element_cost_ns::map, [this, &spline] { spline = &ppf_table(); },
            [&spline](const double x_val) { return (*spline)(x_val); });
    }

    // The shape (a, b) with its constants, and the mode of the standardised density.
    const StandardShape& standard_shape() const { return _shape; }
    double standard_mode_y() const { return _y_mode; }

    // Whether x can be carried as y = (x - loc) / scale: a positive, finite scale with a finite reciprocal.
    bool has_valid_scale() const { return scale > 0.0 && scale <= DBL_MAX && _inv_scale <= DBL_MAX; }

private:
    const StandardShape _shape;
    const double _inv_scale;
    // The mode of the standardised density, where the cdf changes the side it integrates.
    const double _y_mode;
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

        if (solves_standard_quantiles()) {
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
                                            StandardDensity{_shape}, work);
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
     * f(x) = g((x - loc) / scale) / scale. Where g(y) has fallen below the
     * normal doubles (losing digits, or to 0) while a scale below 1 lifts
     * g(y) / scale back into them, the quotient is formed in logs.
     */
    double _pdf_single(const double x) const
    {
        const double y = (x - loc) * _inv_scale;
        const double g = standard_pdf(_shape, y);
        if (g < DBL_MIN && scale > 0.0 && scale < 1.0 && _shape.valid && std::isfinite(y)) {
            return std::exp(log_standard_pdf(_shape, y) - std::log(scale));
        }
        return g * _inv_scale;
    }

    /*
     * F(x), by quadrature of the standardised density g, so that neither loc
     * nor scale changes the work. Below the mode m of g the lower tail is
     * integrated, from it on the upper one (F(m) lies between about 0.09 and
     * 0.91 for every valid shape). With a scale that is not positive and
     * finite the branch stays at loc.
     */
    double _cdf_single(const double x) const
    {
        if (std::isinf(x)) {
            return x < 0.0 ? 0.0 : 1.0;
        }
        const double y = (x - loc) * _inv_scale;
        const bool valid_scale = has_valid_scale();
        const bool lower = valid_scale ? y < _y_mode : x < loc;
        return standard_cdf(_shape, y, lower, StandardDensity{_shape}, valid_scale);
    }

    /*
     * The quantiles are solved on y = (x - loc) / scale for a valid shape, a
     * positive, finite scale and a finite loc; loc and scale only map the
     * answer back, x = loc + scale y (rounded once), so that neither |loc| /
     * scale nor the size of scale changes the work or the relative accuracy.
     */
    bool solves_standard_quantiles() const
    {
        return _shape.valid && scale > 0.0 && scale <= DBL_MAX && std::isfinite(loc);
    }

    /*
     * The quantile: the standardised solver where it applies; elsewhere (the
     * parameters outside the valid set) the bracketed solver, whose results
     * there are kept. With a positive, finite scale that solver runs on y;
     * its derivative test is on the density of x, g(y) / scale.
     */
    double _ppf_single(const double q) const
    {
        if (solves_standard_quantiles()) {
            QuantileWork work;
            return std::fma(scale, standard_quantile(_shape, _y_mode, q, StandardDensity{_shape}, work), loc);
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
            const StandardDensity density{_shape};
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
