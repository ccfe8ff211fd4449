// The exact quantiles at the nodes of the normal-to-NIG table, in fixed runs, each from its neighbour.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "nig/numerics/constants.hpp"
#include "nig/numerics/quantile_solver.hpp"
#include "nig/numerics/quantile_start.hpp"
#include "nig/numerics/quantile_tail_mass.hpp"
#include "nig/numerics/standard_cdf.hpp"
#include "nig/numerics/standard_density.hpp"

namespace nig {

/*
 * Nodes per run. Fixed, so that the runs, and with them every node's
 * value, are the same whatever the number of threads; long enough that the
 * run's first node, solved from nothing, is a small part of its cost.
 */
constexpr std::int64_t quantile_run_length = 16;

// The tail mass of a node on its own side of the median: P(Y < y) = mass if lower, else P(Y > y) = mass.
struct NodeTail {
    bool lower;
    double mass;
};

/*
 * The node of the normal value z is F^-1(Phi(z)): up to the median the
 * quantile of the lower tail mass Phi(z) = erfc(-z / sqrt 2) / 2, above it
 * the quantile of the upper tail mass Phi(-z) = erfc(z / sqrt 2) / 2, taken
 * directly. That is F^-1(Phi(z)) without the rounding of Phi(z): the
 * double nearest Phi(z) holds 1 - Phi(z) only to within eps / 2, which at
 * z = 5 is 4e-10 of it.
 */
inline NodeTail normal_node_tail(const double z)
{
    if (z <= 0.0) {
        return {true, 0.5 * std::erfc(-z / root_two)};
    }
    return {false, 0.5 * std::erfc(z / root_two)};
}

/*
 * The quantiles of the nodes of one chain, from `first` towards `stop` (not
 * included) in steps of `direction`, all on one side of the median and
 * taken in the order in which their tail masses grow: tail(i) gives a
 * NodeTail, store(i, y) takes the quantile. The first node is solved from
 * the approximate start; each next one starts at the quadratic through the
 * last three quantiles (the nodes are evenly spaced normal values, and the
 * quantile is smooth in them) and moves its tail mass from the last point
 * that the previous solve integrated, adding the mass between. A mass of 0
 * puts its node at the end of the line and restarts the chain; a NaN mass
 * fails as the quadrature does for a NaN bound.
 */
template <class Tail, class Store, class Density>
void solve_node_chain(const StandardShape& shape, const double mode, const std::int64_t first,
                      const std::int64_t stop, const std::int64_t direction, const Tail& tail,
                      const Store& store, const Density& density, QuantileWork& work)
{
    double recent[3] = {0.0, 0.0, 0.0}; // the last quantiles of the chain, newest first
    int chained = 0;
    TailSample known{0.0, 0.0};
    for (std::int64_t i = first; i != stop; i += direction) {
        const NodeTail node = tail(i);
        const bool lower = node.lower;
        const double target = node.mass;
        if (std::isnan(target)) {
            throw std::domain_error(nan_bound_message);
        }
        if (!(target > 0.0)) {
            store(i,
                  lower ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
            chained = 0;
            continue;
        }
        double y_start;
        if (chained == 0) {
            y_start = quantile_start(shape, target, lower);
        } else if (chained >= 3) {
            y_start = 3.0 * recent[0] - 3.0 * recent[1] + recent[2];
        } else if (chained == 2) {
            y_start = 2.0 * recent[0] - recent[1];
        } else {
            y_start = recent[0];
        }
        const QuantileSolution solution =
            tail_quantile(shape, mode, lower, target, y_start, chained > 0 ? &known : nullptr, density, work);
        store(i, solution.y);
        if (!std::isfinite(solution.y)) {
            chained = 0;
            continue;
        }
        recent[2] = recent[1];
        recent[1] = recent[0];
        recent[0] = solution.y;
        chained = std::min(chained + 1, 3);
        known = solution.known;
    }
}

/*
 * The quantiles of the nodes [begin, end) of one run, nodes whose
 * probability grows with i (lower tail masses that grow, then upper ones
 * that shrink): the lower ones upwards, the upper ones downwards, so that
 * in each chain the tail masses grow. A chain that crossed the median
 * would carry the absolute error of a mass near 1/2 (some 1e-17) into the
 * small masses beyond it: 1e-11 of the mass at z = 4.4.
 */
template <class Tail, class Store, class Density>
void solve_node_run(const StandardShape& shape, const double mode, const std::int64_t begin,
                    const std::int64_t end, const Tail& tail, const Store& store, const Density& density,
                    QuantileWork& work)
{
    std::int64_t upper = begin;
    while (upper < end && tail(upper).lower) {
        ++upper;
    }
    solve_node_chain(shape, mode, begin, upper, 1, tail, store, density, work);
    solve_node_chain(shape, mode, end - 1, upper - 1, -1, tail, store, density, work);
}

} // namespace nig
