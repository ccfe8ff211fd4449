// One OpenMP parallel loop over element indices that carries a failure out of the region.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <exception>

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

inline void note_fork_in_child()
{
    if (parallel_region_started.load()) {
        openmp_lost_by_fork.store(true);
    }
}

inline const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, note_fork_in_child) == 0;

} // namespace detail

/*
 * Runs body(i) for i = 0 ... n - 1 in one OpenMP parallel region with the
 * runtime's default team and a static schedule: each thread takes one
 * contiguous block, in increasing order.
 *
 * An exception must never leave an OpenMP region (that terminates the
 * process). Each iteration therefore catches what its body throws; the first
 * failure is kept, the remaining iterations are skipped, and the failure is
 * rethrown on the calling thread once the region has joined.
 */
template <class Body>
void parallel_for(const std::uint64_t n, const Body& body)
{
    if (detail::openmp_lost_by_fork.load(std::memory_order_relaxed)) {
        for (std::uint64_t i = 0; i < n; ++i) {
            body(i);
        }
        return;
    }
    detail::parallel_region_started.store(true, std::memory_order_relaxed);

    std::exception_ptr failure;
    std::atomic<bool> failed{false};

#pragma omp parallel
    {
#pragma omp for schedule(static)
        for (std::uint64_t i = 0; i < n; ++i) {
            if (failed.load(std::memory_order_relaxed)) {
                continue;
            }
            try {
                body(i);
            } catch (...) {
#pragma omp critical(nig_parallel_for_failure)
                {
                    if (!failure) {
                        failure = std::current_exception();
                    }
                }
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }

    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace nig
