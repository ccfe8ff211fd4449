// A build run once, by the first thread that asks, the others waiting; a fork leaves none half done.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "nig/runtime/interpreter_lock.hpp"

namespace nig {
namespace detail {

/*
 * Which process of a line of forks this is: 1 in the first, one more in
 * each child. A build that a thread of the parent had started when it
 * forked is carried into the child without its thread, under the parent's
 * number: the child sees that it will never end.
 */
inline std::atomic<std::uint64_t> process_generation{1};

#ifdef NIG_HAS_PTHREAD_ATFORK
inline void next_generation_in_child()
{
    process_generation.fetch_add(1);
}

inline const bool generation_fork_handler_registered =
    pthread_atfork(nullptr, nullptr, next_generation_in_child) == 0;
#endif

/*
 * A build that runs once, on the first thread that asks for it, without a
 * mutex (a mutex that a parent's thread held at fork would stay locked in
 * the child for good): the builder claims the build with the number of its
 * process, and every other thread that asks meanwhile waits until the
 * build is done or its claim is gone. A failed build leaves no claim, and
 * the next thread that asks builds again. A claim of an earlier process
 * counts as none.
 */
class BuildOnce {
public:
    bool done() const { return built.load(std::memory_order_acquire); }

    /*
     * Returns once build() has run to its end on some thread of this
     * process, after running it here if no other thread is at it; rethrows
     * what it throws here. The calling thread holds the interpreter lock; it
     * gives it up while it waits, and on the main thread runs the signal
     * handlers every signal_check_interval, one that raises ending the wait.
     * A call made while this very thread builds (from a signal handler that
     * runs during the build) could only wait for itself: it throws
     * std::runtime_error(built_on_this_thread).
     */
    template <class Build>
    void run(const Build& build, const char* const built_on_this_thread)
    {
        if (done()) {
            return;
        }
        const bool main_thread = PyGILState_Check() != 0 && on_main_thread();
        while (!done()) {
            const std::uint64_t generation = process_generation.load();
            std::uint64_t seen = claim.load(std::memory_order_acquire);
            if (seen != generation) {
                if (claim.compare_exchange_strong(seen, generation, std::memory_order_acq_rel)) {
                    build_claimed(build);
                    return;
                }
                continue;
            }
            if (builder.load() == std::this_thread::get_id()) {
                throw std::runtime_error(built_on_this_thread);
            }
            wait_for_builder(generation, main_thread);
            if (main_thread && PyErr_CheckSignals() != 0) {
                throw pybind11::error_already_set();
            }
        }
    }

private:
    // The state is re-read after growing pauses, up to this long: a build takes milliseconds or more.
    static constexpr auto first_pause = std::chrono::microseconds(20);
    static constexpr auto longest_pause = std::chrono::milliseconds(1);

    template <class Build>
    void build_claimed(const Build& build)
    {
        // Built by a thread that had read `done` just before this one claimed.
        if (done()) {
            claim.store(0, std::memory_order_release);
            return;
        }
        builder.store(std::this_thread::get_id());
        try {
            build();
        } catch (...) {
            builder.store(std::thread::id{});
            claim.store(0, std::memory_order_release);
            throw;
        }
        built.store(true, std::memory_order_release);
        builder.store(std::thread::id{});
        claim.store(0, std::memory_order_release);
    }

    /*
     * Without the interpreter lock, until the build of this generation is
     * over, for at most signal_check_interval on the main thread, or until
     * the process exits (the builder, a daemon thread then, never ends it).
     */
    void wait_for_builder(const std::uint64_t generation, const bool main_thread) const
    {
        const auto building = [this, generation] {
            return !done() && claim.load(std::memory_order_acquire) == generation &&
                   !process_exiting.load(std::memory_order_relaxed);
        };
        const auto wait = [&] {
            const auto until = std::chrono::steady_clock::now() + signal_check_interval;
            auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(first_pause);
            while (building() && (!main_thread || std::chrono::steady_clock::now() < until)) {
                std::this_thread::sleep_for(pause);
                pause = std::min<std::chrono::nanoseconds>(2 * pause, longest_pause);
            }
        };
        if (PyGILState_Check() != 0) {
            without_interpreter_lock(wait);
        } else {
            wait();
        }
    }

    std::atomic<bool> built{false};
    // 0 while no build runs, else the process_generation of the process whose thread builds.
    std::atomic<std::uint64_t> claim{0};
    std::atomic<std::thread::id> builder{};
};

} // namespace detail
} // namespace nig
