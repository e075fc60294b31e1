#include "live_sensor.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "mlx90640-driver/MLX90640_I2C_Driver.h"

// The Linux transport's bus device, opened on its first transfer.
extern const char *i2c_device;

namespace calvendra::python {
namespace {

constexpr std::uint16_t kStatusRegister = 0x8000;
constexpr std::uint16_t kStatusDataReady = 0x0008;
constexpr std::uint16_t kChessBit = 0x1000;
constexpr int kFrameControlWord = 832;

std::int64_t unix_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string where(const LiveSettings &s) {
    char address[8];
    std::snprintf(address, sizeof address, "0x%02x", s.address);
    return std::string("sensor at ") + address + " on " + s.device;
}

void check_start_up(const LiveSettings &s, const char *step, int status) {
    if (status < 0) {
        throw LiveError(status, "no answer from the " + where(s) + " (" + step + " failed)");
    }
}

// Polls the data-ready flag until it is set or the time-out has passed.
// 0 when data is ready, -1 on a failed transfer, 1 on the time-out.
int wait_for_data(std::uint8_t address, double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        std::uint16_t status = 0;
        if (MLX90640_I2CRead(address, kStatusRegister, 1, &status) != 0) {
            return -1;
        }
        if (status & kStatusDataReady) {
            return 0;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return 1;
        }
    }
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

LiveSensor::LiveSensor(const LiveSettings &settings) : settings_(settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    select_bus_device(settings.device);
    to_.fill(std::numeric_limits<float>::quiet_NaN());

    recording::CaptureSettings &s = header_.settings;
    s.slave_address = settings.address;
    s.refresh_rate = settings.refresh_rate;
    s.pattern = settings.chess ? recording::Pattern::chess : recording::Pattern::interleaved;
    s.start_unix_ns = unix_now_ns();
    s.refresh_rate_status =
        static_cast<std::int16_t>(MLX90640_SetRefreshRate(settings.address, settings.refresh_rate));
    check_start_up(settings, "setting the refresh rate", s.refresh_rate_status);
    s.pattern_status =
        static_cast<std::int16_t>(settings.chess ? MLX90640_SetChessMode(settings.address)
                                                 : MLX90640_SetInterleavedMode(settings.address));
    check_start_up(settings, "setting the reading pattern", s.pattern_status);
    s.eeprom_status =
        static_cast<std::int16_t>(MLX90640_DumpEE(settings.address, header_.eeprom.data()));
    check_start_up(settings, "copying the EEPROM", s.eeprom_status);
    started_ = std::chrono::steady_clock::now();
    extraction_status_ = MLX90640_ExtractParameters(header_.eeprom.data(), &params_);
}

SubPage LiveSensor::read() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int waited = wait_for_data(settings_.address, settings_.timeout_s);
    if (waited < 0) {
        throw LiveError(waited, "the " + where(settings_) + " stopped answering");
    }
    if (waited > 0) {
        throw LiveError(0,
                        "no new data from the " + where(settings_) + " within " +
                            std::to_string(settings_.timeout_s) + " s",
                        true);
    }
    SubPage page;
    page.record.sequence = sequence_++;
    page.record.status = MLX90640_GetFrameData(settings_.address, frame_.data());
    page.record.frame = frame_;
    page.record.timestamp_ns =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - started_)
                                       .count());
    if (page.record.status < 0) {
        return page;
    }
    page.subpage = page.record.status;
    page.ta = MLX90640_GetTa(frame_.data(), &params_);
    page.vdd = MLX90640_GetVdd(frame_.data(), &params_);
    const float tr = settings_.reflected_temperature.value_or(page.ta);
    MLX90640_CalculateTo(frame_.data(), &params_, settings_.emissivity, tr, to_.data());
    const int mode = (frame_[kFrameControlWord] & kChessBit) ? 1 : 0;
    MLX90640_BadPixelsCorrection(params_.brokenPixels, to_.data(), mode, &params_);
    MLX90640_BadPixelsCorrection(params_.outlierPixels, to_.data(), mode, &params_);
    page.to = to_;
    return page;
}

}  // namespace calvendra::python
