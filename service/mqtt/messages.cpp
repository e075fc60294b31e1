#include "mqtt/messages.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace calvendra::service::mqtt {
namespace {

// Numbers kept as float: each temperature prints as the shortest text that
// reads back as the library's float. Keys keep their insertion order, so the
// messages read in a sensible order under mosquitto_sub.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool,
                                  std::int64_t, std::uint64_t, float>;

Json celsius(float value) {
    if (!std::isfinite(value)) {
        return nullptr;
    }
    return std::round(value * 100.0f) / 100.0f;
}

Json exact(float value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

std::string dump(const Json &json) {
    // Replace rather than throw on text that is not UTF-8 (a configured name).
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

constexpr char kVersion[] = CALVENDRA_VERSION;

}  // namespace

std::string Topics::alarm(const std::string &alarm_name) const {
    return base + "/alarm/" + slug(alarm_name);
}

Topics topics_for(const MqttSettings &settings, const DeviceIdentity &identity) {
    Topics topics;
    topics.base = settings.topic_prefix + "/" + identity.id;
    topics.availability = topics.base + "/availability";
    topics.state = topics.base + "/state";
    topics.camera = topics.base + "/camera";
    topics.raw = topics.base + "/raw";
    return topics;
}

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

std::string state_json(const StateReport &report) {
    Json json;
    json["seq"] = report.seq;
    const auto &s = report.summary;
    json["min_c"] = s ? celsius(s->min_c) : nullptr;
    json["max_c"] = s ? celsius(s->max_c) : nullptr;
    json["mean_c"] = s ? celsius(static_cast<float>(s->mean_c)) : nullptr;
    json["centre_c"] = s ? celsius(s->centre_c) : nullptr;
    json["hottest_row"] = s ? Json(s->hottest_row) : nullptr;
    json["hottest_column"] = s ? Json(s->hottest_column) : nullptr;
    json["ambient_c"] = report.ambient_c ? celsius(*report.ambient_c) : nullptr;
    json["subpages_per_second"] =
        std::round(static_cast<float>(report.subpages_per_second) * 10.0f) / 10.0f;
    json["sensor_status"] = condition_name(report.condition);
    json["sensor_status_code"] = report.status_code;
    if (!report.recording_json.empty()) {
        json["recording"] = Json::parse(report.recording_json, nullptr, false);
    }
    return dump(json);
}

std::string raw_json(std::uint64_t seq, float ambient_c, const float *temperatures) {
    Json values = Json::array();
    values.get_ref<Json::array_t &>().reserve(kPixelCount);
    for (int i = 0; i < kPixelCount; ++i) {
        values.push_back(exact(temperatures[i]));
    }
    Json json;
    json["seq"] = seq;
    json["ambient_c"] = exact(ambient_c);
    json["columns"] = kColumns;
    json["rows"] = kRows;
    json["temperatures_c"] = std::move(values);
    return dump(json);
}

namespace {

struct Entity {
    const char *component;  // sensor, binary_sensor, camera
    std::string object;     // the entity's part of its unique id
    Json config;
};

Json device_block(const DeviceIdentity &identity) {
    Json device;
    device["identifiers"] = Json::array({"calvendra_" + identity.id});
    device["name"] = identity.name;
    device["manufacturer"] = "Calvendra";
    device["model"] = "32x24 thermal camera";
    device["sw_version"] = kVersion;
    return device;
}

Entity temperature(const Topics &topics, const std::string &object, const char *name,
                   const char *field) {
    Json c;
    c["name"] = name;
    c["state_topic"] = topics.state;
    c["value_template"] = std::string("{{ value_json.") + field + " }}";
    c["device_class"] = "temperature";
    c["unit_of_measurement"] = "°C";
    c["state_class"] = "measurement";
    c["suggested_display_precision"] = 1;
    return {"sensor", object, std::move(c)};
}

Entity diagnostic(const Topics &topics, const std::string &object, const char *name,
                  const char *field) {
    Json c;
    c["name"] = name;
    c["state_topic"] = topics.state;
    c["value_template"] = std::string("{{ value_json.") + field + " }}";
    c["entity_category"] = "diagnostic";
    return {"sensor", object, std::move(c)};
}

std::vector<Entity> entities(const Topics &topics, const std::vector<std::string> &alarm_names,
                             bool with_camera) {
    std::vector<Entity> list;
    list.push_back(temperature(topics, "max", "Maximum", "max_c"));
    // Where the hottest pixel is comes along as attributes of the maximum.
    list.back().config["json_attributes_topic"] = topics.state;
    list.back().config["json_attributes_template"] =
        "{{ {'row': value_json.hottest_row, 'column': value_json.hottest_column} | tojson }}";
    list.push_back(temperature(topics, "min", "Minimum", "min_c"));
    list.push_back(temperature(topics, "mean", "Mean", "mean_c"));
    list.push_back(temperature(topics, "centre", "Centre", "centre_c"));
    list.push_back(temperature(topics, "ambient", "Sensor temperature", "ambient_c"));
    list.back().config["entity_category"] = "diagnostic";
    list.push_back(diagnostic(topics, "rate", "Sub-pages per second", "subpages_per_second"));
    list.back().config["unit_of_measurement"] = "Hz";
    list.back().config["state_class"] = "measurement";
    list.push_back(diagnostic(topics, "status", "Sensor status", "sensor_status"));
    if (with_camera) {
        Json c;
        c["name"] = "Thermal image";
        c["topic"] = topics.camera;
        list.push_back({"camera", "camera", std::move(c)});
    }
    for (const auto &alarm : alarm_names) {
        Json c;
        c["name"] = "Alarm " + alarm;
        c["state_topic"] = topics.alarm(alarm);
        c["value_template"] = "{{ 'ON' if value_json.active else 'OFF' }}";
        c["json_attributes_topic"] = topics.alarm(alarm);
        c["device_class"] = "heat";
        list.push_back({"binary_sensor", "alarm_" + slug(alarm), std::move(c)});
    }
    return list;
}

}  // namespace

std::vector<Message> discovery_messages(const MqttSettings &settings,
                                        const DeviceIdentity &identity, const Topics &topics,
                                        const std::vector<std::string> &alarm_names,
                                        bool with_camera) {
    const std::string node = "calvendra_" + identity.id;
    std::vector<Message> messages;
    for (auto &entity : entities(topics, alarm_names, with_camera)) {
        Json &c = entity.config;
        c["unique_id"] = node + "_" + entity.object;
        c["object_id"] = node + "_" + entity.object;
        c["availability_topic"] = topics.availability;
        c["payload_available"] = kOnline;
        c["payload_not_available"] = kOffline;
        if (entity.component != std::string("camera")) {
            c["qos"] = settings.qos;
        }
        c["device"] = device_block(identity);
        messages.push_back({settings.discovery_prefix + "/" + entity.component + "/" + node + "/" +
                                entity.object + "/config",
                            dump(c)});
    }
    return messages;
}

}  // namespace calvendra::service::mqtt
