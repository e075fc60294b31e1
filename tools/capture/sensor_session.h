// The capture tool's view of the sensor session (sensor/session.h): one
// session, started as the viewer starts the sensor, then read from until the
// capture ends.
#ifndef CALVENDRA_TOOLS_SENSOR_SESSION_H
#define CALVENDRA_TOOLS_SENSOR_SESSION_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "recording/recording_format.h"
#include "recording/recording_writer.h"
#include "sensor/session.h"

namespace calvendra::tools {

struct SensorOptions {
    std::uint8_t refresh_rate = 7;
    recording::Pattern pattern = recording::Pattern::chess;
};

// A session that has configured the sensor and copied its EEPROM; its reads
// are timed from then. The statuses of the three calls land in the header's
// settings; eeprom_status is not 0 when no sensor answered.
sensor::Session start_sensor(const SensorOptions &options);

struct CaptureLimits {
    std::uint64_t sub_pages = 0;  // 0: no limit on the number
    double seconds = 0;           // 0: no limit on the time
};

struct CaptureStats {
    std::uint64_t records = 0;
    std::uint64_t invalid = 0;  // -8: invalid pixel readings
    std::uint64_t failed = 0;   // -1: a transfer failed
    double seconds = 0;
    bool sensor_lost = false;  // too many failed reads in a row
    std::string error;         // writing failed, or the sensor was lost
};

// A sensor that fails this many reads in a row is taken as gone.
constexpr int kFailuresInARowToGiveUp = 10;

// Records sub-pages of the started `session` until a limit is reached, `stop`
// is set, the sensor is lost or the file cannot be written. `progress` sees
// the counts after every sub-page.
CaptureStats capture(sensor::Session &session, recording::RecordingWriter &writer,
                     const CaptureLimits &limits, const std::atomic<bool> &stop,
                     const std::function<void(const CaptureStats &)> &progress);

}  // namespace calvendra::tools

#endif
