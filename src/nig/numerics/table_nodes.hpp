// The exact quantiles at the nodes of the normal-to-NIG table, in fixed runs, each from its neighbour.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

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

/*
 * The quantiles of the nodes [begin, end) of one run, for probabilities
 * that do not decrease with the node: store(i, y). The nodes are taken in
 * the order in which their tail masses grow (upwards while the run starts
 * at or below the median, else downwards), so that each tail mass is the
 * last one plus a short integral. The first node is solved from the
 * approximate start; each next one starts at the quadratic through the
 * last three quantiles (the nodes are evenly spaced normal values, and the
 * quantile is smooth in them) and moves its tail mass from the last point
 * that the previous solve integrated. A probability outside (0, 1) gets
 * what standard_quantile gives it (+-inf or its error) and restarts the
 * chain.
 */
template <class Probability, class Store, class Density>
void solve_node_run(const StandardShape& shape, const double mode, const std::int64_t begin,
                    const std::int64_t end, const Probability& probability, const Store& store,
                    const Density& density, QuantileWork& work)
{
    const bool downwards = probability(begin) > 0.5;
    double recent[3] = {0.0, 0.0, 0.0}; // the last quantiles of the chain, newest first
    int chained = 0;
    TailSample known{0.0, 0.0};
    bool known_lower = true;
    for (std::int64_t k = 0; k < end - begin; ++k) {
        const std::int64_t i = downwards ? end - 1 - k : begin + k;
        const double q = probability(i);
        if (!(q > 0.0 && q < 1.0)) {
            store(i, standard_quantile(shape, mode, q, density, work));
            chained = 0;
            continue;
        }
        const bool lower = q <= 0.5;
        const double target = lower ? q : 1.0 - q;
        // Across the median the known mass changes sides: 1 - mass keeps its digits while it is large.
        const bool same_side = known_lower == lower;
        const bool usable = chained > 0 && (same_side || known.mass >= 0.25);
        const TailSample from = same_side ? known : TailSample{known.y, 1.0 - known.mass};
        double y_start;
        if (!usable) {
            y_start = quantile_start(shape, target, lower);
        } else if (chained >= 3) {
            y_start = 3.0 * recent[0] - 3.0 * recent[1] + recent[2];
        } else if (chained == 2) {
            y_start = 2.0 * recent[0] - recent[1];
        } else {
            y_start = recent[0];
        }
        const QuantileSolution solution =
            tail_quantile(shape, mode, lower, target, y_start, usable ? &from : nullptr, density, work);
        store(i, solution.y);
        if (!std::isfinite(solution.y)) {
            chained = 0;
            continue;
        }
        recent[2] = recent[1];
        recent[1] = recent[0];
        recent[0] = solution.y;
        chained = usable ? std::min(chained + 1, 3) : 1;
        known = solution.known;
        known_lower = lower;
    }
}

} // namespace nig
