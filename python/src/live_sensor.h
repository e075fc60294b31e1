// The live sensor behind calvendra.Sensor: the shared sensor session on the
// bus device of choice, one sub-page per read with a time-out on the wait for
// data, turned into temperatures. Plain C++ without Python, so the bindings
// can release the interpreter lock around every call.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "mlx90640-driver/MLX90640_API.h"
#include "recording/recording_format.h"
#include "sensor/session.h"

namespace calvendra::python {

struct LiveSettings {
    std::string device = "/dev/i2c-1";
    std::uint8_t address = 0x33;
    std::uint8_t refresh_rate = 7;
    bool chess = true;
    float emissivity = 1.0f;
    std::optional<float> reflected_temperature;  // the frame's Ta when empty
    double timeout_s = 1.0;
};

// A library status, or the wait for data that ran out of time (timeout).
struct LiveError : std::runtime_error {
    LiveError(int code, const std::string &message, bool timeout = false)
        : std::runtime_error(message), code(code), timeout(timeout) {}
    int code;
    bool timeout;
};

struct SubPage {
    int subpage = 0;
    float ta = 0;
    float vdd = 0;
    // The latest temperature of every pixel: this sub-page's half new, the
    // other half from the previous sub-page (NaN until it has been read).
    std::array<float, MLX90640_PIXEL_COUNT> to{};
    recording::SubPageRecord record;
};

class LiveSensor {
  public:
    // Opens the bus device and starts the sensor; LiveError when it does not answer.
    explicit LiveSensor(const LiveSettings &settings);
    LiveSensor(const LiveSensor &) = delete;
    LiveSensor &operator=(const LiveSensor &) = delete;

    // Waits up to the time-out for the next sub-page and computes it.
    SubPage read();

    const LiveSettings &settings() const { return settings_; }
    const recording::Header &header() const { return session_.header(); }
    const paramsMLX90640 &params() const { return session_.calibration(); }
    int extraction_status() const { return session_.extraction_status(); }

  private:
    LiveSettings settings_;
    sensor::Session session_;
    std::array<float, MLX90640_PIXEL_COUNT> to_{};
    std::mutex mutex_;  // the library is not re-entrant
};

// The bus device the Linux transport opens on its first transfer. It opens it
// once per process, so every Sensor of a process uses the first one's device;
// std::invalid_argument when another is asked for later.
void select_bus_device(const std::string &path);

}  // namespace calvendra::python
