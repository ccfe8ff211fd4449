// Integrals of the standardised density by 12-point Gauss-Legendre panels marching away from a finite end.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "nig/numerics/density_slope.hpp"
#include "nig/numerics/gauss_legendre.hpp"
#include "nig/numerics/panel_width.hpp"
#include "nig/numerics/standard_density.hpp"
#include "nig/numerics/tail_bounds.hpp"

namespace nig {

namespace detail {

// A tail ends once a rigorous bound on the rest is below this share of the sum.
constexpr double panel_tail_share = 1e-16;

// Panels stop here, short of the largest double; the rest of a tail is taken from its asymptotic form.
constexpr double panels_top = 0.25 * std::numeric_limits<double>::max();

/*
 * A guard against a march that never ends, raised as an error rather than
 * returning a partial sum. A march ends once the bound on the rest is met,
 * and its panels grow geometrically up to the top of the doubles (in the log
 * map, in steps of up to 8 in log y); the most that one march took over
 * 200,000 random shapes (a from 1e-3 to 1e6, |b| up to a, b = +-a among
 * them) and points (|y| up to 1e308, and about the mode) was 11. The one
 * march that once ran into the guard had every node within an ulp of its
 * start (a tail that falls by e^8 within an ulp of y), which
 * upper_tail_panels now answers at once.
 */
constexpr int max_panels = 400;
constexpr const char* march_did_not_end_message =
    "cdf: the panel quadrature did not reach the end of its integral within 400 panels";

struct MarchState {
    double v;     // where the next panel starts
    double width; // the width it would like
    double sum;
    double aim = panel_spread; // the spread it may have
};

enum class MarchEnd { bound_met, end_reached, power_law };

// Below this estimated share of the rest the bound on it is worth evaluating.
constexpr double share_worth_bounding = 1e-12;

/*
 * f(y(v)) dy/dv, 0 where that is not finite; at a panel's twelve nodes at
 * once where f takes them so.
 */
template <class Variable, class F>
struct MarchIntegrand {
    const Variable& variable;
    const F& f;

    double operator()(const double v) const
    {
        const double value = f(variable.y(v)) * variable.jacobian(v);
        return std::isfinite(value) ? value : 0.0;
    }

    void batch(const double* v, double* out, const std::size_t n) const
    {
        evaluate_mapped(f, [this](const double t) { return variable.y(t); }, v, out, n);
        for (std::size_t i = 0; i < n; ++i) {
            const double value = out[i] * variable.jacobian(v[i]);
            out[i] = std::isfinite(value) ? value : 0.0;
        }
    }
};

/*
 * Panels from state.v towards v_end (possibly +inf) over f(y(v)) dy/dv,
 * until `finished(y, sum)` says the rest is negligible, the end is reached,
 * or `leaves_for_power_law(v)` hands the rest to the log map.
 */
template <class Variable, class F, class Finished, class PowerLaw>
MarchEnd march_panels(const Variable& variable, const F& f, const double v_end, const Finished& finished,
                      const PowerLaw& leaves_for_power_law, MarchState& state)
{
    const MarchIntegrand<Variable, F> integrand{variable, f};
    for (int panel = 0; panel < max_panels; ++panel) {
        if (!(state.v < v_end)) {
            return MarchEnd::end_reached;
        }
        const double reach = variable.reach(state.v, state.aim);
        // No narrower than a few ulp of v: a width that v + width rounds away never ends.
        const double least = 4.0 * std::numeric_limits<double>::epsilon() * std::fabs(state.v);
        double width = std::fmax(variable.limit(state.v, std::fmin(state.width, reach), state.aim), least);
        const bool last = !(state.v + width < v_end);
        if (last) {
            width = v_end - state.v;
        }
        const GaussLegendrePanel step = gauss_legendre_12_panel(integrand, state.v, width);
        const PanelShape shape = panel_shape(step);
        const bool negligible = step.integral <= panel_tail_share * state.sum;
        if (shape.spread > state.aim + 1.0 && !negligible && width > least) {
            state.width = width * redo_factor(shape, state.aim);
            continue;
        }
        // The nodes where they were meant to be: f(t_i + e_i) = f(t_i) (1 + e_i d/dt log f), with
        // d/dt log f = (alpha + 2 beta u) / (h / 2).
        const double rounding =
            (shape.alpha * step.rounding + 2.0 * shape.beta * step.rounding_moment) / (0.5 * width);
        state.sum += std::isfinite(rounding) ? step.integral + rounding : step.integral;
        state.v = last ? v_end : state.v + width;
        const NextPanel next = next_panel(step, shape, width, state.sum);
        state.aim = next.aim;
        state.width = next_width(width, shape, state.aim);
        if (last) {
            return MarchEnd::end_reached;
        }
        if (next.share < share_worth_bounding && finished(variable.y(state.v), state.sum)) {
            return MarchEnd::bound_met;
        }
        if (leaves_for_power_law(state.v)) {
            return MarchEnd::power_law;
        }
    }
    throw std::runtime_error(march_did_not_end_message);
}

} // namespace detail

/*
 * The integral of f over [y, inf), where f is g, or g / c for a constant c
 * whose logarithm is log_c, of a valid shape (for a lower tail, the mirror
 * image: b negated, f read at -y). Panels march out from y; where they stop
 * growing on a power-law tail the log map takes over. The march ends once
 * the bound on the rest of the tail is below 1e-16 of the sum.
 */
template <class F>
double upper_tail_panels(const StandardShape& shape, const double y, const double slope, const F& f,
                         const double log_c)
{
    const double log_share = std::log(detail::panel_tail_share);
    const auto finished = [&shape, log_c, log_share](const double t, const double sum) {
        return sum > 0.0 && log_upper_tail_remainder_bound(shape, t) - log_c <= log_share + std::log(sum);
    };
    // Past the mode, where e^(gamma + b y - a s) falls by less than an e-fold over s = sqrt(1 + y^2),
    // the power s^(-3/2) sets the pace.
    const auto power_law = [&shape](const double t) {
        return detail::exponential_rate(shape, t) * root_one_plus_square(t) < 1.0 &&
               log_density_slope(shape, t) < 0.0;
    };
    const auto never = [](double) { return false; };
    // What lies beyond the top of the double range, where the panels stop.
    const auto beyond_top = [&shape, log_c](const double sum) {
        return sum + std::exp(log_upper_tail_far_out(shape, detail::panels_top) - log_c);
    };
    if (!(y < detail::panels_top)) {
        return std::exp(log_upper_tail_far_out(shape, y) - log_c);
    }
    const double first_width = detail::first_panel_width(shape, y, slope);
    if (slope < 0.0 && first_width < 4.0 * std::numeric_limits<double>::epsilon() * std::fabs(y)) {
        // g falls by e^8 within a few ulp of y, so the whole tail lies there: f(y) / |slope| to
        // rounding, since the slope changes by the curvature a / s^3 over 1 / |slope|, nothing at such y.
        return f(y) / -slope;
    }
    detail::MarchState state{y, first_width, 0.0};
    const detail::MarchEnd plain_end =
        detail::march_panels(detail::PlainVariable{shape}, f, detail::panels_top, finished, power_law, state);
    if (plain_end != detail::MarchEnd::power_law) {
        return plain_end == detail::MarchEnd::end_reached ? beyond_top(state.sum) : state.sum;
    }
    const detail::LogVariable variable(shape, state.v);
    const auto exponential = [&variable](const double v) { return variable.exponential_efolds(v) >= 1.0; };
    detail::MarchState mapped{0.0, variable.reach(0.0, detail::panel_spread), state.sum};
    const detail::MarchEnd mapped_end =
        detail::march_panels(variable, f, variable.v_of(detail::panels_top), finished, exponential, mapped);
    if (mapped_end != detail::MarchEnd::power_law) {
        return mapped_end == detail::MarchEnd::end_reached ? beyond_top(mapped.sum) : mapped.sum;
    }
    // The exponential decay has set in: plain panels again.
    const double y_back = variable.y(mapped.v);
    detail::MarchState back{
        y_back, detail::first_panel_width(shape, y_back, log_density_slope(shape, y_back)), mapped.sum};
    const detail::MarchEnd back_end =
        detail::march_panels(detail::PlainVariable{shape}, f, detail::panels_top, finished, never, back);
    return back_end == detail::MarchEnd::end_reached ? beyond_top(back.sum) : back.sum;
}

/*
 * The integral of f over [y0, y1] (y0 < y1, both finite), marching from y0,
 * where f should be largest, to y1; f as in upper_tail_panels.
 */
template <class F>
double interval_panels(const StandardShape& shape, const double y0, const double y1, const double slope,
                       const F& f)
{
    const auto never_finished = [](double, double) { return false; };
    const auto never = [](double) { return false; };
    detail::MarchState state{y0, detail::first_panel_width(shape, y0, slope), 0.0};
    detail::march_panels(detail::PlainVariable{shape}, f, y1, never_finished, never, state);
    return state.sum;
}

} // namespace nig
