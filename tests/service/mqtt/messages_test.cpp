/*
 * Checks the topics and JSON texts made for MQTT: the state message, the raw temperatures, the
 * discovery configs, and the rule that tells which retained topics are this camera's. Payloads are
 * parsed back and judged by value, so key order and spacing do not matter. The small helpers
 * supply fixed inputs, and Discovery derives topics and messages from them for the tests that need
 * the whole set. One test ties the parts together by looking up the fields that discovery
 * templates read in real state and alarm messages.
 */
#include "mqtt/messages.h"

#include "alarms/alarm_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

namespace calvendra::service::mqtt {
namespace {

using nlohmann::json;

// Both prefixes are set to values of the tests' own, one of them with a slash inside, so that a
// topic built from a fixed prefix would show. The length of "ha/" is also what the substr(3, ...)
// calls below count on.
MqttSettings settings_with_prefixes() {
    MqttSettings s;
    s.topic_prefix = "site/cams";
    s.discovery_prefix = "ha";
    return s;
}

StateReport full_report() {
    StateReport r;
    r.seq = 77;
    // 19.994 and 45.126 round in opposite directions at two decimals, to 19.99 and 45.13, so
    // cutting digits off would fail on the second.
    r.summary = FrameSummary{19.994f, 45.126f, 27.5f, 30.0f, 2, 31};
    r.ambient_c = 31.25f;
    r.subpages_per_second = 63.96;
    r.condition = SensorCondition::ok;
    r.controls_json = R"({"emissivity":0.95,"recordingPaused":false,"alarmThresholds":{}})";
    r.palette = "grey";
    return r;
}

TEST(StateMessage, CarriesEveryFigureInDegreesRoundedToHundredths) {
    const json state = json::parse(state_json(full_report()));
    EXPECT_EQ(state["seq"], 77);
    EXPECT_DOUBLE_EQ(state["min_c"].get<double>(), 19.99);
    EXPECT_DOUBLE_EQ(state["max_c"].get<double>(), 45.13);
    EXPECT_DOUBLE_EQ(state["mean_c"].get<double>(), 27.5);
    EXPECT_DOUBLE_EQ(state["centre_c"].get<double>(), 30.0);
    EXPECT_EQ(state["hottest_row"], 2);
    EXPECT_EQ(state["hottest_column"], 31);
    EXPECT_DOUBLE_EQ(state["ambient_c"].get<double>(), 31.25);
    // The rate is rounded more coarsely than the temperatures: 63.96 has to come out as 64.0,
    // where two decimals would have kept it.
    EXPECT_DOUBLE_EQ(state["subpages_per_second"].get<double>(), 64.0);
    EXPECT_EQ(state["sensor_status"], "ok");
}

TEST(StateMessage, WithoutAFreshFrameTheReadingsAreNull) {
    StateReport r;
    r.seq = 5;
    r.condition = SensorCondition::failing;
    r.status_code = -1;
    const json state = json::parse(state_json(r));
    for (const char *key :
         {"min_c", "max_c", "mean_c", "centre_c", "hottest_row", "hottest_column", "ambient_c"}) {
        // at() throws on a missing key, so the readings must be present with null as their value
        // and not simply left out.
        EXPECT_TRUE(state.at(key).is_null()) << key;
    }
    EXPECT_EQ(state["sensor_status"], "failing");
    EXPECT_EQ(state["sensor_status_code"], -1);
}

TEST(StateMessage, CarriesTheRecordersObjectOnlyWhenThereIsOne) {
    StateReport r = full_report();
    EXPECT_FALSE(json::parse(state_json(r)).contains("recording"));
    r.recording_json = R"({"enabled":true,"file":"20261221T020400.123Z.cvrec","lastError":null})";
    const json state = json::parse(state_json(r));
    EXPECT_EQ(state["recording"]["enabled"], true);
    EXPECT_EQ(state["recording"]["file"], "20261221T020400.123Z.cvrec");
    EXPECT_TRUE(state["recording"]["lastError"].is_null());
}

TEST(RawMessage, EveryTemperatureReadsBackAsTheSameFloat) {
    std::array<float, kPixelCount> to;
    for (int i = 0; i < kPixelCount; ++i) {
        // Most of these sums have no short decimal form, so a writer that rounds to a few places
        // would fail the exact comparison below.
        to[i] = 20.0f + i * 0.0137f + 1e-6f * static_cast<float>(i % 7);
    }
    // JSON has no NaN, so this pixel must be written as null and still keep its place in the
    // array. The loop below skips it because null cannot be read as a float.
    to[5] = std::numeric_limits<float>::quiet_NaN();
    const json raw = json::parse(raw_json(9, 30.5f, to.data()));
    EXPECT_EQ(raw["seq"], 9);
    EXPECT_EQ(raw["columns"], 32);
    EXPECT_EQ(raw["rows"], 24);
    const auto &values = raw["temperatures_c"];
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kPixelCount));
    EXPECT_TRUE(values[5].is_null());
    for (int i = 0; i < kPixelCount; ++i) {
        if (i != 5) {
            ASSERT_EQ(values[i].get<float>(), to[i]) << "pixel " << i;
        }
    }
}

// Members are initialised in the order they are declared, and each uses the ones before it: topics
// needs identity, and messages needs both. Moving them would read members not yet built. The flag
// on the second alarm makes its threshold a rate, seen below as K/min where the first has °C.
struct Discovery {
    DeviceIdentity identity{"printer_2", "Printer 2"};
    Topics topics = topics_for(settings_with_prefixes(), identity);
    std::vector<Message> messages =
        discovery_messages(settings_with_prefixes(), identity, topics,
                           DiscoveryFacts{{{"Hot spot"}, {"Rise", true}},
                                          true,
                                          "0A1B2C3D4E5F",
                                          "EEPROM 0x240A: 0001",
                                          "",
                                          ControlEntities{true, true, true, {"viewer", "grey"}}});
    std::vector<json> configs() const {
        std::vector<json> out;
        for (const auto &m : messages) {
            out.push_back(json::parse(m.payload));
        }
        return out;
    }
};

TEST(Discovery, TopicsReadWellAndSitUnderTheirPrefixes) {
    Discovery d;
    EXPECT_EQ(d.topics.availability, "site/cams/printer_2/availability");
    EXPECT_EQ(d.topics.state, "site/cams/printer_2/state");
    EXPECT_EQ(d.topics.alarm("Hot spot"), "site/cams/printer_2/alarm/hot_spot");
    // <discovery>/<component>/calvendra_<id>/<entity>/config, the entity a clean level.
    for (const auto &m : d.messages) {
        std::vector<std::string> levels;
        // Splits the topic at its slashes. At the last level find() gives npos, and substr() cuts
        // the oversized length at the end of the string, so "config" is still added before the
        // loop stops.
        for (std::size_t start = 0, slash;; start = slash + 1) {
            slash = m.topic.find('/', start);
            levels.push_back(m.topic.substr(start, slash - start));
            if (slash == std::string::npos) {
                break;
            }
        }
        ASSERT_EQ(levels.size(), 5u) << m.topic;
        EXPECT_EQ(levels[0], "ha") << m.topic;
        EXPECT_TRUE(std::set<std::string>({"sensor", "binary_sensor", "image", "switch", "number",
                                           "button", "select"})
                        .count(levels[1]))
            << m.topic;
        EXPECT_EQ(levels[2], "calvendra_printer_2") << m.topic;
        // A level that slug() leaves unchanged is already clean; an alarm name put in raw, such as
        // "Hot spot", would differ from its slug.
        EXPECT_EQ(levels[3], slug(levels[3])) << m.topic;
        EXPECT_EQ(levels[4], "config") << m.topic;
    }
}

TEST(Discovery, OneDeviceWithUniqueEntitiesAllFollowingAvailability) {
    Discovery d;
    std::set<std::string> unique_ids;
    std::map<std::string, int> components;
    for (std::size_t i = 0; i < d.messages.size(); ++i) {
        const json c = json::parse(d.messages[i].payload);
        // insert() reports false for an id that is already in the set, which is how a duplicate
        // shows up.
        EXPECT_TRUE(unique_ids.insert(c["unique_id"].get<std::string>()).second) << c["unique_id"];
        EXPECT_EQ(c["availability_topic"], d.topics.availability);
        EXPECT_EQ(c["device"]["identifiers"], json::array({"calvendra_printer_2"}));
        EXPECT_EQ(c["device"]["name"], "Printer 2");
        // Takes the component out of the topic. In "ha/sensor/..." the prefix ends at 3 and the
        // next slash is at 9, so six characters, "sensor", remain.
        components[d.messages[i].topic.substr(3, d.messages[i].topic.find('/', 3) - 3)]++;
    }
    EXPECT_EQ(components["image"], 1);
    EXPECT_EQ(components["binary_sensor"], 3);  // two alarms and the sensor's problem
    EXPECT_GE(components["sensor"], 5);
    const auto without_camera =
        discovery_messages(settings_with_prefixes(), d.identity, d.topics, DiscoveryFacts{});
    for (const auto &m : without_camera) {
        EXPECT_EQ(m.topic.find("/image/"), std::string::npos) << m.topic;
    }
}

// Every template must read a field the state (or alarm) message really has,
// and temperature sensors must be what Home Assistant needs for statistics.
TEST(Discovery, TemplatesReadFieldsTheMessagesCarry) {
    Discovery d;
    const json state = json::parse(state_json(full_report()));
    alarms::AlarmState hot;
    hot.name = "Hot spot";
    hot.active = true;
    const json alarm = json::parse(alarms::to_json(hot));
    int temperatures = 0;
    for (const json &c : d.configs()) {
        if (!c.contains("value_template")) {
            // The picture, or a button (a command only).
            EXPECT_TRUE(c.value("image_topic", "") == d.topics.camera ||
                        c.contains("payload_press"))
                << c;
            continue;
        }
        const std::string tmpl = c["value_template"];
        // Entities off the state topic must listen to an alarm topic, so one sample alarm message
        // stands for all the alarms.
        const json &source = c["state_topic"] == d.topics.state ? state : alarm;
        if (c["state_topic"] != d.topics.state) {
            EXPECT_EQ(c["state_topic"].get<std::string>().rfind(d.topics.base + "/alarm/", 0), 0u);
        }
        const std::string marker = "value_json.";
        int fields = 0;
        // Visits each field a template reads. In "value_json.max_c }}" the position moves past the
        // marker to the m, the name ends at the space, and max_c is looked up in the message.
        // Moving past the marker also keeps the loop from finding the same one again.
        for (auto at = tmpl.find(marker); at != std::string::npos; at = tmpl.find(marker, at)) {
            at += marker.size();
            const auto end = tmpl.find_first_not_of("abcdefghijklmnopqrstuvwxyz_", at);
            EXPECT_TRUE(source.contains(tmpl.substr(at, end - at))) << tmpl;
            ++fields;
        }
        EXPECT_GE(fields, 1) << tmpl;
        if (c.value("device_class", "") == "temperature") {
            ++temperatures;
            EXPECT_EQ(c["unit_of_measurement"], "°C");
            EXPECT_EQ(c["state_class"], "measurement");
        }
    }
    EXPECT_EQ(temperatures, 5);  // min, max, mean, centre, the sensor's own
}

// What Home Assistant's discovery documentation asks for today.
TEST(Discovery, CarriesTheFieldsHomeAssistantDocumentsToday) {
    Discovery d;
    std::map<std::string, json> by_object;
    for (const auto &m : d.messages) {
        const json c = json::parse(m.payload);
        const std::string component = m.topic.substr(3, m.topic.find('/', 3) - 3);
        // default_entity_id replaces object_id: the domain, a dot, the id.
        EXPECT_FALSE(c.contains("object_id")) << m.topic;
        EXPECT_EQ(c["default_entity_id"], component + "." + c["unique_id"].get<std::string>());
        EXPECT_EQ(c["origin"]["name"], "calvendra-web");
        EXPECT_TRUE(c["origin"].contains("sw_version"));
        EXPECT_EQ(c["device"]["serial_number"], "0A1B2C3D4E5F");
        EXPECT_EQ(c["device"]["hw_version"], "EEPROM 0x240A: 0001");
        // Keyed by the unique id without the device part, so calvendra_printer_2_max is found as
        // "max".
        by_object[c["unique_id"].get<std::string>().substr(std::strlen("calvendra_printer_2_"))] =
            c;
    }
    const std::vector<std::string> statuses = {"ok", "starting", "no_frames", "failing"};
    // operator[] makes a null entry for a name that is not there, so an entity that was never
    // announced fails the comparison instead of throwing.
    EXPECT_EQ(by_object["status"]["device_class"], "enum");
    EXPECT_EQ(by_object["status"]["options"], json(statuses));
    EXPECT_EQ(by_object["rate"]["device_class"], "frequency");
    EXPECT_EQ(by_object["rate"]["unit_of_measurement"], "Hz");
    EXPECT_EQ(by_object["problem"]["device_class"], "problem");
    EXPECT_EQ(by_object["last_frame"]["device_class"], "timestamp");
    EXPECT_EQ(by_object["picture"]["content_type"], "image/png");
    // Readings of the state expire after three state periods (1 s: at least 5 s).
    for (const char *object : {"max", "min", "mean", "centre", "ambient", "rate", "status"}) {
        EXPECT_EQ(by_object[object]["expire_after"], 5) << object;
    }
    // Controls: commands only on the camera's own topics; limits as the settings'.
    for (const auto &[object, c] : by_object) {
        if (c.contains("command_topic")) {
            // rfind() with position 0 looks only at the start of the text. The slash added to the
            // prefix keeps out a topic that merely begins with the same letters.
            EXPECT_EQ(c["command_topic"].get<std::string>().rfind(d.topics.commands + "/", 0), 0u)
                << object;
        }
    }
    EXPECT_EQ(by_object["threshold_hot_spot"]["min"], -40);
    EXPECT_EQ(by_object["threshold_hot_spot"]["max"], 300);
    EXPECT_EQ(by_object["threshold_hot_spot"]["unit_of_measurement"], "°C");
    EXPECT_EQ(by_object["threshold_rise"]["min"], 0.01);
    EXPECT_EQ(by_object["threshold_rise"]["max"], 1000);
    EXPECT_EQ(by_object["threshold_rise"]["unit_of_measurement"], "K/min");
    EXPECT_EQ(by_object["palette"]["options"], json({"viewer", "grey"}));
    EXPECT_EQ(by_object["recording"]["payload_off"], "paused");
    // Alarms are said on change only: they must not expire.
    EXPECT_FALSE(by_object["alarm_hot_spot"].contains("expire_after"));
    // Nothing known of the sensor yet: no empty fields.
    const auto early =
        discovery_messages(settings_with_prefixes(), d.identity, d.topics, DiscoveryFacts{});
    EXPECT_FALSE(json::parse(early[0].payload)["device"].contains("serial_number"));
}

TEST(StateMessage, LastFrameIsAnIsoTimeInUtcAndNullBeforeAnyFrame) {
    StateReport r = full_report();
    // full_report() sets a sequence number but no frame time, so the null hangs on the time alone.
    EXPECT_TRUE(json::parse(state_json(r))["last_frame"].is_null());
    r.last_frame_unix_ns = 1797819840123456789LL;  // 2026-12-21 02:24:00.123 UTC
    EXPECT_EQ(json::parse(state_json(r))["last_frame"], "2026-12-21T02:24:00.123Z");
}

TEST(OwnRetainedTopics, OnlyTheCamerasDiscoveryConfigsAndAlarmStates) {
    Discovery d;
    const auto s = settings_with_prefixes();
    // These belong to entities that are not in the present set of messages. They are recognised by
    // prefix, device and shape, so topics left behind by an entity that no longer exists still
    // match.
    for (const char *topic :
         {"ha/binary_sensor/calvendra_printer_2/alarm_old/config",
          "ha/camera/calvendra_printer_2/camera/config", "site/cams/printer_2/alarm/old_alarm"}) {
        EXPECT_TRUE(is_own_retained_topic(s, d.identity, d.topics, topic)) << topic;
    }
    // Each of these misses by one thing: a longer device id that starts the same, another device,
    // the state topic, an empty alarm name, one level too many, a last level other than config,
    // and a different discovery prefix.
    for (const char *topic :
         {"ha/binary_sensor/calvendra_printer_22/alarm_old/config", "ha/sensor/other/max/config",
          "site/cams/printer_2/state", "site/cams/printer_2/alarm/",
          "site/cams/printer_2/alarm/a/b", "ha/sensor/calvendra_printer_2/max/attributes",
          "hb/sensor/calvendra_printer_2/max/config"}) {
        EXPECT_FALSE(is_own_retained_topic(s, d.identity, d.topics, topic)) << topic;
    }
}

}  // namespace
}  // namespace calvendra::service::mqtt
