// One tail mass of the standardised distribution: integrated from its infinite end, or moved from a known point.
#pragma once

#include <cmath>

#include "cdf_quadrature.hpp"
#include "standard_density.hpp"

namespace nig {

// A point y and the tail mass beyond it on the solver's side.
struct TailSample {
    double y;
    double mass;
};

// The integrals that a solve took: tail masses from an infinite end, and masses between two points.
struct QuantileWork {
    int tail_integrals = 0;
    int short_integrals = 0; // by the quadrature
    int gauss_integrals = 0; // by a five- or ten-point rule
    int newton_steps = 0; // each with one evaluation of the density and one of the slope of its logarithm
};

struct QuantileSolution {
    double y;         // the quantile
    TailSample known; // the last point whose tail mass was integrated: a start for a neighbouring target
};

namespace detail {

/*
 * The integral of g over [y0, y1] by an n-point Gauss-Legendre rule (n = 5
 * or 10). For g = e^(lambda y) over a width w the rule's relative error is
 * (lambda w)^2n (n!)^4 / ((2n + 1) ((2n)!)^3): 4e-13 (lambda w)^10 for five
 * points, 6e-31 (lambda w)^20 for ten; a singularity at distance d from the
 * middle costs about (2d / w)^-2n.
 */
template <class Density>
double gauss_legendre_mass(const Density& density, const double y0, const double y1, const int points)
{
    static constexpr double x5[] = {0.0, 0.5384693101056831, 0.9061798459386640};
    static constexpr double w5[] = {0.5688888888888889, 0.4786286704993665, 0.2369268850561891};
    static constexpr double x10[] = {0.1488743389816312, 0.4333953941292472, 0.6794095682990244,
                                     0.8650633666889845, 0.9739065285171717};
    static constexpr double w10[] = {0.2955242247147529, 0.2692667193099963, 0.2190863625159820,
                                     0.1494513491505806, 0.0666713443086881};
    const double half = 0.5 * (y1 - y0);
    const double middle = y0 + half;
    double sum = 0.0;
    if (points == 5) {
        sum = w5[0] * density(middle);
        for (int i = 1; i < 3; ++i) {
            sum += w5[i] * (density(middle - half * x5[i]) + density(middle + half * x5[i]));
        }
    } else {
        for (int i = 0; i < 5; ++i) {
            sum += w10[i] * (density(middle - half * x10[i]) + density(middle + half * x10[i]));
        }
    }
    return half * sum;
}

} // namespace detail

/*
 * One tail of Y: P(Y < y) (lower) or P(Y > y), each with its own relative
 * accuracy. Where y lies on the far side of the mode from the tail, the
 * mass is 1 - the other tail, which is then above F(mode) >= 0.09 and so
 * keeps its relative accuracy.
 */
template <class Density>
class SideTail {
public:
    /*
     * `unit` is the width of the body, min(1, standard deviation): a short
     * integral may cross the mode only within a few units.
     */
    SideTail(const StandardShape& shape_, const double mode_, const double unit_, const bool lower_,
             const Density& density_, QuantileWork& work_)
        : shape(shape_), mode(mode_), unit(unit_), lower(lower_), density(density_), work(work_)
    {
    }

    TailSample at(const double y) const
    {
        if (in_power_law(y)) {
            return {y, power_law_mass(y)};
        }
        ++work.tail_integrals;
        const bool own_side = lower ? y < mode : y >= mode;
        if (own_side) {
            return {y, standard_tail_mass(shape, y, lower, density)};
        }
        return {y, 1.0 - standard_tail_mass(shape, y, !lower, density)};
    }

    /*
     * The mass at y from a known one, plus or minus the mass between the two
     * points, given the slope of log g at the known point (NaN if unknown).
     *
     * Over a width w with u = w (|slope| + 2 sqrt(a / s^3) + 5 / s), s the
     * known point's sqrt(1 + y^2), the density changes by at most about a
     * factor e^u (a / s^3 and 3 / s^2 bound the curvature of log g, and its
     * singularities at y = +-i lie at least s away): up to u = 1/2 five
     * Gauss-Legendre points, up to u = 3 ten, integrate it to rounding.
     * Longer intervals go to the quadrature when the mass is expected
     * (`expected`, NaN if unknown) within a factor 4 above or 2 below the
     * known one, and the interval is at most four times as long as the
     * known point is far from the mode (plus a unit), and crosses the mode
     * only within four units. A subtraction that leaves less than a quarter
     * of the known mass, and every other interval, is integrated afresh
     * from the infinite end.
     */
    TailSample moved(const TailSample& from, const double y, const double expected, const double slope) const
    {
        if (y == from.y) {
            return from;
        }
        if (in_power_law(y) || !(from.mass > 0.0)) {
            return at(y);
        }
        const double y0 = std::fmin(y, from.y);
        const double y1 = std::fmax(y, from.y);
        const double width = y1 - y0;
        const bool outward = lower ? y < from.y : y > from.y;
        const double s = std::hypot(1.0, from.y);
        const double u = width * (std::fabs(slope) + 2.0 * std::sqrt(shape.a / (s * s * s)) + 5.0 / s);
        double between;
        // The rule reads g directly: not where it is near the bottom of the double range.
        if (u <= 3.0 && from.mass >= 1e-250) {
            ++work.gauss_integrals;
            between = detail::gauss_legendre_mass(density, y0, y1, u <= 0.5 ? 5 : 10);
        } else {
            const bool near_mass = outward ? expected >= 0.5 * from.mass : expected <= 4.0 * from.mass;
            const bool short_interval = width <= 4.0 * (std::fabs(from.y - mode) + unit)
                                        && (!(y0 < mode && mode < y1) || width <= 4.0 * unit);
            if (!near_mass || !short_interval) {
                return at(y);
            }
            ++work.short_integrals;
            between = standard_mass_between(shape, y0, y1, density);
        }
        const double mass = outward ? from.mass - between : from.mass + between;
        if (outward && !(mass >= 0.25 * from.mass)) {
            return at(y);
        }
        return {y, mass};
    }

private:
    /*
     * With |b| = a the tail on b's side falls off as a power: g(y) ~
     * sqrt(a / (2 pi)) |y|^-3/2 once a |y| >> 1, and the tail mass is
     * sqrt(2a / pi) / sqrt(|y|), with relative corrections of order
     * 1 / (a |y|), a / |y| and 1 / y^2: below 1e-17 from
     * |y| = 1e17 max(a, 1 / a) on, where the formula replaces the integral
     * (which, reaching over the whole double range, loses its accuracy
     * beyond |y| ~ 1e80).
     */
    bool in_power_law(const double y) const
    {
        const bool heavy_side = shape.gamma == 0.0 && (lower ? shape.b < 0.0 : shape.b > 0.0);
        return heavy_side && std::fabs(y) >= 1e17 * std::fmax(shape.a, 1.0 / shape.a) && (lower ? y < 0.0 : y > 0.0);
    }

    double power_law_mass(const double y) const
    {
        return std::sqrt(shape.a) * (0.7978845608028654 / std::sqrt(std::fabs(y))); // sqrt(2 / pi)
    }

    const StandardShape shape;
    const double mode;
    const double unit;
    const bool lower;
    const Density density;
    QuantileWork& work;
};

} // namespace nig
