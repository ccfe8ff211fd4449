// The one parallel element loop: its team, its static blocks, and failures and signals carried out of it.
#pragma once

#include <pybind11/pybind11.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

// fork() and pthread_atfork exist on POSIX systems; Windows has neither.
#if !defined(_WIN32) && __has_include(<pthread.h>)
#include <pthread.h>
#define NIG_HAS_PTHREAD_ATFORK 1
#endif

namespace nig {

namespace detail {

/*
 * GCC's OpenMP runtime does not survive fork(): in a child forked from a
 * process that has already run a parallel region, the next region waits for
 * worker threads that exist only in the parent, and hangs. Such a child runs
 * its loops on the calling thread instead; the results are the same, since no
 * element depends on the thread that computes it.
 */
inline std::atomic<bool> parallel_region_started{false};
inline std::atomic<bool> openmp_lost_by_fork{false};

#ifdef NIG_HAS_PTHREAD_ATFORK
inline void note_fork_in_child()
{
    if (parallel_region_started.load()) {
        openmp_lost_by_fork.store(true);
    }
}

inline const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;
#endif

using Clock = std::chrono::steady_clock;

/*
 * How many threads a loop is worth.
 *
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
 * The calling thread runs pending signal handlers once per
 * signal_check_interval: at the first end of a chunk of its block after
 * that time, and while it waits for the workers. A chunk is about
 * chunk_work_ns of modelled work, so that the clock is read rarely against
 * the elements' own cost; workers look for a stop between chunks as well.
 */
constexpr auto signal_check_interval = std::chrono::milliseconds(10);
constexpr double chunk_work_ns = 100e3;
// A worker that was running ends its block about when the calling thread
// does: spin this long before sleeping, as the runtime's own barrier does.
constexpr auto spin_before_sleep = std::chrono::microseconds(50);

inline std::int64_t chunk_length(const double ns_per_element)
{
    const double elements = std::floor(chunk_work_ns / ns_per_element);
    return elements < 1.0 ? 1 : (elements > 1e9 ? 1000000000 : static_cast<std::int64_t>(elements));
}

// Elements [begin, end) of thread t of a team of T under schedule(static)
// without chunk size: contiguous blocks in thread order, the first n mod T
// of them one element longer.
struct Block {
    std::int64_t begin;
    std::int64_t end;
};

inline Block static_block(const std::int64_t n, const int team, const int thread)
{
    const std::int64_t k = n / team;
    const std::int64_t m = n % team;
    const std::int64_t t = thread;
    const std::int64_t begin = t < m ? t * (k + 1) : t * k + m;
    return {begin, begin + (t < m ? k + 1 : k)};
}

/*
 * What the threads of one loop share: the stop flag, the first failure, the
 * count of workers done. Only the calling thread, which holds the
 * interpreter lock, runs the interpreter's signal handlers; a handler that
 * raises (KeyboardInterrupt for SIGINT) stops the loop like a failure.
 */
class LoopControl {
public:
    LoopControl(const std::int64_t chunk_, const bool may_check_signals_, const Clock::time_point start)
        : chunk(chunk_), may_check_signals(may_check_signals_), next_check(start + signal_check_interval)
    {
    }

    const std::int64_t chunk;

    bool stopped() const { return stop.load(std::memory_order_relaxed); }

    // Any thread: keep the first failure and stop the loop.
    void fail(std::exception_ptr error)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failure) {
            failure = std::move(error);
        }
        stop.store(true, std::memory_order_relaxed);
    }

    // Calling thread only.
    void poll_signals()
    {
        const Clock::time_point now = Clock::now();
        if (now < next_check) {
            return;
        }
        next_check = now + signal_check_interval;
        if (may_check_signals && !interrupted && PyErr_CheckSignals() != 0) {
            interrupted = true;
            stop.store(true, std::memory_order_relaxed);
        }
    }

    // Workers, after their block.
    void worker_done()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            finished.fetch_add(1, std::memory_order_release);
        }
        all_done.notify_one();
    }

    // Calling thread, after its block; signals are still handled meanwhile.
    void wait_for_workers(const int workers)
    {
        const Clock::time_point spin_end = Clock::now() + spin_before_sleep;
        while (finished.load(std::memory_order_acquire) < workers && Clock::now() < spin_end) {
            std::this_thread::yield();
        }
        std::unique_lock<std::mutex> lock(mutex);
        while (finished.load(std::memory_order_acquire) < workers) {
            all_done.wait_until(lock, next_check);
            lock.unlock();
            poll_signals();
            lock.lock();
        }
    }

    // Calling thread, after the loop: the signal's exception, else the first failure.
    void rethrow() const
    {
        if (interrupted) {
            throw pybind11::error_already_set();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

private:
    const bool may_check_signals;
    Clock::time_point next_check;
    bool interrupted = false;
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable all_done;
};

/*
 * Runs body(i) for i in [begin, end) in chunks until done or stopped. An
 * exception must never leave an OpenMP region (that terminates the
 * process): it is caught here and kept, and the rest is skipped.
 */
template <class Body>
void run_block(LoopControl& control, const Body& body, const Block block, const bool calling_thread)
{
    std::int64_t i = block.begin;
    while (i < block.end && !control.stopped()) {
        const std::int64_t chunk_end = std::min(block.end, i + control.chunk);
        try {
            for (; i < chunk_end; ++i) {
                body(i);
            }
        } catch (...) {
            control.fail(std::current_exception());
        }
        i = chunk_end;
        if (calling_thread && i < block.end) {
            control.poll_signals();
        }
    }
}

} // namespace detail

/*
 * Runs body(i) for i = 0 ... n - 1, each element costing about
 * ns_per_element on one core: on the calling thread alone when the loop is
 * too small to gain from more (detail::team_size), otherwise in one OpenMP
 * parallel region whose threads each take one contiguous block in
 * increasing order, the partition of schedule(static).
 *
 * The calling thread is thread 0 of the team and holds the interpreter
 * lock; it handles pending signals every few milliseconds. A failure in any
 * element, or a signal handler that raises, skips the remaining elements on
 * all threads and is rethrown on the calling thread once the team has
 * joined (a raising signal handler wins over failures).
 */
template <class Body>
void parallel_for(const std::int64_t n, const double ns_per_element, const Body& body)
{
    const detail::Clock::time_point start = detail::Clock::now();
    detail::LoopControl control(detail::chunk_length(ns_per_element), PyGILState_Check() != 0, start);
    const bool threads_usable =
        !detail::openmp_lost_by_fork.load(std::memory_order_relaxed) && omp_in_parallel() == 0;
    const int team = detail::team_size(n, ns_per_element, threads_usable ? omp_get_max_threads() : 1,
                                       detail::start_delay.estimate_ns(start));

    if (team == 1) {
        detail::run_block(control, body, {0, n}, true);
        control.rethrow();
        return;
    }

    detail::parallel_region_started.store(true, std::memory_order_relaxed);
    std::atomic<detail::Clock::rep> last_start{start.time_since_epoch().count()};
    int team_run = 1;

#pragma omp parallel num_threads(team)
    {
        const int thread = omp_get_thread_num();
        const int size = omp_get_num_threads();
        if (thread != 0) {
            const detail::Clock::rep now = detail::Clock::now().time_since_epoch().count();
            detail::Clock::rep seen = last_start.load(std::memory_order_relaxed);
            while (seen < now && !last_start.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
            }
        }
        detail::run_block(control, body, detail::static_block(n, size, thread), thread == 0);
        if (thread == 0) {
            team_run = size;
            control.wait_for_workers(size - 1);
        } else {
            control.worker_done();
        }
    }

    if (team_run > 1) {
        const detail::Clock::time_point latest(detail::Clock::duration(last_start.load()));
        detail::start_delay.observe(team_run, detail::nanoseconds_between(start, latest),
                                    detail::Clock::now());
    }
    control.rethrow();
}

} // namespace nig
