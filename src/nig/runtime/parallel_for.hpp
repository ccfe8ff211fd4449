// The one parallel element loop: its team and static blocks, the interpreter lock, failures and signals.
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

#include "nig/runtime/interpreter_lock.hpp"
#include "nig/runtime/team_size.hpp"

/*
 * GCC's OpenMP runtime, libgomp (whose omp.h defines
 * _LIBGOMP_OMP_LOCK_DEFINED), does not survive fork(): in a child forked from
 * a process that has already run a parallel region, the next region waits
 * for worker threads that exist only in the parent, and hangs. LLVM's runtime
 * (and Intel's, which shares its code) re-initialises itself in the child
 * with a fork handler of its own and needs nothing here.
 */
#if defined(_LIBGOMP_OMP_LOCK_DEFINED) && defined(NIG_HAS_PTHREAD_ATFORK)
#define NIG_OPENMP_LOST_BY_FORK 1
#endif

namespace nig {

namespace detail {

/*
 * Under libgomp, a child forked after a parallel region runs its loops on the
 * calling thread instead; the results are the same, since no element depends
 * on the thread that computes it.
 */
inline std::atomic<bool> parallel_region_started{false};
inline std::atomic<bool> openmp_lost_by_fork{false};

#ifdef NIG_OPENMP_LOST_BY_FORK
inline void note_fork_in_child()
{
    if (parallel_region_started.load()) {
        openmp_lost_by_fork.store(true);
    }
}

inline const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;
#endif

/*
 * The calling thread runs pending signal handlers once per
 * signal_check_interval (interpreter_lock.hpp): at the first end of a chunk
 * of its block after that time, and while it waits for the workers. A chunk
 * is about chunk_work_ns of modelled work, so that the clock is read rarely
 * against the elements' own cost; workers look for a stop between chunks as
 * well.
 */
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
 * count of workers done. Only the calling thread runs the interpreter's
 * signal handlers, and only on the main thread, where Python runs them; it
 * takes the interpreter lock back for that if the loop has given it up. A
 * handler that raises (KeyboardInterrupt for SIGINT) stops the loop like a
 * failure.
 */
class LoopControl {
public:
    LoopControl(const std::int64_t chunk_, const bool may_check_signals_, const Clock::time_point start)
        : chunk(chunk_), may_check_signals(may_check_signals_), next_check(start + signal_check_interval)
    {
    }

    const std::int64_t chunk;

    // Stopped by a failure or a signal, or by the process exiting (interpreter_lock.hpp).
    bool stopped() const
    {
        return stop.load(std::memory_order_relaxed) || process_exiting.load(std::memory_order_relaxed);
    }

    // Any thread: keep the first failure and stop the loop.
    void fail(std::exception_ptr error)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failure) {
            failure = std::move(error);
        }
        stop.store(true, std::memory_order_relaxed);
    }

    // Calling thread: the interpreter lock that it has given up for the loop, if it has.
    void set_released(ReleasedLock* const released_) { released = released_; }

    // Calling thread only.
    void poll_signals()
    {
        if (!may_check_signals || interrupted) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now < next_check) {
            return;
        }
        next_check = now + signal_check_interval;
        // A raising handler leaves its exception set on this thread for rethrow().
        const auto check = [] { return PyErr_CheckSignals() != 0; };
        const bool raised = released != nullptr ? released->with_lock(check) : check();
        if (raised) {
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

    /*
     * Calling thread, after its block; signals are still handled meanwhile.
     * A thread that handles none (not the main thread, or one whose loop a
     * handler has already stopped) sleeps until the last worker is done: a
     * deadline that poll_signals() never moves would have passed at once on
     * every later wait, and the wait would spin.
     */
    void wait_for_workers(const int workers)
    {
        const Clock::time_point spin_end = Clock::now() + spin_before_sleep;
        while (finished.load(std::memory_order_acquire) < workers && Clock::now() < spin_end) {
            std::this_thread::yield();
        }
        std::unique_lock<std::mutex> lock(mutex);
        const auto all_finished = [this, workers] {
            return finished.load(std::memory_order_acquire) >= workers;
        };
        while (!all_finished()) {
            if (!may_check_signals || interrupted) {
                all_done.wait(lock, all_finished);
                return;
            }
            all_done.wait_until(lock, next_check);
            lock.unlock();
            poll_signals();
            lock.lock();
        }
    }

    // Calling thread, interpreter lock held again: the signal's exception, else the first failure.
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
    ReleasedLock* released = nullptr;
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

/*
 * Runs the loop on `team` threads and returns the size of the team that the
 * runtime gave; the calling thread is thread 0.
 */
template <class Body>
int run_team(LoopControl& control, const Body& body, const std::int64_t n, const int team,
             const Clock::time_point start)
{
    if (team == 1) {
        run_block(control, body, {0, n}, true);
        return 1;
    }

    parallel_region_started.store(true, std::memory_order_relaxed);
    std::atomic<Clock::rep> last_start{start.time_since_epoch().count()};
    int team_run = 1;

#pragma omp parallel num_threads(team)
    {
        const int thread = omp_get_thread_num();
        const int size = omp_get_num_threads();
        if (thread != 0) {
            const Clock::rep now = Clock::now().time_since_epoch().count();
            Clock::rep seen = last_start.load(std::memory_order_relaxed);
            while (seen < now && !last_start.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
            }
        }
        run_block(control, body, static_block(n, size, thread), thread == 0);
        if (thread == 0) {
            team_run = size;
            control.wait_for_workers(size - 1);
        } else {
            control.worker_done();
        }
    }

    if (team_run > 1) {
        const Clock::time_point latest(Clock::duration(last_start.load()));
        start_delay.observe(team_run, nanoseconds_between(start, latest), Clock::now());
    }
    return team_run;
}

} // namespace detail

/*
 * Runs body(i) for i = 0 ... n - 1, each element costing about
 * ns_per_element on one core: on the calling thread alone when the loop is
 * too small to gain from more (team_size.hpp), otherwise in one OpenMP
 * parallel region whose threads each take one contiguous block in
 * increasing order, the partition of schedule(static).
 *
 * Called from Python, the calling thread holds the interpreter lock; it
 * gives the lock up for the loop unless the loop is short, so that other
 * Python threads run meanwhile. The body never touches the interpreter. The
 * calling thread is thread 0 of the team; on the main thread it handles
 * pending signals every few milliseconds. A failure in any element, or a
 * signal handler that raises, skips the remaining elements on all threads
 * and is rethrown on the calling thread, with the lock held again, once the
 * team has joined (a raising signal handler wins over failures).
 */
template <class Body>
void parallel_for(const std::int64_t n, const double ns_per_element, const Body& body)
{
    const detail::Clock::time_point start = detail::Clock::now();
    const bool holds_lock = PyGILState_Check() != 0;
    const bool main_thread = holds_lock && detail::on_main_thread();
    detail::LoopControl control(detail::chunk_length(ns_per_element), main_thread, start);
    const bool threads_usable =
        !detail::openmp_lost_by_fork.load(std::memory_order_relaxed) && omp_in_parallel() == 0;
    const int team =
        threads_usable ? detail::choose_team(n, ns_per_element, omp_get_max_threads(), start) : 1;
    const bool release = holds_lock && static_cast<double>(n) * ns_per_element >= detail::lock_hold_limit_ns;

    int team_run = 1;
    if (release) {
        detail::ReleasedLock released(main_thread);
        control.set_released(&released);
        try {
            team_run = detail::run_team(control, body, n, team, start);
        } catch (...) {
            released.retake();
            throw;
        }
        released.retake();
        control.set_released(nullptr);
    } else {
        team_run = detail::run_team(control, body, n, team, start);
    }
    detail::last_team = team_run;
    control.rethrow();
}

} // namespace nig
