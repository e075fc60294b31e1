#include "live_sensor.h"

#include <chrono>
#include <cstdio>
#include <limits>

// The Linux transport's bus device, opened on its first transfer.
extern const char *i2c_device;

namespace calvendra::python {
namespace {

sensor::SessionSettings session_settings(const LiveSettings &s) {
    sensor::SessionSettings settings;
    settings.address = s.address;
    settings.refresh_rate = s.refresh_rate;
    settings.pattern = s.chess ? recording::Pattern::chess : recording::Pattern::interleaved;
    settings.emissivity = s.emissivity;
    settings.reflected_c = s.reflected_temperature;
    return settings;
}

std::string where(const LiveSettings &s) {
    char address[8];
    std::snprintf(address, sizeof address, "0x%02x", s.address);
    return std::string("sensor at ") + address + " on " + s.device;
}

// The first start-up step that failed, for the message.
const char *failed_step(const recording::CaptureSettings &s) {
    if (s.refresh_rate_status < 0) {
        return "setting the refresh rate";
    }
    return s.pattern_status < 0 ? "setting the reading pattern" : "copying the EEPROM";
}

}  // namespace

void select_bus_device(const std::string &path) {
    static std::string chosen;
    if (chosen.empty()) {
        chosen = path;
        i2c_device = chosen.c_str();
        return;
    }
    if (chosen != path) {
        throw std::invalid_argument("this process already uses the bus device " + chosen +
                                    "; the transport opens one device per process");
    }
}

LiveSensor::LiveSensor(const LiveSettings &settings)
    : settings_(settings), session_(session_settings(settings)) {
    std::lock_guard<std::mutex> lock(mutex_);
    select_bus_device(settings.device);
    to_.fill(std::numeric_limits<float>::quiet_NaN());
    const int status = session_.start();
    if (status < 0) {
        throw LiveError(status, "no answer from the " + where(settings_) + " (" +
                                    failed_step(session_.header().settings) + " failed)");
    }
}

SubPage LiveSensor::read() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::duration<double>(settings_.timeout_s));
    std::optional<recording::SubPageRecord> record = session_.read(timeout);
    if (!record) {
        throw LiveError(0,
                        "no new data from the " + where(settings_) + " within " +
                            std::to_string(settings_.timeout_s) + " s",
                        true);
    }
    if (record->status == MLX90640_I2C_ERROR) {
        throw LiveError(record->status, "the " + where(settings_) + " stopped answering");
    }
    SubPage page;
    page.record = *record;
    if (!sensor::holds_sub_page(page.record)) {
        return page;
    }
    const sensor::SubPageTemperatures t = session_.temperatures(page.record, to_.data());
    page.subpage = page.record.status;
    page.ta = t.ambient_c;
    page.vdd = t.vdd;
    page.to = to_;
    return page;
}

}  // namespace calvendra::python
