// calvendra._Sensor: the live sensor, with the interpreter lock released while
// the bus is busy, so other Python threads run during the wait for data. The
// wait goes in short slices, each followed by a look at Python's signals, so
// Ctrl-C (and a close() from another thread) ends a blocked read at once.
// calvendra.Sensor (Python) checks the arguments and builds frames on it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "arrays.h"
#include "bindings.h"
#include "live_sensor.h"
#include "sensor/eeprom_verdict.h"

namespace calvendra::python {
namespace {

using Clock = std::chrono::steady_clock;
// The longest a read goes without looking at signals and close().
constexpr std::chrono::microseconds kWaitSlice{50'000};

// The transport's lines to logging.getLogger("calvendra"), with the
// interpreter lock held; nothing goes to standard output.
void log_transport_lines() {
    TransportLines taken = drain_transport_lines();
    if (taken.lines.empty() && taken.dropped == 0) {
        return;
    }
    py::object logger = py::module_::import("logging").attr("getLogger")("calvendra");
    for (const std::string &line : taken.lines) {
        logger.attr("warning")("%s", line);
    }
    if (taken.dropped > 0) {
        logger.attr("warning")("%d more transport lines dropped", taken.dropped);
    }
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", seconds);
    return text;
}

class PySensor {
  public:
    PySensor(const LiveSettings &settings, bool strict) {
        try {
            py::gil_scoped_release unlocked;
            sensor_ = std::make_shared<LiveSensor>(settings);
        } catch (const LiveError &error) {
            log_transport_lines();
            throw_sensor_error(error.code, error.what(), error.timeout);
        } catch (const std::logic_error &error) {
            throw_sensor_busy(error.what());
        }
        log_transport_lines();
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

    // (status, temperatures or None, Ta, Vdd, timestamp_ns, sequence, frame):
    // the next sub-page, or a status of -8 with the frame that carried it.
    py::tuple read() {
        // Held for the read, so a close() from another thread meanwhile
        // cannot take the sensor away under it.
        const std::shared_ptr<LiveSensor> sensor = open_sensor_shared();
        const double timeout = sensor->settings().timeout_s;
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(timeout));
        for (;;) {
            const auto slice = std::max<Clock::duration>(
                Clock::duration::zero(),
                std::min<Clock::duration>(kWaitSlice, deadline - Clock::now()));
            std::optional<SubPage> page;
            try {
                py::gil_scoped_release unlocked;
                page = sensor->read(std::chrono::duration_cast<std::chrono::microseconds>(slice));
            } catch (const LiveError &error) {
                log_transport_lines();
                throw_sensor_error(error.code, error.what(), error.timeout);
            } catch (const LiveClosed &error) {
                throw py::value_error(error.what());
            }
            log_transport_lines();
            if (page) {
                return tuple_of(*page);
            }
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
            if (Clock::now() >= deadline) {
                char address[8];
                std::snprintf(address, sizeof address, "0x%02x", sensor->settings().address);
                throw_sensor_error(0,
                                   std::string("no new data from the sensor at ") + address +
                                       " on " + sensor->settings().device + " within " +
                                       seconds_text(timeout) + " s",
                                   true);
            }
        }
    }

    // Waits for a read under way in another thread to end its slice, then
    // closes the bus device, so the device is free when close() returns.
    void close() {
        std::shared_ptr<LiveSensor> sensor = std::move(sensor_);
        if (sensor) {
            py::gil_scoped_release unlocked;
            sensor->close();
        }
    }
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

    std::int64_t start_unix_ns() { return open_sensor().header().settings.start_unix_ns; }

  private:
    static py::tuple tuple_of(const SubPage &page) {
        const auto &words = page.record.frame;
        py::array_t<std::uint16_t> frame(static_cast<py::ssize_t>(words.size()), words.data());
        py::object to = py::none();
        if (page.record.status >= 0) {
            Image image({kRows, kColumns});
            std::copy(page.to.begin(), page.to.end(), image.mutable_data());
            to = image;
        }
        return py::make_tuple(page.record.status, to, page.ta, page.vdd, page.record.timestamp_ns,
                              page.sequence, frame);
    }

    std::shared_ptr<LiveSensor> open_sensor_shared() const {
        if (!sensor_) {
            throw py::value_error("the sensor is closed");
        }
        return sensor_;
    }
    LiveSensor &open_sensor() const { return *open_sensor_shared(); }

    std::shared_ptr<LiveSensor> sensor_;
};

}  // namespace

void bind_sensor(py::module_ &m) {
    take_transport_lines();
    m.def("_sub_page_seconds",
          [](int rate) { return sub_page_seconds(static_cast<std::uint8_t>(rate)); });
    py::class_<PySensor>(m, "_Sensor", "The live sensor; use calvendra.Sensor.")
        .def(py::init([](const std::string &device, int address, int refresh_rate, bool chess,
                         float emissivity, std::optional<float> reflected, double timeout,
                         bool strict) {
                 LiveSettings s;
                 s.device = device;
                 s.address = static_cast<std::uint8_t>(address);
                 s.refresh_rate = static_cast<std::uint8_t>(refresh_rate);
                 s.chess = chess;
                 s.emissivity = emissivity;
                 s.reflected_temperature = reflected;
                 s.timeout_s = timeout;
                 return std::make_unique<PySensor>(s, strict);
             }),
             py::arg("device"), py::arg("address"), py::arg("refresh_rate"), py::arg("chess"),
             py::arg("emissivity"), py::arg("reflected_temperature"), py::arg("timeout"),
             py::arg("strict"))
        .def("read", &PySensor::read)
        .def("close", &PySensor::close)
        .def_property_readonly("closed", &PySensor::closed)
        .def_property_readonly("calibration", &PySensor::calibration)
        .def_property_readonly("eeprom", &PySensor::eeprom)
        .def_property_readonly("start_unix_ns", &PySensor::start_unix_ns);
}

}  // namespace calvendra::python
