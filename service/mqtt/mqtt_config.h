// The [mqtt] table of the service's configuration file and --mqtt-broker.
#pragma once

#include "mqtt/mqtt_settings.h"

namespace calvendra::service::config {
class Table;
struct CommandLine;
}  // namespace calvendra::service::config

namespace calvendra::service::mqtt {

// The table's presence turns MQTT on unless it says `enabled = false`.
// Throws config::Error naming file and line for a bad value, a mistake across
// keys, or a file (CA, certificate, key, password) that cannot be read.
void read_mqtt_table(config::Table &table, MqttSettings &settings);

// --mqtt-broker HOST[:PORT] turns MQTT on and overrides the file's broker;
// then the device identity is settled. Throws config::Error.
void finish_mqtt_settings(const config::CommandLine &command_line, MqttSettings &settings);

}  // namespace calvendra::service::mqtt
