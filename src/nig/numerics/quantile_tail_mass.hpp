// The tail mass that the quantile solver iterates on: from its infinite end, or moved from a known point.
#pragma once

#include <cmath>

#include "nig/numerics/constants.hpp"
#include "nig/numerics/gauss_legendre.hpp"
#include "nig/numerics/standard_cdf.hpp"
#include "nig/numerics/standard_density.hpp"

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
    int newton_steps = 0;    // each with one evaluation of the density and one of the slope of its logarithm
};

struct QuantileSolution {
    double y;         // the quantile
    TailSample known; // the last point whose tail mass was integrated: a start for a neighbouring target
};

/*
 * One tail of Y: P(Y < y) (lower) or P(Y > y), each with its own relative
 * accuracy. Where y lies on the far side of the mode from the tail, the
 * mass is 1 - the other tail, which is then above F(mode) >= 0.09 and so
 * keeps its relative accuracy.
 */
template <class Density>
class QuantileTailMass {
public:
    /*
     * `unit` is the width of the body, min(1, standard deviation): a short
     * integral may cross the mode only within a few units.
     */
    QuantileTailMass(const StandardShape& shape_, const double mode_, const double unit_, const bool lower_,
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
        // On the far side of the mode the tail mass is 1 - the other one (standard_tail_mass).
        return {y, standard_tail_mass(shape, y, lower, density)};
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
        const double s = root_one_plus_square(from.y);
        const double u = width * (std::fabs(slope) + 2.0 * std::sqrt(shape.a / (s * s * s)) + 5.0 / s);
        double between;
        // The rule reads g directly: not where it is near the bottom of the double range.
        if (u <= 3.0 && from.mass >= 1e-250) {
            ++work.gauss_integrals;
            between = gauss_legendre_mass(density, y0, y1, u <= 0.5 ? 5 : 10);
        } else {
            const bool near_mass = outward ? expected >= 0.5 * from.mass : expected <= 4.0 * from.mass;
            const bool short_interval = width <= 4.0 * (std::fabs(from.y - mode) + unit) &&
                                        (!(y0 < mode && mode < y1) || width <= 4.0 * unit);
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
        return heavy_side && std::fabs(y) >= 1e17 * std::fmax(shape.a, 1.0 / shape.a) &&
               (lower ? y < 0.0 : y > 0.0);
    }

    double power_law_mass(const double y) const
    {
        return std::sqrt(shape.a) * (root_two_div_pi / std::sqrt(std::fabs(y)));
    }

    const StandardShape shape;
    const double mode;
    const double unit;
    const bool lower;
    const Density density;
    QuantileWork& work;
};

} // namespace nig
