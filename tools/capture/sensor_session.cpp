#include "sensor_session.h"

#include "mlx90640-driver/MLX90640_API.h"

namespace calvendra::tools {
namespace {

constexpr std::uint8_t kSlaveAddress = 0x33;

std::int64_t unix_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

recording::Header start_sensor(const SensorOptions &options) {
    recording::Header header;
    recording::CaptureSettings &s = header.settings;
    s.slave_address = kSlaveAddress;
    s.refresh_rate = options.refresh_rate;
    s.pattern = options.pattern;
    s.start_unix_ns = unix_now_ns();
    s.refresh_rate_status =
        static_cast<std::int16_t>(MLX90640_SetRefreshRate(kSlaveAddress, options.refresh_rate));
    s.pattern_status = static_cast<std::int16_t>(options.pattern == recording::Pattern::chess
                                                     ? MLX90640_SetChessMode(kSlaveAddress)
                                                     : MLX90640_SetInterleavedMode(kSlaveAddress));
    s.eeprom_status =
        static_cast<std::int16_t>(MLX90640_DumpEE(kSlaveAddress, header.eeprom.data()));
    return header;
}

recording::SubPageRecord SubPageReader::next() {
    recording::SubPageRecord record;
    record.status = MLX90640_GetFrameData(kSlaveAddress, frame_.data());
    record.frame = frame_;
    record.timestamp_ns =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now() - start_)
                                       .count());
    return record;
}

double SubPageReader::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

CaptureStats capture(recording::RecordingWriter &writer, const CaptureLimits &limits,
                     const std::atomic<bool> &stop,
                     const std::function<void(const CaptureStats &)> &progress) {
    CaptureStats stats;
    SubPageReader reader;
    int failures_in_a_row = 0;
    while (!stop.load() && (limits.sub_pages == 0 || stats.records < limits.sub_pages) &&
           (limits.seconds <= 0 || reader.seconds() < limits.seconds)) {
        const recording::SubPageRecord fresh = reader.next();
        if (!writer.append(fresh, stats.error)) {
            break;
        }
        stats.records++;
        stats.invalid += fresh.status == MLX90640_INVALID_FRAME;
        stats.failed += fresh.status == MLX90640_I2C_ERROR;
        failures_in_a_row = fresh.status == MLX90640_I2C_ERROR ? failures_in_a_row + 1 : 0;
        stats.seconds = reader.seconds();
        if (progress) {
            progress(stats);
        }
        if (failures_in_a_row >= kFailuresInARowToGiveUp) {
            stats.sensor_lost = true;
            stats.error = "the sensor stopped answering (" +
                          std::to_string(kFailuresInARowToGiveUp) + " failed reads in a row)";
            break;
        }
    }
    stats.seconds = reader.seconds();
    return stats;
}

}  // namespace calvendra::tools
