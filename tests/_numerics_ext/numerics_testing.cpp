// Test-only module: binds nig's K1 kernel over NumPy arrays, one lane and four lanes at a time.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "nig/numerics/bessel_k1_checked.hpp"
#include "nig/numerics/bessel_k1e.hpp"

namespace py = pybind11;

namespace {

using Array = py::array_t<double>;

// f at every element of a one-dimensional array (any strides), as a new array.
template <class F>
Array each(const Array& values, const F& f)
{
    const auto in = values.unchecked<1>();
    Array result(in.shape(0));
    auto out = result.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < in.shape(0); ++i) {
        out(i) = f(in(i));
    }
    return result;
}

/*
 * scaled_bessel_k1_lanes four elements at a time; the lanes of the last
 * group past the end hold z = 1.
 */
Array scaled_lanes(const Array& values)
{
    using nig::double_lanes4;
    constexpr py::ssize_t width = 4;
    const auto in = values.unchecked<1>();
    const py::ssize_t n = in.shape(0);
    Array result(n);
    auto out = result.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < n; i += width) {
        double_lanes4 z{};
        for (py::ssize_t k = 0; k < width; ++k) {
            z[k] = i + k < n ? in(i + k) : 1.0;
        }
        const double_lanes4 scaled = nig::scaled_bessel_k1_lanes<double_lanes4, nig::int64_lanes4>(z);
        for (py::ssize_t k = 0; k < width && i + k < n; ++k) {
            out(i + k) = scaled[k];
        }
    }
    return result;
}

} // namespace

PYBIND11_MODULE(_nig_numerics_testing, m)
{
    m.doc() = "Test-only bindings of nig's numerical kernels";
    m.attr("scaled_bessel_k1_from") = nig::scaled_bessel_k1_from;

    m.def(
        "scaled_bessel_k1", [](const Array& z) { return each(z, nig::scaled_bessel_k1); }, py::arg("z"),
        "K1(z) e^z at every element");
    m.def(
        "scaled_bessel_k1_fit", [](const Array& z) { return each(z, nig::scaled_bessel_k1_fit); },
        py::arg("z"), "K1(z) e^z from the fit (NaN below scaled_bessel_k1_from) at every element, one lane");
    m.def("scaled_bessel_k1_lanes", &scaled_lanes, py::arg("z"),
          "The same four lanes at a time (GCC/clang vectors)");
    m.def(
        "bessel_k1_small", [](const Array& z) { return each(z, nig::bessel_k1_small); }, py::arg("z"),
        "K1(z) from its series form at every element");
    m.def("bessel_k1_checked", &nig::bessel_k1_checked, py::arg("z"),
          "K1(z), raising Boost's errors with Boost's messages");
}
