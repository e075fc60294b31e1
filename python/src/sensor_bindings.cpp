// calvendra._Sensor: the live sensor, with the interpreter lock released while
// the bus is busy, so other Python threads run during the wait for data.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "arrays.h"
#include "bindings.h"
#include "live_sensor.h"
#include "sensor/eeprom_verdict.h"

namespace calvendra::python {
namespace {

class PySensor {
  public:
    PySensor(const LiveSettings &settings, bool strict) {
        try {
            py::gil_scoped_release unlocked;
            sensor_ = std::make_shared<LiveSensor>(settings);
        } catch (const LiveError &error) {
            throw_sensor_error(error.code, error.what(), error.timeout);
        } catch (const std::invalid_argument &error) {
            throw py::value_error(error.what());
        }
        if (strict && sensor::eeprom_verdict(sensor_->extraction_status()) ==
                          sensor::EepromVerdict::refused) {
            const int status = sensor_->extraction_status();
            sensor_.reset();
            throw_sensor_error(
                status, "the sensor's EEPROM does not decode cleanly: " + status_text(status) +
                            " (strict=False uses it anyway, repairing the "
                            "listed pixels)");
        }
    }

    py::tuple read_subpage() {
        // Held for the read, so a close() from another thread meanwhile
        // cannot take the sensor away under it.
        const std::shared_ptr<LiveSensor> sensor = open_sensor_shared();
        SubPage page;
        try {
            py::gil_scoped_release unlocked;
            page = sensor->read();
        } catch (const LiveError &error) {
            throw_sensor_error(error.code, error.what(), error.timeout);
        }
        last_ = page;
        if (page.record.status < 0) {
            throw_sensor_error(page.record.status,
                               "frame read: " + status_text(page.record.status));
        }
        Image to({kRows, kColumns});
        std::copy(page.to.begin(), page.to.end(), to.mutable_data());
        return py::make_tuple(page.subpage, to);
    }

    void close() { sensor_.reset(); }
    bool closed() const { return !sensor_; }

    Calibration calibration() {
        Calibration calibration;
        calibration.params = open_sensor().params();
        calibration.status = open_sensor().extraction_status();
        return calibration;
    }

    py::array_t<std::uint16_t> eeprom() {
        const auto &words = open_sensor().header().eeprom;
        return py::array_t<std::uint16_t>(static_cast<py::ssize_t>(words.size()), words.data());
    }

    py::object last_frame() const {
        if (!last_) {
            return py::none();
        }
        const auto &words = last_->record.frame;
        return py::array_t<std::uint16_t>(static_cast<py::ssize_t>(words.size()), words.data());
    }
    py::object ambient() const { return last_ ? py::cast(last_->ta) : py::none(); }
    py::object vdd() const { return last_ ? py::cast(last_->vdd) : py::none(); }

    const LiveSettings &settings() { return open_sensor().settings(); }

  private:
    std::shared_ptr<LiveSensor> open_sensor_shared() const {
        if (!sensor_) {
            throw py::value_error("the sensor is closed");
        }
        return sensor_;
    }
    LiveSensor &open_sensor() const { return *open_sensor_shared(); }

    std::shared_ptr<LiveSensor> sensor_;
    std::optional<SubPage> last_;
};

LiveSettings settings_from(const std::string &device, int address, int refresh_rate,
                           const std::string &pattern, float emissivity,
                           std::optional<float> reflected, double timeout) {
    if (address < 0x08 || address > 0x77) {
        throw py::value_error("address must be a 7-bit I2C address (0x08-0x77), not " +
                              std::to_string(address));
    }
    if (refresh_rate < 0 || refresh_rate > 7) {
        throw py::value_error("refresh_rate is the code 0-7 (0.5 to 64 sub-pages a second), not " +
                              std::to_string(refresh_rate));
    }
    if (pattern != "chess" && pattern != "interleaved") {
        throw py::value_error("pattern must be 'chess' or 'interleaved', not '" + pattern + "'");
    }
    if (!(emissivity > 0.0f && emissivity <= 1.0f)) {
        throw py::value_error("emissivity must be in (0, 1]");
    }
    if (!(timeout > 0.0)) {
        throw py::value_error("timeout must be a positive number of seconds");
    }
    LiveSettings s;
    s.device = device;
    s.address = static_cast<std::uint8_t>(address);
    s.refresh_rate = static_cast<std::uint8_t>(refresh_rate);
    s.chess = pattern == "chess";
    s.emissivity = emissivity;
    s.reflected_temperature = reflected;
    s.timeout_s = timeout;
    return s;
}

}  // namespace

void bind_sensor(py::module_ &m) {
    py::class_<PySensor>(m, "_Sensor", "The live sensor; use calvendra.Sensor.")
        .def(py::init([](const std::string &device, int address, int refresh_rate,
                         const std::string &pattern, float emissivity,
                         std::optional<float> reflected, double timeout, bool strict) {
                 return std::make_unique<PySensor>(
                     settings_from(device, address, refresh_rate, pattern, emissivity, reflected,
                                   timeout),
                     strict);
             }),
             py::arg("device") = "/dev/i2c-1", py::arg("address") = 0x33, py::kw_only(),
             py::arg("refresh_rate") = 7, py::arg("pattern") = "chess",
             py::arg("emissivity") = 1.0f, py::arg("reflected_temperature") = py::none(),
             py::arg("timeout") = 1.0, py::arg("strict") = true)
        .def("read_subpage", &PySensor::read_subpage, R"(
Waits for the next sub-page and returns (sub-page number, temperatures).

The temperatures are a new 24x32 float32 array in °C, bad pixels repaired:
this sub-page's pixels new, the other sub-page's from the previous read
(NaN before the first). Raises SensorTimeout when no data comes within the
time-out, SensorError on a failed transfer or invalid readings (-8).)")
        .def("close", &PySensor::close, "Stops using the sensor; later reads raise ValueError.")
        .def_property_readonly("closed", &PySensor::closed)
        .def_property_readonly("calibration", &PySensor::calibration,
                               "The Calibration decoded from the sensor's EEPROM.")
        .def_property_readonly("eeprom", &PySensor::eeprom,
                               "The 832-word EEPROM image copied at start-up (uint16).")
        .def_property_readonly("last_frame", &PySensor::last_frame,
                               "The 834-word frame record of the latest read, or None.")
        .def_property_readonly("ambient_temperature", &PySensor::ambient,
                               "Ta of the latest sub-page in °C, or None.")
        .def_property_readonly("vdd", &PySensor::vdd,
                               "Supply voltage of the latest sub-page in volts, or None.")
        .def_property_readonly("device", [](PySensor &s) { return s.settings().device; })
        .def_property_readonly("address", [](PySensor &s) { return s.settings().address; })
        .def_property_readonly("refresh_rate",
                               [](PySensor &s) { return s.settings().refresh_rate; })
        .def_property_readonly(
            "pattern", [](PySensor &s) { return s.settings().chess ? "chess" : "interleaved"; })
        .def_property_readonly("emissivity", [](PySensor &s) { return s.settings().emissivity; })
        .def_property_readonly("reflected_temperature",
                               [](PySensor &s) { return s.settings().reflected_temperature; })
        .def_property_readonly("timeout", [](PySensor &s) { return s.settings().timeout_s; });
}

}  // namespace calvendra::python
