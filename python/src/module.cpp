// calvendra._calvendra: the extension module behind the `calvendra` package.
#include <pybind11/pybind11.h>

#include "bindings.h"

namespace calvendra::python {
namespace {

struct SensorFailure {
    int code;
    std::string message;
    bool timeout;
};

}  // namespace

void throw_sensor_error(int code, const std::string &message, bool timeout) {
    throw SensorFailure{code, message, timeout};
}

// The exception classes are plain Python (calvendra/_errors.py), so they
// document, pickle and subclass like any other; C++ raises them by name.
void bind_errors(py::module_ &m) {
    py::module_ errors = py::module_::import("calvendra._errors");
    m.attr("SensorError") = errors.attr("SensorError");
    m.attr("SensorTimeout") = errors.attr("SensorTimeout");
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) {
                std::rethrow_exception(thrown);
            }
        } catch (const SensorFailure &failure) {
            py::module_ errors = py::module_::import("calvendra._errors");
            py::object cls = errors.attr(failure.timeout ? "SensorTimeout" : "SensorError");
            // A time-out is no library status: its code is None.
            py::object code = failure.timeout ? py::none() : py::object(py::int_(failure.code));
            py::object error = cls(code, failure.message);
            PyErr_SetObject(cls.ptr(), error.ptr());
        }
    });
}

}  // namespace calvendra::python

PYBIND11_MODULE(_calvendra, m) {
    m.doc() = "The sensor library, the live sensor and recordings on numpy arrays.";
    calvendra::python::bind_errors(m);
    calvendra::python::bind_library(m);
    calvendra::python::bind_sensor(m);
    calvendra::python::bind_recording(m);
}
