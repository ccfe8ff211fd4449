// Test-only module: binds nig::CubicSpline so that pytest can exercise it directly.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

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

// The elements of a one-dimensional view, read through its strides (views need not be contiguous or aligned).
std::vector<double> copy_of(const py::buffer_info& buf)
{
    std::vector<double> out(static_cast<std::size_t>(buf.shape[0]));
    const char* const ptr = static_cast<const char*>(buf.ptr);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::memcpy(&out[i], ptr + static_cast<py::ssize_t>(i) * buf.strides[0], sizeof(double));
    }
    return out;
}

// The spline from two NumPy arrays, checked in the order of the spline's own checks before anything is
// copied.
std::unique_ptr<nig::CubicSpline> from_arrays(const py::array_t<double>& x_array,
                                              const py::array_t<double>& y_array)
{
    const py::buffer_info buf_x = x_array.request();
    const py::buffer_info buf_y = y_array.request();
    if (buf_x.ndim != 1 || buf_y.ndim != 1) {
        throw std::runtime_error("x and y arrays must be one-dimensional");
    }
    nig::CubicSpline::check_sizes(static_cast<std::size_t>(buf_x.shape[0]),
                                  static_cast<std::size_t>(buf_y.shape[0]));
    return std::make_unique<nig::CubicSpline>(copy_of(buf_x), copy_of(buf_y));
}

} // namespace

PYBIND11_MODULE(_nig_spline_testing, m)
{
    m.doc() = "Test-only bindings of nig's uniform cubic spline";

    py::class_<nig::CubicSpline>(m, "CubicSpline")
        .def(py::init(&from_arrays), py::arg("x"), py::arg("y"))
        .def("__call__", &nig::CubicSpline::operator(), py::arg("x_val"), "The spline at one abscissa")
        .def("evaluate", &evaluate, py::arg("values"),
             "The spline at every element of a one-dimensional array");
}
