/*
 * Starts a sensor session from the chosen options, then moves sub-pages from it into a recording,
 * one read and one append per turn of a single loop. The caller owns the session, the writer and
 * the stop flag, and gets back the counts together with the reason for an early end. Limits and
 * the flag are looked at between sub-pages, so a read under way is finished and stored first.
 */
#include "sensor_session.h"

#include "mlx90640-driver/MLX90640_API.h"

namespace calvendra::tools {

sensor::Session start_sensor(const SensorOptions &options) {
    sensor::SessionSettings settings;
    settings.refresh_rate = options.refresh_rate;
    settings.pattern = options.pattern;
    sensor::Session session(settings);
    session.start();
    return session;
}

CaptureStats capture(sensor::Session &session, recording::RecordingWriter &writer,
                     const CaptureLimits &limits, const std::atomic<bool> &stop,
                     const std::function<void(const CaptureStats &)> &progress) {
    CaptureStats stats;
    int failures_in_a_row = 0;
    while (!stop.load() && (limits.sub_pages == 0 || stats.records < limits.sub_pages) &&
           (limits.seconds <= 0 || session.seconds() < limits.seconds)) {
        const recording::SubPageRecord fresh = session.read();
        // Appended before it is counted, so a record that could not be written is missing from the
        // totals.
        if (!writer.append(fresh, stats.error)) {
            break;
        }
        stats.records++;
        stats.invalid += fresh.status == MLX90640_INVALID_FRAME;
        stats.failed += fresh.status == MLX90640_I2C_ERROR;
        // A frame with invalid pixels still proves the sensor is there and resets the run: nine
        // failures, one -8, and the count is 0 again.
        failures_in_a_row = fresh.status == MLX90640_I2C_ERROR ? failures_in_a_row + 1 : 0;
        stats.seconds = session.seconds();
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
    stats.seconds = session.seconds();
    return stats;
}

}  // namespace calvendra::tools
