// Test-only module: binds nig::CubicSpline so that pytest can exercise it directly.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>

#include "nig/numerics/cubic_spline.hpp"

namespace py = pybind11;

namespace {

// The spline at every element of a one-dimensional array (any strides), as a new array.
py::array_t<double> evaluate(const nig::CubicSpline& spline, const py::array_t<double>& values)
{
    const auto in = values.unchecked<1>();
    py::array_t<double> result(in.shape(0));
    auto out = result.mutable_unchecked<1>();
    for (py::ssize_t i = 0; i < in.shape(0); ++i) {
        out(i) = spline(in(i));
    }
    return result;
}

} // namespace

PYBIND11_MODULE(_nig_spline_testing, m)
{
    m.doc() = "Test-only bindings of nig's uniform cubic spline";

    py::class_<nig::CubicSpline>(m, "CubicSpline")
        .def(py::init<py::array_t<double>, py::array_t<double>>(), py::arg("x"), py::arg("y"))
        .def("__call__", &nig::CubicSpline::operator(), py::arg("x_val"), "The spline at one abscissa")
        .def("evaluate", &evaluate, py::arg("values"),
             "The spline at every element of a one-dimensional array");
}
