// One OpenMP parallel loop over element indices that carries a failure out of the region.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace nig {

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
