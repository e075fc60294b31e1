// The sensor session shared by the service and the tools: the start-up the
// viewer makes (refresh rate, reading pattern, EEPROM copy, calibration
// extraction), timed sub-page reads, and a bounded wait for data-ready, so a
// sensor that stops measuring never keeps a caller waiting for good.
#ifndef CALVENDRA_SENSOR_SESSION_H
#define CALVENDRA_SENSOR_SESSION_H

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "mlx90640-driver/MLX90640_API.h"
#include "recording/recording_format.h"
#include "sensor/temperatures.h"

namespace calvendra::sensor {

struct SessionSettings {
    std::uint8_t address = 0x33;
    std::uint8_t refresh_rate = 7;  // code 0-7: 0.5 to 64 sub-pages a second
    recording::Pattern pattern = recording::Pattern::chess;
    float emissivity = 1.0f;
    std::optional<float> reflected_c;  // none: the frame's own ambient temperature
};

// Time between two sub-pages at a refresh-rate code (2 s at 0, 15.625 ms at 7).
std::chrono::microseconds sub_page_period(std::uint8_t refresh_rate);

enum class DataWait { ready, timed_out, failed };

class Session {
  public:
    explicit Session(SessionSettings settings = SessionSettings());

    // Sets the refresh rate and the pattern and copies the EEPROM (all three,
    // whatever each returns, with their statuses in the header), then decodes
    // the EEPROM when it was read. 0, or the first negative status. Restarts
    // the clock of the records' timestamps.
    int start();

    const SessionSettings &settings() const { return settings_; }
    const recording::Header &header() const { return header_; }
    // The extraction's result: 0, or -3..-6 for deviating pixels, which do
    // not stop the session (the listed pixels are repaired in every frame).
    int extraction_status() const { return extraction_status_; }
    const paramsMLX90640 &calibration() const { return *calibration_; }

    // Polls the status register's data-ready bit until it is set or the time
    // is up. `failed` when the bus refused a poll.
    DataWait wait_for_data(std::chrono::microseconds timeout);

    // One frame read as the library makes it (it waits for data-ready without
    // a limit), timed from start(). The frame record carries over between
    // reads, as in the viewer: rejected auxiliary words keep the previous set,
    // a failed read leaves what was there.
    recording::SubPageRecord read();
    // The same after waiting at most `timeout` for data-ready: none when the
    // sensor raised no data in that time; a record with the transfer-failure
    // status and the previous words when a poll failed.
    std::optional<recording::SubPageRecord> read(std::chrono::microseconds timeout);

    // The temperature step with this session's settings and calibration.
    SubPageTemperatures temperatures(const recording::SubPageRecord &record, float *to) const;

    // Seconds since start() (or since the session was made).
    double seconds() const;

  private:
    recording::SubPageRecord timed_record(int status) const;

    SessionSettings settings_;
    recording::Header header_;
    std::unique_ptr<paramsMLX90640> calibration_;
    int extraction_status_ = 0;
    std::chrono::steady_clock::time_point origin_;
    std::array<std::uint16_t, recording::kFrameWords> frame_{};
};

}  // namespace calvendra::sensor

#endif
