// Benchmark-only probes: density evaluations per cdf element and the work of the quantile solvers, counted
// around nig's free functions, and bare K1 loops (Boost's, nig's own kernel on one lane and on four).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "lane_block.hpp"
#include "nig/distribution.hpp"
#include "nig/numerics/bessel_k1e.hpp"
#include "nig/runtime/parallel_for.hpp"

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
    void batch(const double* y, double* out, const std::size_t n) const
    {
        *calls += static_cast<std::int64_t>(n);
        nig::evaluate_all(density, y, out, n);
    }
};

/*
 * One cdf element of valid parameters and a finite y replayed from nig's
 * free functions (the standardised argument, standard_cdf with the object's
 * F at the mode) with a counter around the density. cdf_evaluations()
 * compares every value with nig's cdf bit for bit.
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
    const CountingDensity<nig::LaneDensity> density{nig::LaneDensity{{shape}}, &calls};
    probe.value = nig::standard_cdf(shape, y, dist.mode_split(), density);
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
 * f(z) for every element, in the same frame as the array methods: a new
 * result array, unchecked views and nig's parallel loop on all threads, with
 * the density's cost per element (the same team as pdf on the same n).
 */
template <class F>
Array each_in_parallel(const Array& z, const F& f)
{
    if (z.ndim() != 1) {
        throw std::runtime_error("Input should be a 1-D NumPy array");
    }
    const py::ssize_t n = z.shape(0);
    Array result(n);
    const auto r_in = z.unchecked<1>();
    auto r_out = result.mutable_unchecked<1>();
    nig::parallel_for(n, nig::element_cost_ns::pdf, [&](const std::int64_t i) { r_out(i) = f(r_in(i)); });
    return result;
}

// Boost's K1(z) for every element: the floor under a density that needs one K1 per element.
Array bessel_k1_loop(const Array& z)
{
    return each_in_parallel(z, [](const double v) { return nig::bessel_k1(v); });
}

// K1(z) e^z from nig's own kernel for every element: the fit from 0.75 on, K1(z) exp(z) below.
Array scaled_bessel_k1_loop(const Array& z)
{
    return each_in_parallel(z, [](const double v) { return nig::scaled_bessel_k1(v); });
}

bool has_avx2_fma()
{
#ifdef NIG_BENCH_AVX2
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

/*
 * K1(z) e^z four lanes at a time for every element, in the frame of
 * bessel_k1_loop (blocks of lane_block elements), built for the baseline
 * (plain x86-64: SSE2) or, with avx2, for AVX2 and FMA.
 */
Array scaled_bessel_k1_lanes_loop(const Array& z, const bool avx2)
{
    if (z.ndim() != 1) {
        throw std::runtime_error("Input should be a 1-D NumPy array");
    }
    if (avx2 && !has_avx2_fma()) {
        throw std::runtime_error("this processor (or build) has no AVX2 and FMA");
    }
    const py::ssize_t n = z.shape(0);
    Array result(n);
    const auto in = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(z);
    const double* r_in = in.data();
    double* r_out = result.mutable_data();
    const std::int64_t blocks = (n + lane_block - 1) / lane_block;
    nig::parallel_for(blocks, nig::element_cost_ns::pdf * lane_block, [&](const std::int64_t b) {
        const std::int64_t begin = b * lane_block;
        const std::int64_t count = std::min<std::int64_t>(lane_block, n - begin);
#ifdef NIG_BENCH_AVX2
        if (avx2) {
            scaled_bessel_k1_block_avx2(r_in + begin, r_out + begin, count);
            return;
        }
#endif
        scaled_bessel_k1_block(r_in + begin, r_out + begin, count);
    });
    return result;
}

/*
 * The work of the quantile solver per element (loc 0, scale 1), replayed from
 * nig's free functions: the quantile, and per element the tail integrals
 * from an infinite end, the short integrals by the quadrature and by the
 * five- or ten-point rule, the Newton steps and the density evaluations.
 * With `bracketed` the same for the bracketed solver that nig used before
 * (its cdf calls count as tail integrals; NaN where its bracket did not reach
 * the quantile). Serial.
 */
py::dict quantile_work(const double a, const double b, const Array& q, const bool bracketed)
{
    const nig::StandardShape shape = nig::make_standard_shape(a, b);
    const double mode = nig::standard_mode(shape);
    const auto n = q.shape(0);
    Array y(n);
    Counts tails(n);
    Counts shorts(n);
    Counts rules(n);
    Counts steps(n);
    Counts densities(n);
    const auto r_q = q.unchecked<1>();
    auto r_y = y.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) {
        std::int64_t calls = 0;
        const CountingDensity<nig::StandardDensity> density{nig::StandardDensity{shape}, &calls};
        nig::QuantileWork work;
        if (bracketed) {
            const auto cdf = [&](const double v) {
                ++work.tail_integrals;
                return nig::standard_cdf(shape, v, v < mode, density, true);
            };
            const auto pdf = [&](const double v) {
                ++work.newton_steps;
                return density(v);
            };
            const auto lower = [&shape](const double v) { return nig::log_lower_tail_bound(shape, v); };
            const auto upper = [&shape](const double v) { return nig::log_upper_tail_bound(shape, v); };
            try {
                r_y(i) = nig::bracketed_quantile(r_q(i), 0.0, 100.0, cdf, pdf, 1.0, lower, upper);
            } catch (const std::runtime_error&) {
                r_y(i) = std::numeric_limits<double>::quiet_NaN(); // its bracket did not reach the quantile
            }
        } else {
            r_y(i) = nig::standard_quantile(shape, mode, r_q(i), density, work);
        }
        tails.mutable_at(i) = work.tail_integrals;
        shorts.mutable_at(i) = work.short_integrals;
        rules.mutable_at(i) = work.gauss_integrals;
        steps.mutable_at(i) = work.newton_steps;
        densities.mutable_at(i) = calls;
    }
    py::dict out;
    out["y"] = y;
    out["tail_integrals"] = tails;
    out["short_integrals"] = shorts;
    out["rule_integrals"] = rules;
    out["newton_steps"] = steps;
    out["densities"] = densities;
    return out;
}

/*
 * The work of the map's table over its n nodes (loc 0, scale 1): the same
 * counts summed over the nodes, solved in nig's runs but on one thread.
 */
py::dict table_work(const double a, const double b, const std::int64_t n)
{
    const nig::StandardShape shape = nig::make_standard_shape(a, b);
    const double mode = nig::standard_mode(shape);
    const double step = 10.0 / static_cast<double>(n - 1);
    std::int64_t calls = 0;
    const CountingDensity<nig::StandardDensity> density{nig::StandardDensity{shape}, &calls};
    nig::QuantileWork work;
    Array y(n);
    auto r_y = y.mutable_unchecked<1>();
    const auto node_tail = [step](const std::int64_t i) {
        return nig::normal_node_tail(static_cast<double>(i) * step - 5.0);
    };
    for (std::int64_t begin = 0; begin < n; begin += nig::quantile_run_length) {
        const std::int64_t end = std::min(n, begin + nig::quantile_run_length);
        nig::solve_node_run(
            shape, mode, begin, end, node_tail, [&r_y](const std::int64_t i, const double v) { r_y(i) = v; },
            density, work);
    }
    py::dict out;
    out["y"] = y;
    out["tail_integrals"] = work.tail_integrals;
    out["short_integrals"] = work.short_integrals;
    out["rule_integrals"] = work.gauss_integrals;
    out["newton_steps"] = work.newton_steps;
    out["densities"] = calls;
    return out;
}

} // namespace

PYBIND11_MODULE(_nig_bench, m)
{
    m.doc() = "Benchmark-only probes into nig's distribution (not part of the package).";
    m.def("cdf_evaluations", &cdf_evaluations, py::arg("a"), py::arg("b"), py::arg("loc"), py::arg("scale"),
          py::arg("x"),
          "(replayed cdf, density evaluations) for each x; "
          "constructing the distribution prints nig's report line.");
    m.def("bessel_k1_loop", &bessel_k1_loop, py::arg("z"),
          "K1(z) for each element on all OpenMP threads, through nig's parallel loop.");
    m.def("scaled_bessel_k1_loop", &scaled_bessel_k1_loop, py::arg("z"),
          "K1(z) e^z from nig's own kernel for each element, in the same frame.");
    m.def("scaled_bessel_k1_lanes_loop", &scaled_bessel_k1_lanes_loop, py::arg("z"), py::arg("avx2") = false,
          "The same four lanes at a time; avx2: the lanes built for AVX2 and FMA.");
    m.def("has_avx2_fma", &has_avx2_fma, "Whether the AVX2 + FMA lanes can run here.");
    m.def("quantile_work", &quantile_work, py::arg("a"), py::arg("b"), py::arg("q"),
          py::arg("bracketed") = false,
          "The quantile solver's work per element (loc 0, scale 1), or the bracketed solver's.");
    m.def("table_work", &table_work, py::arg("a"), py::arg("b"), py::arg("n"),
          "The work of the map's table of n nodes (loc 0, scale 1), on one thread.");
}
