// Python module `nig`: registers class NIG and its array methods. No numerics here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "nig/distribution.hpp"

#if defined(__GLIBC__) && defined(__x86_64__)
// glibc 2.35 added a second version of hypot (same results, newer error
// handling), and a module built on it would need glibc 2.35 to load. Bind the
// original version, which every x86-64 glibc has, so that the wheel loads on
// glibc 2.34 systems too. (CMakeLists.txt keeps GCC's link-time optimisation
// from splitting the module, which would lose this directive.)
__asm__(".symver hypot, hypot@GLIBC_2.2.5");
#endif

namespace py = pybind11;

namespace {

constexpr const char* module_doc =
    "Module that implements the NIG distribution with two PPF functions: Additionally, "
    "nig_values_from_normal_values(x) computes nig.ppf(norm.cdf(x)) to map normal variables to NIG.";

constexpr const char* pdf_doc = "Compute the NIG pdf for each element in the provided 1-D NumPy array";
constexpr const char* cdf_doc = "Compute the NIG cdf for each element in the provided 1-D NumPy array";
constexpr const char* ppf_doc =
    "Compute the NIG ppf (inverse cdf) for each element in the provided 1-D NumPy array using a "
    "cubic spline approximation";
constexpr const char* map_doc =
    "Given an array of values from a normal variable, map them to NIG quantiles via "
    "y = nig.ppf(norm.cdf(x)).";

// The `self` of an array method: the NIG of an instance whose __init__ has run.
struct Constructed {
    const nig::NIG* dist = nullptr;
};

// An array method of NIG, bound so that its `self` is checked first.
template <nig::Array (nig::NIG::*method)(nig::Array) const>
nig::Array call_on(const Constructed self, nig::Array input_array)
{
    return (self.dist->*method)(std::move(input_array));
}

} // namespace

namespace pybind11 {
namespace detail {

/*
 * NIG.__new__(NIG) makes an instance without a native object. pybind11's own
 * caster would hand the method uninitialised memory in its place, so this one
 * refuses such an instance with a TypeError. In generated signatures it shows
 * as the class itself.
 */
template <>
class type_caster<Constructed> {
public:
    static constexpr auto name = const_name<nig::NIG>();

    template <typename>
    using cast_op_type = Constructed;

    bool load(const handle src, const bool convert)
    {
        if (!isinstance<nig::NIG>(src)) {
            return false;
        }
        auto* const inst = reinterpret_cast<instance*>(src.ptr());
        const value_and_holder v_h = inst->get_value_and_holder(get_type_info(typeid(nig::NIG)));
        if (!v_h.holder_constructed()) {
            throw type_error("nig.NIG.__init__() was not called on this object");
        }
        type_caster_base<nig::NIG> base;
        if (!base.load(src, convert)) {
            return false;
        }
        value_.dist = static_cast<const nig::NIG*>(base.value);
        return true;
    }

    explicit operator Constructed() const { return value_; }

private:
    Constructed value_;
};

} // namespace detail
} // namespace pybind11

/*
 * For tests only, outside Python's view: tests reach these through ctypes
 * (tests/conftest.py) to force the team of every loop (0: the cost model
 * decides again) and to see the team that the calling thread's last loop
 * ran on.
 */
extern "C" PYBIND11_EXPORT void nig_testing_force_team(const int team)
{
    nig::detail::forced_team.store(team < 0 ? 0 : team);
}

extern "C" PYBIND11_EXPORT int nig_testing_last_team()
{
    return nig::detail::last_team;
}

/*
 * For tests only, like the two above: 1 runs the density's lanes on the
 * plain x86-64 build even where the processor has AVX2 + FMA, 0 lets the
 * processor decide again; the result says whether the AVX2 build is in use.
 */
extern "C" PYBIND11_EXPORT int nig_testing_force_baseline(const int forced)
{
    nig::detail::forced_baseline.store(forced != 0);
    return nig::detail::uses_avx2_build() ? 1 : 0;
}

PYBIND11_MODULE(nig, m)
{
    m.doc() = module_doc;

    py::class_<nig::NIG>(m, "NIG")
        .def(py::init<double, double, double, double, std::size_t>(), py::arg("a") = 1.5, py::arg("b") = 0.5,
             py::arg("loc") = 0.0, py::arg("scale") = 1.0, py::arg("spline_points") = 200)
        .def("pdf", &call_on<&nig::NIG::pdf>, pdf_doc)
        .def("cdf", &call_on<&nig::NIG::cdf>, cdf_doc)
        .def("ppf", &call_on<&nig::NIG::ppf>, ppf_doc)
        .def("nig_values_from_normal_values", &call_on<&nig::NIG::nig_values_from_normal_values>, map_doc);
}
