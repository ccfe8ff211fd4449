// How many threads a loop is worth: the cost of an element, the workers' start delay, a test-only override.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace nig {

/*
 * Work per element on one core, in nanoseconds: the cost model from which
 * a loop decides how many threads it is worth. Measured with one thread on
 * this project's 2-core machine (GCC 12) at the benchmark's inputs, over
 * several runs on a shared machine: pdf 10-14 ns with the density's four
 * AVX2 lanes (about 30 on the plain x86-64 build), cdf 1.8-2.8 us, ppf
 * about 1.7-2 cdfs, the map 3-8 ns (memory-bound), one node of the map's
 * table about a fifth of a cdf (each node starts from its neighbour).
 * Only the order of magnitude matters: a loop gets a second thread from
 * 2 x 25 us of modelled work on an idle machine, and from 8 times the
 * workers' start delay when the machine is busy (detail::team_size).
 */
namespace element_cost_ns {
constexpr double pdf = 15.0;
constexpr double cdf = 2.5e3;
constexpr double ppf = 4.5e3;
constexpr double map = 5.0;
constexpr double table_node = 1e3;    // one exact quantile of the normal-to-NIG table
constexpr double table_spline = 50.0; // the spline's solve through the table, per node
} // namespace element_cost_ns

namespace detail {

using Clock = std::chrono::steady_clock;

/*
 * A loop of n elements at c ns each is W = n c of work for one thread. A
 * team of T threads needs about W / T + d, where d is the time until the
 * last worker has started its block. Measured on 2 cores (GCC 12, libgomp):
 * 1-3 us when the workers still spin in the runtime (libgomp spins for a few
 * milliseconds after a region), 50-130 us and at times 0.8 ms when they have
 * gone to sleep, and 1-30 ms (up to a scheduler time slice) when the cores
 * are busy with other processes: a worker then waits for its turn while the
 * calling thread waits for it.
 *
 * Each thread is therefore given a share of at least
 *   share = max(min_share_ns, 4 d)
 * and T = floor(W / share), at most the runtime's default team; below two
 * shares the loop runs on the calling thread alone. 4 d and not 2 d: on a
 * busy machine the start is not the only wait (the calling thread, asleep
 * after its block, waits for its turn again, and every block runs at a
 * share of a core); measured there with one busy process per core, a team
 * of two lost against one thread on calls of 30 ms (delays of 1-30 ms) and
 * won from 0.1 s on.
 *
 * d is not known before a region starts. StartDelay estimates it from the
 * regions that the calling thread has run (the runtime keeps a pool of
 * workers per calling thread): a moving average of their delays that halves
 * every second without a new sample, so that after a busy spell the next
 * loop of middling size tries a team again. Whether the workers sleep or
 * spin depends on how the calls come, and so do the samples: a run of calls
 * in quick succession finds them spinning after its first region, isolated
 * calls find them asleep.
 */
constexpr double min_share_ns = 25e3;
constexpr double delay_weight = 0.25;
constexpr double delay_half_life_ns = 1e9;

inline double nanoseconds_between(const Clock::time_point from, const Clock::time_point to)
{
    return std::chrono::duration<double, std::nano>(to - from).count();
}

class StartDelay {
public:
    double estimate_ns(const Clock::time_point now) const
    {
        const double age = std::max(0.0, nanoseconds_between(stamp, now));
        return value_ns * std::exp2(-age / delay_half_life_ns);
    }

    // A region of `team` threads whose last worker started `delay_ns` after the region, which ended at `end`.
    void observe(const int team, const double delay_ns, const Clock::time_point end)
    {
        // A team larger than any before makes the runtime create threads,
        // whose start-up is no sample of the delay.
        if (team <= largest_team) {
            const double previous = estimate_ns(end);
            value_ns = previous + delay_weight * (delay_ns - previous);
            stamp = end;
        }
        largest_team = std::max(largest_team, team);
    }

private:
    double value_ns = 0.0;
    Clock::time_point stamp{};
    int largest_team = 1;
};

inline thread_local StartDelay start_delay;

inline int team_size(const std::int64_t n, const double ns_per_element, const int available,
                     const double delay_ns)
{
    if (available <= 1 || n <= 1) {
        return 1;
    }
    const double share = std::max(min_share_ns, 4.0 * delay_ns);
    const double worth = std::floor(static_cast<double>(n) * ns_per_element / share);
    const double most = static_cast<double>(std::min<std::int64_t>(available, n));
    return worth < 2.0 ? 1 : static_cast<int>(std::min(worth, most));
}

/*
 * For tests only: a team size that replaces the cost model's choice in every
 * loop of the process (0: the model decides), and the team that the calling
 * thread's last loop ran on. Under load the model rightly keeps short loops
 * on one thread, and a test of what a team computes must know that it had
 * one. The module exports two C functions for them (nig.cpp), which Python
 * does not see.
 */
inline std::atomic<int> forced_team{0};
inline thread_local int last_team = 0;

// The team for a loop of n elements: the forced one, else the cost model's, of at most `available` threads.
inline int choose_team(const std::int64_t n, const double ns_per_element, const int available,
                       const Clock::time_point now)
{
    const int forced = forced_team.load(std::memory_order_relaxed);
    if (forced > 0) {
        return static_cast<int>(std::min<std::int64_t>(forced, std::max<std::int64_t>(n, 1)));
    }
    return team_size(n, ns_per_element, available, start_delay.estimate_ns(now));
}

} // namespace detail
} // namespace nig
