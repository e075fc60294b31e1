/*
 * Lists the tables the configuration may hold and loads the settings through that list. Both
 * functions use one schema object, so a table left out by the preprocessor is unknown to the
 * loader as well as to the option check. load_service_settings makes that check before it hands
 * the schema and the command line to config::load.
 */
#include "service_config.h"

#include "alarms/alarm_settings.h"
#include "core/filter_settings.h"
#include "core/sensor_settings.h"
#include "http/server_options.h"
#include "recorder/recorder_settings.h"
#include "share/share_settings.h"
#ifdef CALVENDRA_WITH_MQTT
#include "mqtt/mqtt_config.h"
#endif

namespace calvendra::service {

// Built on the first call and kept until the process ends; C++ runs that initialisation once even
// when several threads call, and the reference stays valid.
const config::Schema &service_schema() {
    // One line per table: its name, its settings type, its reader (and what
    // finishes it: command-line overrides, checks across tables).
    static const config::Schema schema = {
        config::table<sensor::SessionSettings>("sensor", core::read_sensor_table),
        config::table<http::ServerOptions>("http", http::read_http_table, http::finish_http),
        config::table<share::ShareSettings>("share", share::read_share_table, share::finish_share),
        config::table<denoise::FilterSettings>("filter", core::read_filter_table),
        config::table<recorder::RecordingSettings>("recording", recorder::read_recording_table,
                                                   recorder::finish_recording),
#ifdef CALVENDRA_WITH_MQTT
        config::table<mqtt::MqttSettings>("mqtt", mqtt::read_mqtt_table,
                                          mqtt::finish_mqtt_settings),
#endif
        config::tables<alarms::AlarmSettings>("alarm", alarms::kMaxAlarms, alarms::read_alarm_table,
                                              alarms::finish_alarms),
    };
    return schema;
}

config::Settings load_service_settings(const config::CommandLine &command_line) {
    const config::Schema &schema = service_schema();
    // Looking the table up by name leaves the build condition to the schema alone; an empty broker
    // option skips the check.
    if (!command_line.mqtt_broker.empty()) {
        bool has_mqtt = false;
        for (const auto &section : schema) {
            has_mqtt = has_mqtt || section.name == "mqtt";
        }
        if (!has_mqtt) {
            throw config::Error("--mqtt-broker: this build of calvendra-web has no MQTT");
        }
    }
    return config::load(schema, command_line);
}

}  // namespace calvendra::service
