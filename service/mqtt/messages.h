// Topics and payloads: what the camera says on the broker. Pure functions, so
// that every message can be checked without a connection.
//
//   <prefix>/<id>/availability   online | offline (retained; offline is the last will)
//   <prefix>/<id>/state          one JSON object, every `state_interval`
//   <prefix>/<id>/camera         PNG in the viewer's false colour (retained)
//   <prefix>/<id>/raw            the 768 temperatures of each full frame (optional)
//   <prefix>/<id>/alarm/<alarm>  the alarm engine's JSON of the alarm, on change (retained)
//   <discovery>/<component>/calvendra_<id>/<entity>/config   Home Assistant (retained)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/frame_summary.h"
#include "mqtt/mqtt_settings.h"

namespace calvendra::service::mqtt {

using core::FrameSummary;
using core::kColumns;
using core::kPixelCount;
using core::kRows;

struct Topics {
    std::string base;
    std::string availability;
    std::string state;
    std::string camera;
    std::string raw;
    std::string alarm(const std::string &alarm_name) const;
};

Topics topics_for(const MqttSettings &settings, const DeviceIdentity &identity);

constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

// What the state message says about the sensor.
enum class SensorCondition { ok, starting, no_frames, failing };
const char *condition_name(SensorCondition condition);

struct StateReport {
    std::uint64_t seq = 0;                // the newest frame's sequence number, 0 before any
    std::optional<FrameSummary> summary;  // absent: no fresh frame in this period
    std::optional<float> ambient_c;
    double subpages_per_second = 0;
    SensorCondition condition = SensorCondition::starting;
    int status_code = 0;         // the library's latest status
    std::string recording_json;  // the recorder's status object; empty: left out
};

// One JSON object. Temperatures in °C rounded to 0.01, `null` where there is
// no fresh value (Home Assistant then shows "unknown" instead of a stale reading).
std::string state_json(const StateReport &report);

// The 768 temperatures by pixel number (row-major, 32 columns), each the
// shortest text that reads back as the same float; not-finite ones as null.
std::string raw_json(std::uint64_t seq, float ambient_c, const float *temperatures);

struct Message {
    std::string topic;
    std::string payload;
};

// The retained Home Assistant discovery configs: one device with its
// temperature sensors, diagnostics, the camera (when `with_camera`) and a
// binary sensor per alarm.
std::vector<Message> discovery_messages(const MqttSettings &settings,
                                        const DeviceIdentity &identity, const Topics &topics,
                                        const std::vector<std::string> &alarm_names,
                                        bool with_camera);

}  // namespace calvendra::service::mqtt
