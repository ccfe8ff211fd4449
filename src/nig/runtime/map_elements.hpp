// The frame shared by the array methods: a 1-D float64 array in, a new array of its length out.
#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "nig/runtime/parallel_for.hpp"

namespace nig {

// Default flags include forcecast: anything NumPy can turn into float64 is accepted.
using Array = pybind11::array_t<double>;

/*
 * result[i] = element(input_array[i]) for every element, in one parallel loop
 * of ns_per_element per element.
 *
 * The input is read in place through its strides; the result is a new
 * C-contiguous array that is allocated uninitialised and filled by the loop.
 * prepare() runs on the calling thread after the allocation and before the
 * loop (the lazy table build of the quantile map uses it). All of this holds
 * the interpreter lock; the loop gives it up (parallel_for.hpp), and neither
 * array can go away meanwhile: the caller's reference keeps the input alive,
 * its buffer view keeps it from being resized, and the result is not yet
 * seen by Python.
 */
template <class Prepare, class Element>
Array map_elements(const Array& input_array, const double ns_per_element, const Prepare& prepare,
                   const Element& element)
{
    const pybind11::buffer_info buf = input_array.request();
    if (buf.ndim != 1) {
        throw std::runtime_error("Input should be a 1-D NumPy array");
    }
    const pybind11::ssize_t n = buf.shape[0];

    Array result(n);
    // The input is read byte-wise: a float64 view need not be aligned (a
    // field of a packed record array, a buffer at an odd offset), and binding
    // a double reference to an unaligned address is undefined.
    const char* const in_data = static_cast<const char*>(buf.ptr);
    const pybind11::ssize_t in_stride = buf.strides[0];
    auto r_out = result.mutable_unchecked<1>();

    prepare();

    parallel_for(n, ns_per_element, [&](const std::int64_t i) {
        double x_val;
        std::memcpy(&x_val, in_data + i * in_stride, sizeof x_val);
        r_out(i) = element(x_val);
    });
    return result;
}

template <class Element>
Array map_elements(const Array& input_array, const double ns_per_element, const Element& element)
{
    return map_elements(input_array, ns_per_element, [] {}, element);
}

} // namespace nig
