// Checked views of numpy arrays for the library's fixed-size word and
// temperature buffers. A wrong dtype is a TypeError and a wrong number of
// elements a ValueError, so the library never reads or writes past an array.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "grid/grid.h"

namespace calvendra::python {

namespace py = pybind11;

// The library's grid: 24 rows of 32 pixels.
constexpr py::ssize_t kRows = grid::kRows;
constexpr py::ssize_t kColumns = grid::kColumns;

template <typename T>
const char *dtype_name();
template <>
inline const char *dtype_name<std::uint16_t>() {
    return "uint16";
}
template <>
inline const char *dtype_name<float>() {
    return "float32";
}

template <typename T>
void check_dtype(const py::handle &object, const char *what) {
    if (!py::isinstance<py::array>(object)) {
        throw py::type_error(std::string(what) + " must be a numpy array of " + dtype_name<T>() +
                             ", not " +
                             std::string(py::str(py::type::of(object).attr("__name__"))));
    }
    const auto array = py::reinterpret_borrow<py::array>(object);
    if (!array.dtype().is(py::dtype::of<T>())) {
        throw py::type_error(std::string(what) + " must have dtype " + dtype_name<T>() + ", not " +
                             std::string(py::str(array.dtype())));
    }
}

template <typename T>
void check_size(const py::array &array, py::ssize_t count, const char *what) {
    if (array.size() != count) {
        throw py::value_error(std::string(what) + " must hold " + std::to_string(count) + " " +
                              dtype_name<T>() + " values, not " + std::to_string(array.size()));
    }
}

// A C-contiguous array of exactly `count` values of T to read from (a copy
// when the caller's array is strided).
template <typename T>
py::array_t<T, py::array::c_style> input_array(const py::handle &object, py::ssize_t count,
                                               const char *what) {
    check_dtype<T>(object, what);
    auto array = py::array_t<T, py::array::c_style>::ensure(object);
    if (!array) {
        throw py::error_already_set();
    }
    check_size<T>(array, count, what);
    return array;
}

// The caller's own C-contiguous, writeable array of exactly `count` values of
// T, written in place.
template <typename T>
py::array_t<T, py::array::c_style> output_array(const py::handle &object, py::ssize_t count,
                                                const char *what) {
    check_dtype<T>(object, what);
    const auto array = py::reinterpret_borrow<py::array>(object);
    check_size<T>(array, count, what);
    if (!(array.flags() & py::array::c_style)) {
        throw py::value_error(std::string(what) + " must be C-contiguous to be written in place");
    }
    if (!array.writeable()) {
        throw py::value_error(std::string(what) + " is read-only");
    }
    return py::reinterpret_borrow<py::array_t<T, py::array::c_style>>(object);
}

using Image = py::array_t<float, py::array::c_style>;

// A new 24x32 float32 temperature or signal image filled with `fill`.
Image new_image(float fill);

}  // namespace calvendra::python
