// The frame shared by the array methods: a 1-D float64 array in, a new array of its length out.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "parallel_for.hpp"

namespace nig {

// Default flags include forcecast: anything NumPy can turn into float64 is accepted.
using Array = pybind11::array_t<double>;

/*
 * result[i] = element(input_array[i]) for every element, in one parallel loop.
 *
 * The input is read in place through its strides; the result is a new
 * C-contiguous array that is allocated uninitialised and filled by the loop.
 * prepare() runs on the calling thread after the allocation and before the
 * loop (the lazy table build of the quantile map uses it).
 */
template <class Prepare, class Element>
Array map_elements(const Array& input_array, const Prepare& prepare, const Element& element)
{
    const pybind11::buffer_info buf = input_array.request();
    if (buf.ndim != 1) {
        throw std::runtime_error("Input should be a 1-D NumPy array");
    }
    const auto n = static_cast<std::uint64_t>(buf.shape[0]);

    Array result(static_cast<pybind11::ssize_t>(n));
    // The input is read byte-wise: a float64 view need not be aligned (a
    // field of a packed record array, a buffer at an odd offset), and binding
    // a double reference to an unaligned address is undefined.
    const char* const in_data = static_cast<const char*>(buf.ptr);
    const pybind11::ssize_t in_stride = buf.strides[0];
    auto r_out = result.mutable_unchecked<1>();

    prepare();

    parallel_for(n, [&](const std::uint64_t i) {
        const auto k = static_cast<pybind11::ssize_t>(i);
        double x_val;
        std::memcpy(&x_val, in_data + k * in_stride, sizeof x_val);
        r_out(k) = element(x_val);
    });
    return result;
}

template <class Element>
Array map_elements(const Array& input_array, const Element& element)
{
    return map_elements(input_array, [] {}, element);
}

} // namespace nig
