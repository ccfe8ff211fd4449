// Benchmark-only probes into nig::NIG: density evaluations per cdf element and a bare K1 loop.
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

namespace nig {

// The distribution keeps these private; it names this struct as its friend for the benchmarks.
struct benchmark_access {
    static NIG::StandardDensity density(const NIG& dist) { return NIG::StandardDensity{dist}; }
    static double cdf_single(const NIG& dist, const double x) { return dist._cdf_single(x); }
    template <class Density>
    static double cdf_of(const NIG& dist, const double x, const Density& density, std::size_t* deepest_level)
    {
        return dist._cdf_of(x, density, deepest_level);
    }
};

} // namespace nig

namespace {

using Array = py::array_t<double>;
using Counts = py::array_t<std::int64_t>;
using access = nig::benchmark_access;

struct CdfProbe {
    double value = 0.0;           // the replayed distribution function
    std::int64_t evaluations = 0; // calls of the standardised density
    std::int64_t levels = 0;      // most tanh-sinh levels one of its integrations went through
};

/*
 * One cdf element computed by nig's own code path (NIG::_cdf_of, which
 * _cdf_single calls with the bare density) with a counter around the
 * density and the deepest tanh-sinh level read back. cdf_evaluations()
 * compares every value with _cdf_single bit for bit.
 */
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

CdfProbe probe_cdf(const nig::NIG& dist, const double x)
{
    CdfProbe probe;
    std::int64_t calls = 0;
    std::size_t deepest = 0;
    using Density = decltype(access::density(dist));
    probe.value = access::cdf_of(dist, x, CountingDensity<Density>{access::density(dist), &calls}, &deepest);
    probe.evaluations = calls;
    probe.levels = static_cast<std::int64_t>(deepest);
    return probe;
}

/*
 * For every x: the replayed cdf, the cdf as nig computes it (the replay must
 * match it bit for bit), the density evaluations and the levels. Serial: the
 * counts do not depend on the thread that runs an element.
 */
std::tuple<Array, Array, Counts, Counts> cdf_evaluations(const double a, const double b,
                                                         const double loc, const double scale,
                                                         const Array& x)
{
    const nig::NIG dist(a, b, loc, scale, 200);
    const auto n = x.shape(0);
    Array replayed(n);
    Array direct(n);
    Counts evaluations(n);
    Counts levels(n);
    const auto r_x = x.unchecked<1>();
    auto r_rep = replayed.mutable_unchecked<1>();
    auto r_dir = direct.mutable_unchecked<1>();
    auto r_ev = evaluations.mutable_unchecked<1>();
    auto r_lv = levels.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) {
        const CdfProbe probe = probe_cdf(dist, r_x(i));
        r_rep(i) = probe.value;
        r_dir(i) = access::cdf_single(dist, r_x(i));
        r_ev(i) = probe.evaluations;
        r_lv(i) = probe.levels;
    }
    return {replayed, direct, evaluations, levels};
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
    const auto n = static_cast<std::uint64_t>(z.shape(0));
    Array result(static_cast<py::ssize_t>(n));
    const auto r_in = z.unchecked<1>();
    auto r_out = result.mutable_unchecked<1>();
    nig::parallel_for(n, [&](const std::uint64_t i) {
        const auto k = static_cast<py::ssize_t>(i);
        r_out(k) = nig::detail::bessel_k1(r_in(k));
    });
    return result;
}

} // namespace

PYBIND11_MODULE(_nig_bench, m)
{
    m.doc() = "Benchmark-only probes into nig's distribution (not part of the package).";
    m.def("cdf_evaluations", &cdf_evaluations, py::arg("a"), py::arg("b"), py::arg("loc"),
          py::arg("scale"), py::arg("x"),
          "(replayed cdf, nig's cdf, density evaluations, tanh-sinh levels) for each x; "
          "constructing the distribution prints nig's report line.");
    m.def("bessel_k1_loop", &bessel_k1_loop, py::arg("z"),
          "K1(z) for each element on all OpenMP threads, through nig's parallel loop.");
}
