// Gauss-Legendre rules on one interval: 5, 10 and 12 points.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace nig {

/*
 * For f = e^(lambda y) over a width w the n-point rule's relative error is
 *   (lambda w)^2n (n!)^4 / ((2n + 1) ((2n)!)^3):
 * 4e-13 (lambda w)^10 for five points, 6e-31 (lambda w)^20 for ten and
 * 9e-39 (lambda w)^24 for twelve (4e-17 at lambda w = 8). A singularity at
 * distance d from the middle costs about (2d / w)^-2n.
 *
 * Nodes and weights of the half rule on [0, 1] (the rule is symmetric),
 * to 17 digits, from Newton's iteration on P_n at 40 digits.
 */
namespace detail {

constexpr std::array<double, 3> gauss_legendre_5_nodes = {0.0, 0.5384693101056831, 0.9061798459386640};
constexpr std::array<double, 3> gauss_legendre_5_weights = {0.5688888888888889, 0.4786286704993665,
                                                            0.2369268850561891};

constexpr std::array<double, 5> gauss_legendre_10_nodes = {
    0.1488743389816312, 0.4333953941292472, 0.6794095682990244, 0.8650633666889845, 0.9739065285171717};
constexpr std::array<double, 5> gauss_legendre_10_weights = {
    0.2955242247147529, 0.2692667193099963, 0.2190863625159820, 0.1494513491505806, 0.0666713443086881};

constexpr std::array<double, 6> gauss_legendre_12_nodes = {0.12523340851146892, 0.36783149899818019,
                                                           0.58731795428661745, 0.76990267419430469,
                                                           0.90411725637047486, 0.98156063424671925};
constexpr std::array<double, 6> gauss_legendre_12_weights = {0.24914704581340279, 0.23349253653835481,
                                                             0.20316742672306592, 0.16007832854334623,
                                                             0.10693932599531843, 0.047175336386511827};

} // namespace detail

/*
 * f at y[0 ... n - 1] into out: by f.batch where f has one (the density
 * several lanes at a time), else point by point.
 */
template <class F, class = void>
struct has_batch : std::false_type {};

template <class F>
struct has_batch<F, std::void_t<decltype(std::declval<const F&>().batch(
                        std::declval<const double*>(), std::declval<double*>(), std::size_t{}))>>
    : std::true_type {};

template <class F>
void evaluate_all(const F& f, const double* y, double* out, const std::size_t n)
{
    if constexpr (has_batch<F>::value) {
        f.batch(y, out, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = f(y[i]);
        }
    }
}

// f at map(y[0]) ... map(y[n - 1]) into out, the mapped points handed to evaluate_all a few at a time.
template <class F, class Map>
void evaluate_mapped(const F& f, const Map& map, const double* y, double* out, const std::size_t n)
{
    constexpr std::size_t most = 16;
    double mapped[most];
    for (std::size_t first = 0; first < n; first += most) {
        const std::size_t count = n - first < most ? n - first : most;
        for (std::size_t i = 0; i < count; ++i) {
            mapped[i] = map(y[first + i]);
        }
        evaluate_all(f, mapped, out + first, count);
    }
}

// The integral of f over [y0, y1] by the 5- or 10-point rule.
template <class F>
double gauss_legendre_mass(const F& f, const double y0, const double y1, const int points)
{
    const double half = 0.5 * (y1 - y0);
    const double middle = y0 + half;
    // The nodes in pairs about the middle (and the middle itself for five points), then f at all of them.
    double y[10];
    double values[10];
    std::size_t n = 0;
    if (points == 5) {
        y[n++] = middle;
        for (std::size_t i = 1; i < 3; ++i) {
            const double dx = half * detail::gauss_legendre_5_nodes[i];
            y[n++] = middle - dx;
            y[n++] = middle + dx;
        }
    } else {
        for (std::size_t i = 0; i < 5; ++i) {
            const double dx = half * detail::gauss_legendre_10_nodes[i];
            y[n++] = middle - dx;
            y[n++] = middle + dx;
        }
    }
    evaluate_all(f, y, values, n);
    double sum = 0.0;
    if (points == 5) {
        sum = detail::gauss_legendre_5_weights[0] * values[0];
        for (std::size_t i = 1; i < 3; ++i) {
            sum += detail::gauss_legendre_5_weights[i] * (values[2 * i - 1] + values[2 * i]);
        }
    } else {
        for (std::size_t i = 0; i < 5; ++i) {
            sum += detail::gauss_legendre_10_weights[i] * (values[2 * i] + values[2 * i + 1]);
        }
    }
    return half * sum;
}

/*
 * One 12-point panel over [t, t + h]: the integral of f, and f at the end
 * nodes and at the two nodes about the middle, from which the caller reads
 * how far f changed over the panel.
 *
 * A node t_i rounds to a double, off by e_i from where the rule puts it
 * (exactly, by two-sum); far from 0 and where f changes fast, f(t_i) is then
 * off by f' e_i, some 1e-12 of f where log f changes by 1e4 per unit at
 * y = 2. The panel carries the sums
 *   rounding = (h / 2) sum w_i f_i e_i,  rounding_moment = (h / 2) sum w_i f_i u_i e_i
 * (u_i = +-x_i the node in [-1, 1]), from which the caller, knowing the
 * slope of log f, corrects the integral to first order.
 */
struct GaussLegendrePanel {
    double integral;
    double first;        // f at the node nearest t
    double last;         // f at the node nearest t + h
    double below_middle; // f at the nodes next to the middle
    double above_middle;
    double rounding;
    double rounding_moment;
};

namespace detail {

// a + b as the rounded sum and its exact error (Knuth's two-sum).
inline double two_sum_error(const double a, const double b, const double sum)
{
    const double b_part = sum - a;
    return (a - (sum - b_part)) + (b - b_part);
}

} // namespace detail

template <class F>
GaussLegendrePanel gauss_legendre_12_panel(const F& f, const double t, const double h)
{
    constexpr std::size_t pairs = detail::gauss_legendre_12_nodes.size();
    const double half = 0.5 * h;
    const double middle = t + half;
    const double middle_error = detail::two_sum_error(t, half, middle);
    // The twelve nodes, in pairs about the middle, and f at all of them at once.
    double nodes[2 * pairs];
    double values[2 * pairs];
    for (std::size_t i = 0; i < pairs; ++i) {
        const double dx = half * detail::gauss_legendre_12_nodes[i];
        nodes[2 * i] = middle - dx;
        nodes[2 * i + 1] = middle + dx;
    }
    evaluate_all(f, nodes, values, 2 * pairs);
    GaussLegendrePanel panel{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < pairs; ++i) {
        const double u = detail::gauss_legendre_12_nodes[i];
        const double w = detail::gauss_legendre_12_weights[i];
        const double dx = half * u;
        const double below = values[2 * i];
        const double above = values[2 * i + 1];
        const double e_below = middle_error + detail::two_sum_error(middle, -dx, nodes[2 * i]);
        const double e_above = middle_error + detail::two_sum_error(middle, dx, nodes[2 * i + 1]);
        panel.integral += w * (below + above);
        panel.rounding += w * (below * e_below + above * e_above);
        panel.rounding_moment += w * u * (above * e_above - below * e_below);
        if (i == 0) {
            panel.below_middle = below;
            panel.above_middle = above;
        }
        panel.first = below;
        panel.last = above;
    }
    panel.integral *= half;
    panel.rounding *= half;
    panel.rounding_moment *= half;
    return panel;
}

} // namespace nig
