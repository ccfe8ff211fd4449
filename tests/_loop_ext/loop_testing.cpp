// Test-only module: runs nig::parallel_for with bodies that record which thread ran each element.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "nig/runtime/parallel_for.hpp"

namespace py = pybind11;

namespace {

using ThreadOf = py::array_t<std::int32_t, py::array::c_style>;

/*
 * One parallel_for over the elements of thread_of, each modelled at
 * ns_per_element, with the calling thread's default team set to `threads`
 * for this call (0: left as it is). Element i sleeps sleep_us microseconds,
 * then throws std::domain_error if i == fail_at, else writes the number of
 * the OpenMP thread that ran it into thread_of[i]. Elements never run keep
 * what the caller put there.
 */
void run(ThreadOf thread_of, const double ns_per_element, const int threads, const double sleep_us,
         const std::int64_t fail_at)
{
    auto out = thread_of.mutable_unchecked<1>();
    const int before = omp_get_max_threads();
    if (threads > 0) {
        omp_set_num_threads(threads);
    }
    try {
        nig::parallel_for(out.shape(0), ns_per_element, [&](const std::int64_t i) {
            if (sleep_us > 0.0) {
                std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(sleep_us));
            }
            if (i == fail_at) {
                throw std::domain_error("element failed");
            }
            out(i) = omp_get_thread_num();
        });
    } catch (...) {
        omp_set_num_threads(before);
        throw;
    }
    omp_set_num_threads(before);
}

} // namespace

PYBIND11_MODULE(_nig_loop_testing, m)
{
    m.doc() = "Test-only bindings of nig's parallel element loop";
    m.def("run", &run, py::arg("thread_of"), py::arg("ns_per_element"), py::arg("threads") = 0,
          py::arg("sleep_us") = 0.0, py::arg("fail_at") = -1,
          "parallel_for over thread_of (int32), writing each element's OpenMP thread number");
    m.def("max_threads", &omp_get_max_threads, "The calling thread's default team size");
}
