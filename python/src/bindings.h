// The parts of the extension module, each binding one area into it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "mlx90640-driver/MLX90640_API.h"

namespace calvendra::python {

namespace py = pybind11;

// The library's calibration record with the status its extraction returned.
struct Calibration {
    Calibration() { std::memset(&params, 0, sizeof params); }
    paramsMLX90640 params;
    int status = 0;
};

// A sentence for a library status (-1, -3..-6, -8, -9).
std::string status_text(int status);

// Raises calvendra.SensorError(code, message); SensorTimeout when `timeout`.
[[noreturn]] void throw_sensor_error(int code, const std::string &message, bool timeout = false);
// Raises calvendra.SensorBusy(None, message).
[[noreturn]] void throw_sensor_busy(const std::string &message);

void bind_errors(py::module_ &m);
void bind_library(py::module_ &m);
void bind_sensor(py::module_ &m);
void bind_recording(py::module_ &m);

}  // namespace calvendra::python
