// How wide a Gauss-Legendre panel may be: its spread, its reach from the singularities, its variable.
#pragma once

#include <cmath>
#include <complex>
#include <limits>

#include "nig/numerics/gauss_legendre.hpp"
#include "nig/numerics/standard_density.hpp"

namespace nig {

namespace detail {

/*
 * How far a panel's integrand changes: with log f = c + alpha u + beta u^2
 * over the panel (u in [-1, 1]), the 12-point rule is exact to 1e-15 for
 * alpha up to 5 (10 e-folds between the ends) and beta up to about 1.2
 * (a Gaussian over 3 standard deviations), and off by 5e-13 at beta = 2.
 * A panel's spread is max(|2 alpha|, 10 |beta|), read off the end nodes and
 * the two nodes about the middle. Panels aim at panel_spread; one whose
 * nodes saw more than a unit above its aim is taken again, narrower. Each
 * panel is at most twice as wide as the one before it.
 *
 * A panel that holds only a share of the sum may be off by 1e-16 / share of
 * its own integral. The rule's error on e^(-lambda y) grows like the spread
 * to the power 24, so the aim grows like share^(-1/24), up to
 * panel_spread_most: a tail that falls off exponentially needs about three
 * panels past its first.
 */
constexpr double panel_spread = 8.0;
constexpr double panel_spread_most = 24.0;

/*
 * A panel is kept so short that the integrand's nearest singularity (g has
 * branch points at y = +-i) lies outside the Bernstein ellipse of parameter
 * rho = 6 about it, the ellipse with the panel's ends as foci whose
 * half-axes are half the width times (rho +- 1 / rho) / 2: the rule's error
 * then falls like rho^-24 = 2e-19. For a singularity at x + i y, seen from
 * the panel's start, the half-width H must satisfy
 *   (x - H)^2 / k1^2 + y^2 / k2^2 >= H^2,  k1,2 = (rho +- 1 / rho) / 2,
 * up to the positive root in H. A singularity straight above the start
 * (x = 0, y = 1) allows a width of 0.73, one a distance d behind it on the
 * line about 0.95 d, one ahead about d / 2.
 */
constexpr double panel_ellipse = 6.0;

/*
 * Where the singularity lies behind the panel's start, at a distance d along
 * the line, a panel that holds a small share of the sum may reach further:
 * measured on g, panels of 0.75 s (s the distance to +-i) are exact to 1e-15
 * over every shape tried, panels of s to 4e-16 where their spread is small,
 * of 1.5 s off by up to 2e-13 and of 2 s by up to 3e-11. A panel with the
 * aim E (below) may reach panel_reach_behind (E / panel_spread)^(3/2) d, at
 * most 2 d, where that is more than the ellipse allows.
 */
constexpr double panel_reach_behind = 0.75;

inline double panel_reach(const double x, const double y, const double aim, const double rho = panel_ellipse)
{
    const double k1 = 0.5 * (rho + 1.0 / rho);
    const double k2 = 0.5 * (rho - 1.0 / rho);
    const double alpha = 1.0 - 1.0 / (k1 * k1);
    // The root is homogeneous in (x, y): formed for (x, y) / m, so that no square overflows.
    const double m = std::fmax(std::fabs(x), std::fabs(y));
    const double xm = x / m;
    const double ym = y / m;
    const double p = xm / (k1 * k1);
    const double c = xm * xm / (k1 * k1) + ym * ym / (k2 * k2);
    const double half = m * (std::sqrt(p * p + alpha * c) - p) / alpha;
    const double relaxed = aim / panel_spread;
    const double behind = std::fmin(panel_reach_behind * relaxed * std::sqrt(relaxed), 2.0);
    return std::fmax(2.0 * half, -behind * x);
}

/*
 * The variable that the panels run in. In the plain one, v = y; the log map
 *   y = y1 + L (e^v - 1),  v >= 0,  L = sqrt(1 + y1^2),
 * turns a power-law tail (|b| = a, or a tail whose exponential decay has
 * not yet set in) into one that falls exponentially in v, so that panels of
 * fixed e-folds grow geometrically in y.
 */
// lambda = a y / s - b: the rate at which e^(gamma + b y - a s), the exponential part of g, falls at y.
inline double exponential_rate(const StandardShape& shape, const double y)
{
    return shape.a * (y / root_one_plus_square(y)) - shape.b;
}

/*
 * The ellipse parameter for a panel that starts at y. Near the branch points
 * g has no factor e^(-a s) to hold it down and stands above its value at y
 * by about e^G, G = a s - b y >= 0, so that the rule's error from them is
 * about e^G rho^-24, within e^-37 = 1e-16 of the panel for
 *   rho = e^((G + 37) / 24),
 * at least panel_ellipse and at most panel_ellipse_most. Measured at the mode
 * of NIG(12.5, 0), where the reach binds: the panel off by 1.3e-15 with
 * rho = 6, by 1 ulp with 8. Where a is larger the panels are far narrower
 * than the distance to the branch points (their spread binds), and a larger
 * rho would only make the first panels needlessly short.
 */
constexpr double panel_ellipse_most = 8.0;

inline double ellipse_for(const StandardShape& shape, const double y)
{
    const double gain = shape.a * root_one_plus_square(y) - shape.b * y;
    return std::fmin(std::fmax(panel_ellipse, std::exp((gain + 37.0) / 24.0)), panel_ellipse_most);
}

struct PlainVariable {
    StandardShape shape;

    double y(const double v) const { return v; }
    double jacobian(double /*v*/) const { return 1.0; }
    double reach(const double v, const double aim) const
    {
        return panel_reach(-v, 1.0, aim, ellipse_for(shape, v));
    }

    /*
     * A width for the panel at v, at most `width`. Towards 0 from below the
     * exponent phi = gamma + b y - a s of g may bend ever faster (its part
     * -a (s - |y|) = -a / (s + |y|) grows like a / (2 |y|)), more than a
     * panel's quadratic shows; there the width shrinks until phi's own spread
     * over the panel, from its values at the ends and the middle, is within
     * `aim`.
     */
    double limit(const double v, double width, const double aim) const
    {
        if (!(v < 0.0) || !shape.valid) {
            return width;
        }
        const auto phi = [this](const double t) { return detail::scaled_lengths(shape, t).exponent; };
        const double phi_start = phi(v);
        for (int shrink = 0; shrink < 8; ++shrink) {
            const double alpha = 0.5 * (phi(v + width) - phi_start);
            const double beta = 0.5 * (phi_start + phi(v + width) - 2.0 * phi(v + 0.5 * width));
            const double by_slope = aim / (2.0 * std::fabs(alpha));
            const double by_bend = std::sqrt(aim / (10.0 * std::fabs(beta)));
            const double r = std::fmin(by_slope, by_bend);
            if (!(r < 1.0)) {
                break;
            }
            width *= std::fmax(0.9 * r, 0.125);
        }
        return width;
    }
};

struct LogVariable {
    StandardShape shape;
    double y1;
    double length;
    std::complex<double> branch_point; // v where y = i: log(1 + (i - y1) / L)

    LogVariable(const StandardShape& shape_, const double y1_)
        : shape(shape_),
          y1(y1_),
          length(root_one_plus_square(y1_)),
          branch_point(std::log(std::complex<double>(1.0 - y1_ / length, 1.0 / length)))
    {
    }

    double limit(double /*v*/, const double width, double /*aim*/) const { return width; }
    double y(const double v) const { return y1 + length * std::expm1(v); }
    double v_of(const double y_) const { return std::log1p((y_ - y1) / length); }
    double jacobian(const double v) const { return length * std::exp(v); }

    /*
     * lambda dy/dv: the e-folds per unit of v of e^(gamma + b y - a s), which
     * falls at the rate lambda = a y / s - b in y, towards a - b far out.
     * Where a y / s - b is still below 0 (a (1 - y / s) = a / (s (s + y))
     * outweighs a - b) the decay to come sets in at a - b all the same: the
     * larger of the two is taken.
     */
    double exponential_efolds(const double v) const
    {
        const double lambda = std::fmax(exponential_rate(shape, y(v)), shape.a - shape.b);
        return lambda * jacobian(v);
    }

    /*
     * Besides the singularity, the exponential decay of g, about e^(-r e^u)
     * over a panel u in [0, w], with r the e-folds per unit of v at its start.
     * A 12-point panel integrates e^(-u / 2 - r e^u) to 1e-15 up to w = 8
     * where r e^w <= 0.1, w = 4 where r e^w <= 1, w = 3 where r e^w <= 3 and
     * w = 2 where r e^w <= 8 (off by 1e-11 at w = 4, r e^w = 8). The map is
     * left once r reaches 1.
     */
    double reach(const double v, const double aim) const
    {
        const double singularity = panel_reach(branch_point.real() - v, std::fabs(branch_point.imag()), aim,
                                               ellipse_for(shape, y(v)));
        const double r = std::fmax(exponential_efolds(v), 0.0);
        double width = 2.0;
        if (r * std::exp(8.0) <= 0.1) {
            width = 8.0;
        } else if (r * std::exp(4.0) <= 1.0) {
            width = 4.0;
        } else if (r * std::exp(3.0) <= 3.0) {
            width = 3.0;
        }
        return std::fmin(std::fmin(singularity, width), power_law_reach(v));
    }

    /*
     * Behind the panel the part -a (s - y) = -a / (s + y) of the exponent, q
     * at the panel's start, falls off like q e^-u: a 12-point panel
     * integrates e^(-u / 2 - q e^-u) to 1e-15 over u in [0, w] up to w = 8
     * where q <= 0.003, 6 where q <= 0.03, 5 where q <= 0.1, 4 where
     * q <= 0.3, 3 where q <= 1 and 2 beyond (off by 3e-12 at q = 0.73,
     * w = 6.5).
     */
    double power_law_reach(const double v) const
    {
        const double t = y(v);
        const double q = shape.a / (root_one_plus_square(t) + t);
        if (q <= 0.003) {
            return 8.0;
        }
        if (q <= 0.03) {
            return 6.0;
        }
        if (q <= 0.1) {
            return 5.0;
        }
        if (q <= 0.3) {
            return 4.0;
        }
        return q <= 1.0 ? 3.0 : 2.0;
    }
};

/*
 * log f = c + alpha u + beta u^2 over a panel (u in [-1, 1]), read off the
 * end nodes (u = +-x6) and the mean of the logarithms at the two nodes about
 * the middle (u = +-x1): alpha = (log f_last - log f_first) / (2 x6),
 * beta = (log f_first + log f_last - 2 log f_middle) / (2 (x6^2 - x1^2)).
 * Its spread (above) is max(2 |alpha|, 10 |beta|); +inf where a node's value
 * is 0 and another's is not.
 */
struct PanelShape {
    double alpha;
    double beta;
    double spread;
};

inline PanelShape panel_shape(const GaussLegendrePanel& panel)
{
    constexpr double infinity = std::numeric_limits<double>::infinity();
    const double values[] = {panel.first, panel.last, panel.below_middle, panel.above_middle};
    bool any = false;
    bool all = true;
    for (const double v : values) {
        any = any || v > 0.0;
        all = all && v > 0.0;
    }
    if (!any) {
        return {0.0, 0.0, 0.0};
    }
    if (!all) {
        return {0.0, 0.0, infinity};
    }
    constexpr double x1 = gauss_legendre_12_nodes.front();
    constexpr double x6 = gauss_legendre_12_nodes.back();
    // Two logarithms of ratios, each within a few dozen e-folds of 1.
    const double alpha = std::log(panel.last / panel.first) / (2.0 * x6);
    const double bend = std::log((panel.first / panel.below_middle) * (panel.last / panel.above_middle));
    const double beta = bend / (2.0 * (x6 * x6 - x1 * x1));
    return {alpha, beta, std::fmax(2.0 * std::fabs(alpha), 10.0 * std::fabs(beta))};
}

/*
 * The width of the panel after one of width h and shape (alpha, beta): r h,
 * r at most 2, such that the quadratic carried on (u = 1 + r + r u') has a
 * spread within `aim`: alpha' = r (alpha + 2 beta (1 + r)), beta' = beta r^2.
 */
inline double next_width(const double width, const PanelShape& shape, const double aim)
{
    if (!std::isfinite(shape.spread)) {
        return 0.125 * width;
    }
    double r = 2.0;
    for (int shrink = 0; shrink < 16; ++shrink) {
        const double alpha_next = r * (shape.alpha + 2.0 * shape.beta * (1.0 + r));
        const double beta_next = shape.beta * r * r;
        if (std::fmax(2.0 * std::fabs(alpha_next), 10.0 * std::fabs(beta_next)) <= aim) {
            break;
        }
        r *= 0.8;
    }
    return std::fmax(r, 0.125) * width;
}

/*
 * The width of a panel taken again, as a share of the one that spread too
 * far: alpha and beta grow as the width and its square, so that
 * r = min(aim / (2 |alpha|), sqrt(aim / (10 |beta|))), at least 1/8.
 */
inline double redo_factor(const PanelShape& shape, const double aim)
{
    if (!std::isfinite(shape.spread)) {
        return 0.125;
    }
    const double by_slope = aim / (2.0 * std::fabs(shape.alpha));
    const double by_bend = std::sqrt(aim / (10.0 * std::fabs(shape.beta)));
    return std::fmin(std::fmax(std::fmin(by_slope, by_bend), 0.125), 1.0);
}

/*
 * The share of the sum that lies beyond a panel, and the spread that the
 * next panel may have. The mass beyond a falling panel is about its last
 * node's value over the rate at which it fell, taken four times over for a
 * tail that falls ever more slowly; past a panel that did not fall the
 * share is taken as 1.
 */
struct NextPanel {
    double share;
    double aim;
};

inline NextPanel next_panel(const GaussLegendrePanel& panel, const PanelShape& shape, const double width,
                            const double sum)
{
    if (panel.last == 0.0 && panel.first > 0.0) {
        return {0.0, panel_spread_most};
    }
    if (!(panel.last < panel.first) || !(panel.last > 0.0) || !(sum > 0.0)) {
        return {1.0, panel_spread};
    }
    // The rate of fall per unit of v: -alpha per half-width.
    const double rate = -2.0 * shape.alpha / width;
    const double share = 4.0 * panel.last / (rate * sum);
    if (!(share < 1.0)) {
        return {1.0, panel_spread};
    }
    return {share, std::fmin(panel_spread * std::pow(share, -1.0 / 24.0), panel_spread_most)};
}

/*
 * The width of a first panel at y, of about panel_spread from the slope
 * lambda of log g there (`slope`) and its curvature, about a / s^3 near the mode
 * (s = sqrt(1 + y^2)): lambda h and 10 |beta| = 10 a h^2 / (8 s^3) at most the spread.
 */
inline double first_panel_width(const StandardShape& shape, const double y, const double slope)
{
    const double s = root_one_plus_square(y);
    const double lambda = std::fabs(slope);
    const double curvature = shape.a / s / s / s;
    return std::fmin(panel_spread / lambda, std::sqrt(0.8 * panel_spread / curvature));
}

} // namespace detail

} // namespace nig
