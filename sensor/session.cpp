/*
 * Drives one sensor over I2C from set-up to timed frames. start() has to come first: it configures
 * the sensor, fills the header and decodes the calibration that temperatures() later uses. Reads
 * go into one shared frame buffer, and each record carries a copy of it stamped with the time
 * since origin_. Wall-clock time serves only for the start stamp; waits and timestamps run on the
 * steady clock, which changes of the system time do not move.
 */
#include "sensor/session.h"

#include <algorithm>
#include <thread>

#include "mlx90640-driver/MLX90640_I2C_Driver.h"

namespace calvendra::sensor {
namespace {

constexpr std::uint16_t kStatusRegister = 0x8000;
constexpr std::uint16_t kDataReady = 0x0008;
// Between polls: short beside a sub-page (15.6 ms at the highest rate), long
// beside one status read, so the wait neither lags nor fills the bus.
constexpr std::chrono::microseconds kPollInterval{200};

std::int64_t unix_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::chrono::microseconds sub_page_period(std::uint8_t refresh_rate) {
    // Code n gives 2^(n-1) sub-pages a second.
    return std::chrono::microseconds(2'000'000 >> (refresh_rate & 7));
}

Session::Session(SessionSettings settings)
    : settings_(settings),
      calibration_(std::make_unique<paramsMLX90640>()),
      origin_(std::chrono::steady_clock::now()) {
    header_.settings.slave_address = settings_.address;
    header_.settings.refresh_rate = settings_.refresh_rate;
    header_.settings.pattern = settings_.pattern;
}

int Session::start() {
    const std::uint8_t address = settings_.address;
    recording::CaptureSettings &s = header_.settings;
    s.start_unix_ns = unix_now_ns();
    // Taken right after the wall-clock stamp, so that start_unix_ns plus a record's timestamp_ns
    // gives the wall time of that record.
    origin_ = std::chrono::steady_clock::now();
    s.refresh_rate_status =
        static_cast<std::int16_t>(MLX90640_SetRefreshRate(address, settings_.refresh_rate));
    s.pattern_status = static_cast<std::int16_t>(settings_.pattern == recording::Pattern::chess
                                                     ? MLX90640_SetChessMode(address)
                                                     : MLX90640_SetInterleavedMode(address));
    s.eeprom_status = static_cast<std::int16_t>(MLX90640_DumpEE(address, header_.eeprom.data()));
    // Looked at only after all three calls, so the header holds each status even when the first
    // call failed. Returning here leaves the calibration and extraction_status_ as they were.
    for (const int status : {s.refresh_rate_status, s.pattern_status, s.eeprom_status}) {
        if (status < 0) {
            return status;
        }
    }
    extraction_status_ = MLX90640_ExtractParameters(header_.eeprom.data(), calibration_.get());
    return 0;
}

DataWait Session::wait_for_data(std::chrono::microseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::uint16_t status = 0;
        if (MLX90640_I2CRead(settings_.address, kStatusRegister, 1, &status) != 0) {
            return DataWait::failed;
        }
        if (status & kDataReady) {
            return DataWait::ready;
        }
        const auto now = std::chrono::steady_clock::now();
        // Tested after the poll, so even a zero timeout asks the sensor once.
        if (now >= deadline) {
            return DataWait::timed_out;
        }
        // The last sleep is cut to the time left, say 50 µs instead of 200, and one more poll
        // follows it.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
    }
}

recording::SubPageRecord Session::timed_record(int status) const {
    recording::SubPageRecord record;
    record.status = status;
    record.frame = frame_;
    // Callers come here after the transfer, so the timestamp marks the end of a read, not its
    // start.
    record.timestamp_ns =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - origin_)
                                       .count());
    return record;
}

recording::SubPageRecord Session::read() {
    const int status = MLX90640_GetFrameData(settings_.address, frame_.data());
    return timed_record(status);
}

std::optional<recording::SubPageRecord> Session::read(std::chrono::microseconds timeout) {
    switch (wait_for_data(timeout)) {
        case DataWait::ready:
            return read();
        case DataWait::failed:
            // frame_ is untouched on this path: the record repeats the words of the previous read,
            // or zeros before the first one.
            return timed_record(MLX90640_I2C_ERROR);
        case DataWait::timed_out:
            break;
    }
    return std::nullopt;
}

SubPageTemperatures Session::temperatures(const recording::SubPageRecord &record, float *to) const {
    // The qualifier is needed because the member's name hides the free function inside the class.
    return sensor::temperatures(record, *calibration_,
                                {settings_.emissivity, settings_.reflected_c, settings_.pattern},
                                to);
}

double Session::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
}

}  // namespace calvendra::sensor
