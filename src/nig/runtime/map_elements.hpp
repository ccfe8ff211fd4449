// The frame shared by the array methods: a 1-D float64 array in, a new array of its length out.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "nig/runtime/parallel_for.hpp"

namespace nig {

// Default flags include forcecast: anything NumPy can turn into float64 is accepted.
using Array = pybind11::array_t<double>;

namespace detail {

/*
 * The frame: the input is read in place through its strides; the result is a
 * new C-contiguous array that is allocated uninitialised and filled by
 * loop(n, in_data, in_stride, out_data). prepare() runs on the calling
 * thread after the allocation and before the loop (the lazy table build of
 * the quantile map uses it). All of this holds the interpreter lock; the
 * loop gives it up (parallel_for.hpp), and neither array can go away
 * meanwhile: the caller's reference keeps the input alive, its buffer view
 * keeps it from being resized, and the result is not yet seen by Python.
 * The input is read byte-wise: a float64 view need not be aligned (a field
 * of a packed record array, a buffer at an odd offset), and binding a double
 * reference to an unaligned address is undefined.
 */
template <class Prepare, class Loop>
Array array_frame(const Array& input_array, const Prepare& prepare, const Loop& loop)
{
    const pybind11::buffer_info buf = input_array.request();
    if (buf.ndim != 1) {
        throw std::runtime_error("Input should be a 1-D NumPy array");
    }
    const pybind11::ssize_t n = buf.shape[0];
    Array result(n);
    double* const out_data = result.mutable_data();
    prepare();
    loop(static_cast<std::int64_t>(n), static_cast<const char*>(buf.ptr), buf.strides[0], out_data);
    return result;
}

inline double element_at(const char* const in_data, const pybind11::ssize_t in_stride, const std::int64_t i)
{
    double x_val;
    std::memcpy(&x_val, in_data + i * in_stride, sizeof x_val);
    return x_val;
}

} // namespace detail

/*
 * result[i] = element(input_array[i]) for every element, in one parallel loop
 * of ns_per_element per element, after prepare().
 */
template <class Prepare, class Element>
Array map_elements(const Array& input_array, const double ns_per_element, const Prepare& prepare,
                   const Element& element)
{
    return detail::array_frame(input_array, prepare,
                               [&](const std::int64_t n, const char* const in_data,
                                   const pybind11::ssize_t in_stride, double* const out) {
                                   parallel_for(n, ns_per_element, [&](const std::int64_t i) {
                                       out[i] = element(detail::element_at(in_data, in_stride, i));
                                   });
                               });
}

template <class Element>
Array map_elements(const Array& input_array, const double ns_per_element, const Element& element)
{
    return map_elements(input_array, ns_per_element, [] {}, element);
}

// Elements per block of map_blocks.
constexpr std::int64_t map_block_length = 64;

/*
 * The same in blocks of up to map_block_length consecutive elements, for an
 * element function that takes several points at once: block(x, out, count)
 * writes out[0 ... count - 1] for the points x[0 ... count - 1]. Each
 * element's value must depend on that element alone, so that it does not
 * depend on where the blocks, and the threads' shares of them, begin.
 */
template <class Block>
Array map_blocks(const Array& input_array, const double ns_per_element, const Block& block)
{
    return detail::array_frame(
        input_array, [] {},
        [&](const std::int64_t n, const char* const in_data, const pybind11::ssize_t in_stride,
            double* const out) {
            const std::int64_t blocks = (n + map_block_length - 1) / map_block_length;
            // A contiguous, aligned float64 input is read in place; any other is copied a block at a time.
            const bool contiguous = in_stride == static_cast<pybind11::ssize_t>(sizeof(double)) &&
                                    reinterpret_cast<std::uintptr_t>(in_data) % alignof(double) == 0;
            parallel_for(blocks, ns_per_element * static_cast<double>(map_block_length),
                         [&](const std::int64_t k) {
                             const std::int64_t first = k * map_block_length;
                             const std::int64_t count = std::min(map_block_length, n - first);
                             if (contiguous) {
                                 block(reinterpret_cast<const double*>(in_data) + first, out + first, count);
                                 return;
                             }
                             double x[map_block_length];
                             for (std::int64_t i = 0; i < count; ++i) {
                                 x[i] = detail::element_at(in_data, in_stride, first + i);
                             }
                             block(x, out + first, count);
                         });
        });
}

} // namespace nig
