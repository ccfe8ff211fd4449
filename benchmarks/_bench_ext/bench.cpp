// Benchmark-only probes: density evaluations per cdf element, counted around nig's free functions, and a bare K1 loop.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>

#include "nig_distribution.hpp"
#include "parallel_for.hpp"

namespace py = pybind11;

namespace {

using Array = py::array_t<double>;
using Counts = py::array_t<std::int64_t>;

struct CdfProbe {
    double value = 0.0;           // the replayed distribution function
    std::int64_t evaluations = 0; // calls of the standardised density
};

// nig's own density for the quadrature, with a count of its evaluations (value or logarithm).
template <class Density>
struct CountingDensity {
    Density density;
    std::int64_t* calls;
    double operator()(const double y) const
    {
        ++*calls;
        return density(y);
    }
    double log(const double y) const
    {
        ++*calls;
        return density.log(y);
    }
};

/*
 * One cdf element replayed from nig's free functions (the standardised
 * argument, the branch at the mode, standard_cdf) with a counter around the
 * density. cdf_evaluations() compares every value with nig's cdf bit for bit.
 */
CdfProbe probe_cdf(const nig::NIG& dist, const double x)
{
    CdfProbe probe;
    if (std::isinf(x)) {
        probe.value = x < 0.0 ? 0.0 : 1.0;
        return probe;
    }
    std::int64_t calls = 0;
    const nig::StandardShape& shape = dist.standard_shape();
    const double y = (x - dist.loc) * (1.0 / dist.scale);
    const bool valid_scale = dist.has_valid_scale();
    const bool lower = valid_scale ? y < dist.standard_mode_y() : x < dist.loc;
    const CountingDensity<nig::StandardDensity> density{nig::StandardDensity{shape}, &calls};
    probe.value = nig::standard_cdf(shape, y, lower, density, valid_scale);
    probe.evaluations = calls;
    return probe;
}

/*
 * For every x: the replayed cdf (nig's cdf must match it bit for bit) and the
 * density evaluations. Serial: the counts do not depend on the thread that
 * runs an element.
 */
std::tuple<Array, Counts> cdf_evaluations(const double a, const double b, const double loc,
                                          const double scale, const Array& x)
{
    const nig::NIG dist(a, b, loc, scale, 200);
    const auto n = x.shape(0);
    Array replayed(n);
    Counts evaluations(n);
    const auto r_x = x.unchecked<1>();
    auto r_rep = replayed.mutable_unchecked<1>();
    auto r_ev = evaluations.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) {
        const CdfProbe probe = probe_cdf(dist, r_x(i));
        r_rep(i) = probe.value;
        r_ev(i) = probe.evaluations;
    }
    return {replayed, evaluations};
}

/*
 * K1(z) for every element, in the same frame as the array methods: a new
 * result array, unchecked views and nig's parallel loop on all threads. The
 * floor under the density, which needs one K1 per element.
 */
Array bessel_k1_loop(const Array& z)
{
    if (z.ndim() != 1) {
        throw std::runtime_error("Input should be a 1-D NumPy array");
    }
    const py::ssize_t n = z.shape(0);
    Array result(n);
    const auto r_in = z.unchecked<1>();
    auto r_out = result.mutable_unchecked<1>();
    // The density's cost per element: the same team as pdf on the same n.
    nig::parallel_for(n, nig::element_cost_ns::pdf,
                      [&](const std::int64_t i) { r_out(i) = nig::bessel_k1(r_in(i)); });
    return result;
}

} // namespace

PYBIND11_MODULE(_nig_bench, m)
{
    m.doc() = "Benchmark-only probes into nig's distribution (not part of the package).";
    m.def("cdf_evaluations", &cdf_evaluations, py::arg("a"), py::arg("b"), py::arg("loc"),
          py::arg("scale"), py::arg("x"),
          "(replayed cdf, density evaluations) for each x; "
          "constructing the distribution prints nig's report line.");
    m.def("bessel_k1_loop", &bessel_k1_loop, py::arg("z"),
          "K1(z) for each element on all OpenMP threads, through nig's parallel loop.");
}
