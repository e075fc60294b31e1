// The live sensor behind calvendra.Sensor: the shared sensor session on the
// bus device of choice, one sub-page per read with a time-out on the wait for
// data, turned into temperatures. Plain C++ without Python, so the bindings
// can release the interpreter lock around every call.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

// Time between two sub-pages at a refresh-rate code, in seconds.
double sub_page_seconds(std::uint8_t refresh_rate);

// A library status, or the wait for data that ran out of time (timeout).
struct LiveError : std::runtime_error {
    LiveError(int code, const std::string &message, bool timeout = false)
        : std::runtime_error(message), code(code), timeout(timeout) {}
    int code;
    bool timeout;
};

// The sensor was closed (by another thread) while a read was under way.
struct LiveClosed : std::runtime_error {
    LiveClosed() : std::runtime_error("the sensor is closed") {}
};

struct SubPage {
    int subpage = 0;
    std::uint64_t sequence = 0;  // counts every sub-page read since the start
    float ta = 0;
    float vdd = 0;
    // The latest temperature of every pixel: this sub-page's half new, the
    // other half from the previous sub-page (NaN until it has been read).
    std::array<float, MLX90640_PIXEL_COUNT> to{};
    recording::SubPageRecord record;
};

// The Linux transport holds one bus device per process, so one LiveSensor is
// open at a time: a second one raises std::logic_error until the first is
// closed. Closing (or a failed start) closes the transport's descriptor, so
// the next LiveSensor opens its device anew.
class LiveSensor {
  public:
    // Opens the bus device and starts the sensor; LiveError when it does not answer.
    explicit LiveSensor(const LiveSettings &settings);
    ~LiveSensor();
    LiveSensor(const LiveSensor &) = delete;
    LiveSensor &operator=(const LiveSensor &) = delete;

    // Waits up to `wait` for the next sub-page and computes it; none when no
    // data came meanwhile. Callers wait in short slices, so that a signal or a
    // close() is seen between them. LiveClosed after close().
    std::optional<SubPage> read(std::chrono::microseconds wait);

    // Makes later reads raise LiveClosed, waits for a read under way to end
    // its slice, and closes the transport. Idempotent.
    void close();

    const LiveSettings &settings() const { return settings_; }
    const recording::Header &header() const { return session_.header(); }
    const paramsMLX90640 &params() const { return session_.calibration(); }
    int extraction_status() const { return session_.extraction_status(); }

  private:
    void release_transport();

    LiveSettings settings_;
    sensor::Session session_;
    std::array<float, MLX90640_PIXEL_COUNT> to_{};
    std::uint64_t sequence_ = 0;
    bool open_ = false;
    // Set by close() before it waits for the mutex, so that a read between
    // two slices gives way instead of taking the mutex again first.
    std::atomic<bool> closing_{false};
    std::mutex mutex_;  // the library is not re-entrant
};

// The transport's refused-transfer lines since the last call, oldest first,
// and how many were dropped beyond the bound kept meanwhile. The module takes
// the lines from the transport when it loads.
struct TransportLines {
    std::vector<std::string> lines;
    std::size_t dropped = 0;
};
void take_transport_lines();
TransportLines drain_transport_lines();

}  // namespace calvendra::python
