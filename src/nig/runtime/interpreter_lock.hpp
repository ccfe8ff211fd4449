// The interpreter lock around long native work: released while it runs, taken back to run signal handlers.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

// fork() and pthread_atfork exist on POSIX systems; Windows has neither.
#if !defined(_WIN32) && __has_include(<pthread.h>)
#include <pthread.h>
#define NIG_HAS_PTHREAD_ATFORK 1
#endif

namespace nig {
namespace detail {

/*
 * The calling thread runs pending signal handlers once per
 * signal_check_interval while native work goes on without the lock.
 */
constexpr auto signal_check_interval = std::chrono::milliseconds(10);

/*
 * Python runs signal handlers on the main thread only, so a call on another
 * thread never takes the lock back just to look for them. The main thread's
 * id is read from `threading` at the first call and forgotten in a forked
 * child, whose main thread is the one that forked.
 */
inline std::atomic<unsigned long> main_thread_id{0};

#ifdef NIG_HAS_PTHREAD_ATFORK
inline void forget_main_thread_in_child()
{
    main_thread_id.store(0);
}

inline const bool main_thread_fork_handler_registered =
    pthread_atfork(nullptr, nullptr, forget_main_thread_in_child) == 0;
#endif

// The interpreter lock must be held.
inline bool on_main_thread()
{
    unsigned long main = main_thread_id.load(std::memory_order_relaxed);
    if (main == 0) {
        const pybind11::object main_thread = pybind11::module_::import("threading").attr("main_thread")();
        main = main_thread.attr("ident").cast<unsigned long>();
        main_thread_id.store(main, std::memory_order_relaxed);
    }
    return PyThread_get_thread_ident() == main;
}

/*
 * Work of less modelled time keeps the interpreter lock (loops, and the
 * map's table). Held that briefly it stops no one, while giving it up may
 * make them wait: once another thread has taken it and keeps running Python
 * code, it comes back when that thread lets go, after up to its switch
 * interval (5 ms by default).
 */
constexpr double lock_hold_limit_ns = 50e3;

/*
 * Native work that runs without the interpreter lock may still run when the
 * process exits: on a daemon thread, which the interpreter does not wait for.
 * Exiting destroys this module's static objects while such work may still
 * read them, and a daemon thread that asks for the lock back while or after
 * the interpreter shuts down is ended by it with an unwind through this
 * module's frames and Python objects. So:
 *   - every thread counts itself in threads_without_lock while it runs
 *     without the lock;
 *   - at exit a handler sets process_exiting, which stops every loop at its
 *     next chunk (parallel_for.hpp), and waits, at most exit_wait, for the
 *     count to reach zero before the static objects go. The handler is
 *     registered after the first of them is built, so it runs before their
 *     destructors;
 *   - a thread other than the main thread that finds the interpreter shutting
 *     down or the process exiting when it is done does not ask for the lock
 *     back: it sleeps until the process ends, as newer interpreters do with
 *     such threads themselves.
 */
inline std::atomic<int> threads_without_lock{0};
inline std::atomic<bool> process_exiting{false};
constexpr auto exit_wait = std::chrono::seconds(2);

#ifdef NIG_HAS_PTHREAD_ATFORK
/*
 * A forked child has only the thread that forked, which holds the lock
 * (os.fork keeps it): the parent's threads that were counted without it are
 * not there, and their count would hold the child's exit for exit_wait.
 */
inline void no_thread_without_lock_in_child()
{
    threads_without_lock.store(0);
}

inline const bool lock_count_fork_handler_registered =
    pthread_atfork(nullptr, nullptr, no_thread_without_lock_in_child) == 0;
#endif

inline void stop_native_work_at_exit()
{
    process_exiting.store(true);
    const auto give_up = std::chrono::steady_clock::now() + exit_wait;
    while (threads_without_lock.load() > 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// After the module's first static object has been built.
inline void register_exit_handler()
{
    static const bool registered = std::atexit(stop_native_work_at_exit) == 0;
    static_cast<void>(registered);
}

/*
 * The interpreter lock given up by the calling thread, which holds it, and
 * taken back by retake(). Taking it back is a plain call, not a destructor:
 * the unwind that ends a daemon thread there must not meet a noexcept frame.
 */
class ReleasedLock {
public:
    explicit ReleasedLock(const bool main_thread_) : main_thread(main_thread_)
    {
        register_exit_handler();
        threads_without_lock.fetch_add(1);
        state = PyEval_SaveThread();
    }

    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    // Runs f() with the lock held for a moment; on the main thread only, which never sees the exit.
    template <class F>
    auto with_lock(const F& f)
    {
        PyEval_RestoreThread(state);
        const auto result = f();
        state = PyEval_SaveThread();
        return result;
    }

    void retake()
    {
        threads_without_lock.fetch_sub(1);
        if (!main_thread && (process_exiting.load() || Py_IsFinalizing() != 0)) {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
        }
        PyEval_RestoreThread(state);
    }

private:
    const bool main_thread;
    PyThreadState* state = nullptr;
};

// Runs work() without the interpreter lock; the calling thread holds it before and after.
template <class Work>
void without_interpreter_lock(const Work& work)
{
    ReleasedLock released(on_main_thread());
    try {
        work();
    } catch (...) {
        released.retake();
        throw;
    }
    released.retake();
}

/*
 * Thrown through native work by a SignalPoll whose signal handler raised:
 * the work unwinds, and the handler's exception, still set on the thread,
 * is raised once the lock is back (without_interpreter_lock_polling).
 */
struct SignalRaised {};

// Thrown through native work by a SignalPoll once the process exits (a daemon thread's work).
struct ProcessExiting {};

/*
 * What native work that runs without the interpreter lock calls every so
 * often, as often as it likes: on the main thread, once per
 * signal_check_interval, it takes the lock for a moment and runs the
 * pending signal handlers, and throws SignalRaised if one raised; between
 * checks it reads the clock. On any thread it throws ProcessExiting once
 * the process exits. Given no released lock (work that keeps it), it does
 * nothing.
 */
class SignalPoll {
public:
    SignalPoll(ReleasedLock* const released_, const bool main_thread_)
        : released(released_),
          main_thread(main_thread_),
          next_check(std::chrono::steady_clock::now() + signal_check_interval)
    {
    }

    void operator()() const
    {
        if (released == nullptr) {
            return;
        }
        if (process_exiting.load(std::memory_order_relaxed)) {
            throw ProcessExiting{};
        }
        if (!main_thread) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < next_check) {
            return;
        }
        next_check = now + signal_check_interval;
        if (released->with_lock([] { return PyErr_CheckSignals() != 0; })) {
            throw SignalRaised{};
        }
    }

private:
    ReleasedLock* const released;
    const bool main_thread;
    mutable std::chrono::steady_clock::time_point next_check;
};

/*
 * Runs work(poll), of about work_ns, without the interpreter lock, poll a
 * SignalPoll; the calling thread holds the lock before and after. A signal
 * handler that raises during the work ends it with the handler's exception;
 * the process's exit ends it on a daemon thread, which then never takes
 * the lock back (ReleasedLock::retake). Work below lock_hold_limit_ns, and
 * work on a thread that does not hold the lock, runs as it is, with a poll
 * that does nothing.
 */
template <class Work>
void without_interpreter_lock_polling(const double work_ns, const Work& work)
{
    if (work_ns < lock_hold_limit_ns || PyGILState_Check() == 0) {
        work(SignalPoll(nullptr, false));
        return;
    }
    const bool main_thread = on_main_thread();
    ReleasedLock released(main_thread);
    const SignalPoll poll(&released, main_thread);
    try {
        work(poll);
    } catch (const SignalRaised&) {
        released.retake();
        throw pybind11::error_already_set();
    } catch (const ProcessExiting&) {
        released.retake();
        throw std::runtime_error("the process is exiting");
    } catch (...) {
        released.retake();
        throw;
    }
    released.retake();
}

} // namespace detail
} // namespace nig
