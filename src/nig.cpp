// Python module `nig`: registers class NIG and its array methods. No numerics here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "nig_distribution.hpp"

namespace py = pybind11;

namespace {

// Signatures are written out with the documented parameter and array types;
// pybind11's generated ones would name typing protocols instead.
constexpr const char* module_doc =
    "Module that implements the NIG distribution with two PPF functions: Additionally, "
    "nig_values_from_normal_values(x) computes nig.ppf(norm.cdf(x)) to map normal variables to NIG.";

constexpr const char* init_doc =
    "__init__(self: nig.NIG, a: float = 1.5, b: float = 0.5, loc: float = 0.0, scale: float = 1.0, "
    "spline_points: int = 200) -> None\n";

#define NIG_ARRAY_METHOD_DOC(name, text)                                                           \
    name "(self: nig.NIG, arg0: numpy.ndarray[numpy.float64]) -> numpy.ndarray[numpy.float64]\n\n" text

constexpr const char* pdf_doc = NIG_ARRAY_METHOD_DOC(
    "pdf", "Compute the NIG pdf for each element in the provided 1-D NumPy array");
constexpr const char* cdf_doc = NIG_ARRAY_METHOD_DOC(
    "cdf", "Compute the NIG cdf for each element in the provided 1-D NumPy array");
constexpr const char* ppf_doc = NIG_ARRAY_METHOD_DOC(
    "ppf", "Compute the NIG ppf (inverse cdf) for each element in the provided 1-D NumPy array "
           "using a cubic spline approximation");
constexpr const char* map_doc = NIG_ARRAY_METHOD_DOC(
    "nig_values_from_normal_values",
    "Given an array of values from a normal variable, map them to NIG quantiles via "
    "y = nig.ppf(norm.cdf(x)).");

#undef NIG_ARRAY_METHOD_DOC

} // namespace

PYBIND11_MODULE(nig, m)
{
    py::options options;
    options.disable_function_signatures();

    m.doc() = module_doc;

    py::class_<nig::NIG>(m, "NIG")
        .def(py::init<double, double, double, double, std::size_t>(), init_doc, py::arg("a") = 1.5,
             py::arg("b") = 0.5, py::arg("loc") = 0.0, py::arg("scale") = 1.0,
             py::arg("spline_points") = 200)
        .def("pdf", &nig::NIG::pdf, pdf_doc)
        .def("cdf", &nig::NIG::cdf, cdf_doc)
        .def("ppf", &nig::NIG::ppf, ppf_doc)
        .def("nig_values_from_normal_values", &nig::NIG::nig_values_from_normal_values, map_doc);
}
