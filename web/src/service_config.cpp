/*
 * Lists the settings tables the service understands and loads them through that list. Each entry
 * ties a table name to its reader and, for some, a finishing step; config::load gets the whole
 * schema together with the command line. The MQTT entry exists only in builds with
 * CALVENDRA_WITH_MQTT, so the loader looks for it before it accepts a broker option.
 */
#include "service_config.h"

#include "alarms/alarm_settings.h"
#include "filter_settings.h"
#include "recorder/recorder_settings.h"
#include "sensor_settings.h"
#include "server_options.h"
#include "share/share_settings.h"
#ifdef CALVENDRA_WITH_MQTT
#include "mqtt_config.h"
#endif

namespace calvendra::web {

const config::Schema &service_schema() {
    // One line per table: its name, its settings type, its reader (and what
    // finishes it: command-line overrides, checks across tables).
    static const config::Schema schema = {
        config::table<sensor::SessionSettings>("sensor", read_sensor_table),
        config::table<ServerOptions>("http", read_http_table, finish_http),
        config::table<ShareSettings>("share", read_share_table, finish_share),
        config::table<denoise::FilterSettings>("filter", read_filter_table),
        config::table<RecordingSettings>("recording", read_recording_table, finish_recording),
#ifdef CALVENDRA_WITH_MQTT
        config::table<mqtt::MqttSettings>("mqtt", mqtt::read_mqtt_table,
                                          mqtt::finish_mqtt_settings),
#endif
        config::tables<alarms::AlarmSettings>("alarm", alarms::read_alarm_table,
                                              alarms::finish_alarms),
    };
    // The static is built once, on the first call; later calls return the same object.
    return schema;
}

config::Settings load_service_settings(const config::CommandLine &command_line) {
    const config::Schema &schema = service_schema();
    // A broker on the command line needs the mqtt table. Looking for it in the schema ties this
    // check to the list itself and needs no second #ifdef.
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

}  // namespace calvendra::web
