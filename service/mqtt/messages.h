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
    std::string commands;  // <base>/command: the controls' topics below it
    std::string availability;
    std::string state;
    std::string camera;
    std::string raw;
    std::string alarm(const std::string &alarm_name) const;
    std::string threshold_command(const std::string &alarm_name) const;
};

// The controls' limits, as the [[alarm]] settings allow them.
constexpr double kThresholdMin = -40, kThresholdMax = 300;
constexpr double kRiseMin = 0.01, kRiseMax = 1000;

Topics topics_for(const MqttSettings &settings, const DeviceIdentity &identity);

constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

// What the state message says about the sensor.
enum class SensorCondition { ok, starting, no_frames, failing };
const char *condition_name(SensorCondition condition);

struct StateReport {
    std::uint64_t seq = 0;  // the newest frame's sequence number, 0 before any
    std::optional<std::int64_t> last_frame_unix_ns;  // when the newest frame was read; none before
    std::optional<FrameSummary> summary;             // absent: no fresh frame in this period
    std::optional<float> ambient_c;
    double subpages_per_second = 0;
    SensorCondition condition = SensorCondition::starting;
    int status_code = 0;         // the library's latest status
    std::string recording_json;  // the recorder's status object; empty: left out
    std::string controls_json;   // the runtime controls' object; empty: left out
    std::string palette;         // the picture's palette; empty: left out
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

// What the discovery configs say beyond the settings: the entities there are
// and what is known of the sensor.
struct AlarmEntity {
    std::string name;
    bool rise = false;  // K/min rather than °C
};

// Which controls there are (each an entity with a command topic).
struct ControlEntities {
    bool recording = false;             // a switch: recording running or paused
    bool thresholds = false;            // a number per alarm
    bool snapshot = false;              // a button
    std::vector<std::string> palettes;  // a select of the picture's palette; empty: none
};

struct DiscoveryFacts {
    std::vector<AlarmEntity> alarms;
    bool with_picture = false;
    std::string serial_number;      // the sensor's id from its EEPROM; empty: not known yet
    std::string hw_version;         // likewise
    std::string configuration_url;  // the page; empty: left out
    ControlEntities controls;       // none unless commands are on
};

// Where a retained message of the camera's own sits: a discovery config
// (`<discovery>/<component>/calvendra_<id>/<entity>/config`) or an alarm's state.
// Used to find what an earlier run left that this one no longer has.
bool is_own_retained_topic(const MqttSettings &settings, const DeviceIdentity &identity,
                           const Topics &topics, const std::string &topic);

// The retained Home Assistant discovery configs: one device with its
// temperature sensors, diagnostics, the picture (an image entity, when
// `with_picture`) and a binary sensor per alarm.
std::vector<Message> discovery_messages(const MqttSettings &settings,
                                        const DeviceIdentity &identity, const Topics &topics,
                                        const DiscoveryFacts &facts);

// The sensor's id as serial number: EEPROM words 0x2407-0x2409 in hex.
std::string sensor_serial(const std::uint16_t *eeprom);

}  // namespace calvendra::service::mqtt
