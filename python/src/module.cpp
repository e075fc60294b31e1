// calvendra._calvendra: the extension module behind the `calvendra` package.
#include <pybind11/pybind11.h>

#include "bindings.h"

namespace calvendra::python {
namespace {

struct SensorFailure {
    int code;
    std::string message;
    const char *cls;  // the class in calvendra._errors
};

}  // namespace

void throw_sensor_error(int code, const std::string &message, bool timeout) {
    throw SensorFailure{code, message, timeout ? "SensorTimeout" : "SensorError"};
}

void throw_sensor_busy(const std::string &message) {
    throw SensorFailure{0, message, "SensorBusy"};
}

// The exception classes are plain Python (calvendra/_errors.py), so they
// document, pickle and subclass like any other; C++ raises them by name.
void bind_errors(py::module_ &m) {
    py::module_ errors = py::module_::import("calvendra._errors");
    m.attr("SensorError") = errors.attr("SensorError");
    m.attr("SensorTimeout") = errors.attr("SensorTimeout");
    m.attr("SensorBusy") = errors.attr("SensorBusy");
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) {
                std::rethrow_exception(thrown);
            }
        } catch (const SensorFailure &failure) {
            py::module_ errors = py::module_::import("calvendra._errors");
            py::object cls = errors.attr(failure.cls);
            // A time-out or a busy device is no library status: its code is None.
            const bool status = std::string(failure.cls) == "SensorError";
            py::object code = status ? py::object(py::int_(failure.code)) : py::none();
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
