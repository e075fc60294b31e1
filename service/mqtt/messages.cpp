/*
 * Turns settings, identity and readings into MQTT topics and JSON payloads, keeping no state
 * between calls. topics_for builds the topic set shared by the state, alarm and discovery code, so
 * a config points at the topic its values are published on. For discovery, entities() collects
 * what is particular to each entity, then discovery_messages() adds ids, availability, device and
 * origin and serialises the result. The fields named in the templates must match the keys
 * state_json writes, and is_own_retained_topic must recognise the topic shapes built here, so
 * change them together.
 */
#include "mqtt/messages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace calvendra::service::mqtt {
namespace {

// Numbers kept as float: each temperature prints as the shortest text that
// reads back as the library's float. Keys keep their insertion order, so the
// messages read in a sensible order under mosquitto_sub.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                  std::int64_t, std::uint64_t, float>;

// Rounds to two decimals: 23.456 becomes 2345.6, then 2346, then 23.46. NaN and the infinities
// become null, as JSON has no number for them.
Json celsius(float value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    return std::round(value * 100.0f) / 100.0f;
}

// The unrounded counterpart of celsius(), for the raw message.
Json exact(float value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// The indent of -1 puts the whole object on one line.
std::string dump(const Json &json) {
    // Replace rather than throw on text that is not UTF-8 (a configured name).
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

constexpr char kVersion[] = CALVENDRA_VERSION;

// "2026-12-21T02:04:00.123Z": what a timestamp sensor reads.
std::string iso_time(std::int64_t unix_ns) {
    // Whole seconds only; the fraction comes back below as milliseconds. 1500000000 ns gives 1
    // here and .500 there.
    const std::time_t seconds = static_cast<std::time_t>(unix_ns / 1000000000);
    std::tm utc{};
    // UTC, so that the Z at the end holds; the _r form fills our own struct instead of a buffer
    // shared between threads.
    gmtime_r(&seconds, &utc);
    char text[40];
    const int n = static_cast<int>(std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc));
    // Carries on where strftime stopped. With a four-digit year n is 19 and the finished text has
    // 24 characters, within the 40.
    std::snprintf(text + n, sizeof text - n, ".%03dZ",
                  static_cast<int>((unix_ns / 1000000) % 1000));
    return text;
}

}  // namespace

// Alarms whose names give the same slug would share this topic.
std::string Topics::alarm(const std::string &alarm_name) const {
    return base + "/alarm/" + slug(alarm_name);
}

// The publisher finds the alarm again by comparing the slug of each name with the end of this
// topic, so both sides must use slug().
std::string Topics::threshold_command(const std::string &alarm_name) const {
    return commands + "/threshold/" + slug(alarm_name);
}

// base comes first because the others are built on it: with prefix "p" and id "x" it is "p/x", and
// state is "p/x/state".
Topics topics_for(const MqttSettings &settings, const DeviceIdentity &identity) {
    Topics topics;
    topics.base = settings.topic_prefix + "/" + identity.id;
    topics.commands = topics.base + "/command";
    topics.availability = topics.base + "/availability";
    topics.state = topics.base + "/state";
    topics.camera = topics.base + "/camera";
    topics.raw = topics.base + "/raw";
    return topics;
}

// These words are part of the message format: the status sensor lists them as its options and the
// problem template compares with 'ok'. The switch has no default, so a compiler can warn about a
// condition left out; the last return covers a value outside the enum.
const char *condition_name(SensorCondition condition) {
    switch (condition) {
        case SensorCondition::ok:
            return "ok";
        case SensorCondition::starting:
            return "starting";
        case SensorCondition::no_frames:
            return "no_frames";
        case SensorCondition::failing:
            return "failing";
    }
    return "unknown";
}

// A missing summary or ambient temperature still writes its keys, as null, so the templates find
// them. Palette, recording and controls are left out altogether when empty.
std::string state_json(const StateReport &report) {
    Json json;
    json["seq"] = report.seq;
    json["last_frame"] =
        report.last_frame_unix_ns ? Json(iso_time(*report.last_frame_unix_ns)) : Json(nullptr);
    const auto &s = report.summary;
    json["min_c"] = s ? celsius(s->min_c) : nullptr;
    json["max_c"] = s ? celsius(s->max_c) : nullptr;
    json["mean_c"] = s ? celsius(static_cast<float>(s->mean_c)) : nullptr;
    json["centre_c"] = s ? celsius(s->centre_c) : nullptr;
    // Wrapped in Json because an integer and nullptr have no common type for the conditional;
    // celsius() returns Json already.
    json["hottest_row"] = s ? Json(s->hottest_row) : nullptr;
    json["hottest_column"] = s ? Json(s->hottest_column) : nullptr;
    json["ambient_c"] = report.ambient_c ? celsius(*report.ambient_c) : nullptr;
    // One decimal: 15.96 becomes 159.6, then 160, then 16.0.
    json["subpages_per_second"] =
        std::round(static_cast<float>(report.subpages_per_second) * 10.0f) / 10.0f;
    json["sensor_status"] = condition_name(report.condition);
    json["sensor_status_code"] = report.status_code;
    if (!report.palette.empty()) {
        json["palette"] = report.palette;
    }
    if (!report.recording_json.empty()) {
        // Parsed so that the text nests as an object instead of being quoted as a string; the
        // false turns parse exceptions off.
        json["recording"] = Json::parse(report.recording_json, nullptr, false);
    }
    if (!report.controls_json.empty()) {
        json["controls"] = Json::parse(report.controls_json, nullptr, false);
    }
    return dump(json);
}

// The length is not passed: temperatures must point at kPixelCount floats.
std::string raw_json(std::uint64_t seq, float ambient_c, const float *temperatures) {
    Json values = Json::array();
    // Json has no reserve of its own, so this reaches the array inside and spares it from growing
    // step by step.
    values.get_ref<Json::array_t &>().reserve(kPixelCount);
    for (int i = 0; i < kPixelCount; ++i) {
        values.push_back(exact(temperatures[i]));
    }
    Json json;
    json["seq"] = seq;
    json["ambient_c"] = exact(ambient_c);
    json["columns"] = kColumns;
    json["rows"] = kRows;
    // Moved, so the long array is not copied into the message.
    json["temperatures_c"] = std::move(values);
    return dump(json);
}

namespace {

// An entity on its way from the builders to discovery_messages(). The config holds only what is
// particular to it, as the shared keys are added later. component is a bare pointer, so give it a
// string literal or something else that outlives the entity.
struct Entity {
    const char *component;  // sensor, binary_sensor, image, ...
    std::string object;     // the entity's part of its unique id
    Json config;
};

// Where the project's documentation is published; set by the build
// (CALVENDRA_SUPPORT_URL), empty when it is not known.
constexpr char kSupportUrl[] = CALVENDRA_SUPPORT_URL;

// Goes into each config. The shared identifier is what makes Home Assistant gather the entities
// under one device. Facts not known yet are left out, so the configs have to be sent again once
// the sensor's id is there.
Json device_block(const DeviceIdentity &identity, const DiscoveryFacts &facts) {
    Json device;
    device["identifiers"] = Json::array({"calvendra_" + identity.id});
    device["name"] = identity.name;
    device["manufacturer"] = "Calvendra";
    device["model"] = "32x24 thermal camera";
    device["sw_version"] = kVersion;
    if (!facts.serial_number.empty()) {
        device["serial_number"] = facts.serial_number;
    }
    if (!facts.hw_version.empty()) {
        device["hw_version"] = facts.hw_version;
    }
    if (!facts.configuration_url.empty()) {
        device["configuration_url"] = facts.configuration_url;
    }
    return device;
}

Json origin_block() {
    Json origin;
    origin["name"] = "calvendra-web";
    origin["sw_version"] = kVersion;
    if (kSupportUrl[0] != '\0') {
        origin["support_url"] = kSupportUrl;
    }
    return origin;
}

// Readings from the state message go unavailable when three periods pass
// without one (a hung service, a lost broker without its will).
int expire_after_s(const MqttSettings &settings) {
    // Milliseconds rounded up to whole seconds, at least 5: an interval of 2500 ms gives 7500, and
    // 8499 / 1000 is 8; one of 1000 ms gives 3, raised to 5.
    const auto three = 3 * settings.state_interval.count();
    return std::max(5, static_cast<int>((three + 999) / 1000));
}

// The base of the sensors fed by the state message. field must be a key of state_json. object ends
// up in the unique id, so renaming it makes Home Assistant see a new entity.
Entity reading(const MqttSettings &settings, const Topics &topics, const std::string &object,
               const char *name, const char *field) {
    Json c;
    c["name"] = name;
    c["state_topic"] = topics.state;
    c["value_template"] = std::string("{{ value_json.") + field + " }}";
    c["expire_after"] = expire_after_s(settings);
    return {"sensor", object, std::move(c)};
}

// The measurement state class lets Home Assistant keep long-term statistics of the value.
Entity temperature(const MqttSettings &settings, const Topics &topics, const std::string &object,
                   const char *name, const char *field) {
    Entity e = reading(settings, topics, object, name, field);
    e.config["device_class"] = "temperature";
    e.config["unit_of_measurement"] = "°C";
    e.config["state_class"] = "measurement";
    e.config["suggested_display_precision"] = 1;
    return e;
}

Entity diagnostic(const MqttSettings &settings, const Topics &topics, const std::string &object,
                  const char *name, const char *field) {
    Entity e = reading(settings, topics, object, name, field);
    e.config["entity_category"] = "diagnostic";
    return e;
}

// Each back() edits the entity pushed just before it, so those lines must stay directly behind
// their push_back.
void add_sensors(const MqttSettings &settings, const Topics &topics, std::vector<Entity> &list) {
    list.push_back(temperature(settings, topics, "max", "Maximum", "max_c"));
    // Where the hottest pixel is comes along as attributes of the maximum.
    list.back().config["json_attributes_topic"] = topics.state;
    // tojson is needed because a dictionary printed as it is has single quotes, which is not JSON.
    list.back().config["json_attributes_template"] =
        "{{ {'row': value_json.hottest_row, 'column': value_json.hottest_column} | tojson }}";
    list.push_back(temperature(settings, topics, "min", "Minimum", "min_c"));
    list.push_back(temperature(settings, topics, "mean", "Mean", "mean_c"));
    list.push_back(temperature(settings, topics, "centre", "Centre", "centre_c"));
    list.push_back(temperature(settings, topics, "ambient", "Sensor temperature", "ambient_c"));
    list.back().config["entity_category"] = "diagnostic";
    list.push_back(
        diagnostic(settings, topics, "rate", "Sub-pages per second", "subpages_per_second"));
    list.back().config["device_class"] = "frequency";
    list.back().config["unit_of_measurement"] = "Hz";
    list.back().config["state_class"] = "measurement";
    list.push_back(diagnostic(settings, topics, "status", "Sensor status", "sensor_status"));
    list.back().config["device_class"] = "enum";
    Json options = Json::array();
    // The names come from condition_name(), so they match what the state message says; Home
    // Assistant refuses an enum value outside its options. A new condition has to be added to this
    // list by hand.
    for (auto condition : {SensorCondition::ok, SensorCondition::starting,
                           SensorCondition::no_frames, SensorCondition::failing}) {
        options.push_back(condition_name(condition));
    }
    list.back().config["options"] = std::move(options);
    list.push_back(diagnostic(settings, topics, "last_frame", "Last frame", "last_frame"));
    list.back().config["device_class"] = "timestamp";
    // Built by hand because reading() makes a "sensor" and this is a binary one.
    Json problem;
    problem["name"] = "Sensor problem";
    problem["state_topic"] = topics.state;
    // Any status but 'ok' counts as a problem, 'starting' included.
    problem["value_template"] = "{{ 'OFF' if value_json.sensor_status == 'ok' else 'ON' }}";
    problem["device_class"] = "problem";
    problem["entity_category"] = "diagnostic";
    problem["expire_after"] = expire_after_s(settings);
    list.push_back({"binary_sensor", "problem", std::move(problem)});
}

// The last part of each command topic is the name the publisher's run_command() looks for, so
// rename them together.
void add_controls(const Topics &topics, const DiscoveryFacts &facts, std::vector<Entity> &list) {
    const ControlEntities &controls = facts.controls;
    if (controls.recording) {
        Json c;
        c["name"] = "Recording";
        c["command_topic"] = topics.commands + "/recording";
        c["payload_on"] = "running";
        c["payload_off"] = "paused";
        c["state_topic"] = topics.state;
        // The template must yield exactly the words in state_on and state_off, or the switch has
        // no known state.
        c["value_template"] =
            "{{ 'paused' if value_json.controls.recordingPaused else 'running' }}";
        c["state_on"] = "running";
        c["state_off"] = "paused";
        c["entity_category"] = "config";
        list.push_back({"switch", "recording", std::move(c)});
    }
    for (const auto &alarm : facts.alarms) {
        if (!controls.thresholds) {
            break;
        }
        Json c;
        c["name"] = "Threshold " + alarm.name;
        c["command_topic"] = topics.threshold_command(alarm.name);
        // Read back from the alarm's own message, so the box shows the threshold in force, not the
        // one asked for.
        c["state_topic"] = topics.alarm(alarm.name);
        c["value_template"] = "{{ value_json.threshold_c }}";
        // A rise alarm has its own range and a finer step: 0.01 to 1000 K/min by 0.01, against -40
        // to 300 °C by 0.1.
        c["min"] = alarm.rise ? kRiseMin : kThresholdMin;
        c["max"] = alarm.rise ? kRiseMax : kThresholdMax;
        c["step"] = alarm.rise ? 0.01 : 0.1;
        c["unit_of_measurement"] = alarm.rise ? "K/min" : "°C";
        c["mode"] = "box";
        c["entity_category"] = "config";
        list.push_back({"number", "threshold_" + slug(alarm.name), std::move(c)});
    }
    // A button has no state to show, hence no state topic. The publisher takes exactly this
    // payload and refuses others.
    if (controls.snapshot) {
        Json c;
        c["name"] = "Snapshot";
        c["command_topic"] = topics.commands + "/snapshot";
        c["payload_press"] = "PRESS";
        list.push_back({"button", "snapshot", std::move(c)});
    }
    if (!controls.palettes.empty()) {
        Json c;
        c["name"] = "Picture palette";
        c["command_topic"] = topics.commands + "/palette";
        c["state_topic"] = topics.state;
        c["value_template"] = "{{ value_json.palette }}";
        c["options"] = controls.palettes;
        c["entity_category"] = "config";
        list.push_back({"select", "palette", std::move(c)});
    }
}

// Each object must be unique in the list, since the unique id and the config topic are made from
// it. The alarm_ and threshold_ prefixes see to that: an alarm called "max" becomes alarm_max and
// leaves the sensor max alone.
std::vector<Entity> entities(const MqttSettings &settings, const Topics &topics,
                             const DiscoveryFacts &facts) {
    std::vector<Entity> list;
    add_sensors(settings, topics, list);
    if (facts.with_picture) {
        // A still replaced every few seconds: the image platform, which
        // shows the newest one, rather than a camera, which expects a stream.
        Json c;
        c["name"] = "Thermal image";
        c["image_topic"] = topics.camera;
        c["content_type"] = "image/png";
        list.push_back({"image", "picture", std::move(c)});
    }
    // No expire_after here: alarms are published on change, so a long silence is normal.
    for (const auto &alarm : facts.alarms) {
        Json c;
        c["name"] = "Alarm " + alarm.name;
        c["state_topic"] = topics.alarm(alarm.name);
        c["value_template"] = "{{ 'ON' if value_json.active else 'OFF' }}";
        c["json_attributes_topic"] = topics.alarm(alarm.name);
        c["device_class"] = "heat";
        list.push_back({"binary_sensor", "alarm_" + slug(alarm.name), std::move(c)});
    }
    add_controls(topics, facts, list);
    return list;
}

// One side is a std::string so that the text is compared; two char pointers would compare
// addresses.
bool has_qos(const char *component) {
    return component != std::string("image");
}

}  // namespace

// Reads words 7 to 9, so eeprom must hold at least ten. Leading zeros are kept, for 12 digits in
// all: 0x00AB, 0x1234 and 0x0001 give 00AB12340001.
std::string sensor_serial(const std::uint16_t *eeprom) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X%04X%04X", eeprom[7], eeprom[8], eeprom[9]);
    return text;
}

// Judges the shape of the topic only; whether this run still has the entity is for the caller to
// know.
bool is_own_retained_topic(const MqttSettings &settings, const DeviceIdentity &identity,
                           const Topics &topics, const std::string &topic) {
    const std::string alarms = topics.base + "/alarm/";
    // rfind from position 0 can match only at the start, which makes it a prefix test.
    if (topic.rfind(alarms, 0) == 0) {
        // Exactly one level below /alarm/, and not an empty one: "hot" passes, "hot/x" does not.
        return topic.find('/', alarms.size()) == std::string::npos && topic.size() > alarms.size();
    }
    // <discovery>/<component>/calvendra_<id>/<entity>/config
    const std::string prefix = settings.discovery_prefix + "/";
    const std::string node = "/calvendra_" + identity.id + "/";
    const std::string tail = "/config";
    // The length is tested before the subtraction, which would otherwise wrap around on a short
    // topic; it also keeps prefix and tail from overlapping.
    if (topic.rfind(prefix, 0) != 0 || topic.size() < prefix.size() + tail.size() ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    // Any component will do. In "ha/sensor/calvendra_x/max/config" the search from 3 finds the
    // slash at 9, where node must begin. As node ends in a slash too, the id "x" does not match
    // "xy".
    const auto component_end = topic.find('/', prefix.size());
    return component_end != std::string::npos &&
           topic.compare(component_end, node.size(), node) == 0;
}

// For the id "x", the sensor max gets the unique id calvendra_x_max and the topic
// <discovery>/sensor/calvendra_x/max/config.
std::vector<Message> discovery_messages(const MqttSettings &settings,
                                        const DeviceIdentity &identity, const Topics &topics,
                                        const DiscoveryFacts &facts) {
    const std::string node = "calvendra_" + identity.id;
    std::vector<Message> messages;
    // The list is a temporary that lives until the loop ends, so its configs can be completed in
    // place.
    for (auto &entity : entities(settings, topics, facts)) {
        Json &c = entity.config;
        c["unique_id"] = node + "_" + entity.object;
        // What Home Assistant takes today for the entity id it suggests
        // (object_id is going away).
        c["default_entity_id"] = std::string(entity.component) + "." + node + "_" + entity.object;
        // Works beside expire_after: the last will marks every entity offline when the connection
        // is lost, while expire_after catches readings that stop coming.
        c["availability_topic"] = topics.availability;
        c["payload_available"] = kOnline;
        c["payload_not_available"] = kOffline;
        if (has_qos(entity.component)) {
            c["qos"] = settings.qos;
        }
        c["device"] = device_block(identity, facts);
        c["origin"] = origin_block();
        messages.push_back({settings.discovery_prefix + "/" + entity.component + "/" + node + "/" +
                                entity.object + "/config",
                            dump(c)});
    }
    return messages;
}

}  // namespace calvendra::service::mqtt
