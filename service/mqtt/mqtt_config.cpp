/*
 * Fills the MQTT settings in two passes. read_mqtt_table() takes the keys of the file's table and
 * checks them one by one and against each other; finish_mqtt_settings() then lets the command line
 * replace the broker and derives the identity and the status topic. The second must run after the
 * first, because it builds on the final name, prefix and enabled flag.
 */
#include "mqtt/mqtt_config.h"

#include <unistd.h>

#include "config/command_line.h"
#include "config/table.h"

namespace calvendra::service::mqtt {
namespace {

// Shared by the errors for the file's key and for the command line.
constexpr char kBrokerForms[] = "HOST, HOST:PORT or [IPv6]:PORT";

// The check also runs when the key is absent, so a default has to pass it too.
void read_topic(config::Table &table, const char *key, std::string &value) {
    table.text(key, value);
    // + and # are wildcards, meant for subscriptions and not for publishing, and a slash at either
    // end would leave an empty level once topics are joined. Emptiness is tested first because
    // front() and back() need a character.
    const bool clean = !value.empty() && value.find_first_of("+#") == std::string::npos &&
                       value.front() != '/' && value.back() != '/';
    if (!clean) {
        table.fail(key, "must be a topic without + or # and without a leading or trailing /");
    }
}

void read_file_name(config::Table &table, const char *key, std::string &value) {
    table.text(key, value);
    // Tried while reading the settings, so a wrong path is reported under its key and not at the
    // first connection.
    if (table.has(key) && ::access(value.c_str(), R_OK) != 0) {
        table.fail(key, "cannot read " + value);
    }
}

void read_connection(config::Table &table, MqttSettings &s) {
    if (table.has("broker")) {
        std::string text;
        table.text("broker", text);
        const auto address = parse_broker_address(text);
        // Relies on fail() throwing, as address is dereferenced right after.
        if (!address) {
            table.fail("broker", std::string("must be ") + kBrokerForms + ", not \"" + text + "\"");
        }
        s.host = address->host;
        s.port = address->port;
    }
    table.whole("keepalive_s", s.keepalive_s, 5, 3600);
    table.text("username", s.username);
    table.secret("password", s.password);
    if ((table.has("password") || table.has("password_file")) && s.username.empty()) {
        table.fail(table.has("password") ? "password" : "password_file",
                   "a password needs a username");
    }
    read_file_name(table, "ca_file", s.ca_file);
    read_file_name(table, "cert_file", s.cert_file);
    read_file_name(table, "key_file", s.key_file);
    if (!s.key_file.empty()) {
        table.warn_if_readable_by_others("key_file", s.key_file);
    }
    // True when exactly one of the two is given; the error then names the one that is there.
    if (table.has("cert_file") != table.has("key_file")) {
        table.fail(table.has("cert_file") ? "cert_file" : "key_file",
                   "cert_file and key_file go together");
    }
    if (table.has("cert_file") && s.ca_file.empty()) {
        table.fail("cert_file", "a client certificate needs ca_file (TLS)");
    }
}

void read_messages(config::Table &table, MqttSettings &s) {
    table.text("name", s.name);
    read_topic(table, "topic_prefix", s.topic_prefix);
    table.flag("discovery", s.discovery);
    read_topic(table, "discovery_prefix", s.discovery_prefix);
    // Guarded because read_topic() refuses an empty value, which finish_mqtt_settings() takes to
    // mean "not set".
    if (table.has("status_topic")) {
        read_topic(table, "status_topic", s.status_topic);
    }
    table.flag("commands", s.commands);
    table.text("configuration_url", s.configuration_url);
    if (table.has("configuration_url") && s.configuration_url.rfind("http://", 0) != 0 &&
        s.configuration_url.rfind("https://", 0) != 0) {
        table.fail("configuration_url", "must start with http:// or https://");
    }
    table.seconds("state_interval_s", s.state_interval, 0.1, 3600);
    table.seconds("camera_interval_s", s.camera_interval, 0, 86400);
    // Closes the gap the range above leaves between off and one second: 0.5 s is 500 ms and is
    // refused.
    if (s.camera_interval.count() > 0 && s.camera_interval.count() < 1000) {
        table.fail("camera_interval_s", "must be 0 (no picture) or 1 s or more");
    }
    table.whole("camera_scale", s.camera_scale, 1, kMaxCameraScale);
    table.flag("raw", s.raw);
    table.flag("cleaned", s.cleaned);
    table.whole("qos", s.qos, 0, 1);
    table.flag("retain_state", s.retain_state);
}

}  // namespace

void read_mqtt_table(config::Table &table, MqttSettings &settings) {
    // Set before the flag is read, so that an explicit `enabled = false` wins.
    settings.enabled = true;
    table.flag("enabled", settings.enabled);
    read_connection(table, settings);
    read_messages(table, settings);
}

void finish_mqtt_settings(const config::CommandLine &command_line, MqttSettings &settings) {
    if (!command_line.mqtt_broker.empty()) {
        const auto address = parse_broker_address(command_line.mqtt_broker);
        if (!address) {
            throw config::Error(std::string("--mqtt-broker takes ") + kBrokerForms + ", not " +
                                command_line.mqtt_broker);
        }
        // Wins over `enabled = false` in the file, and the port is replaced with the host, so the
        // file's port is not kept.
        settings.enabled = true;
        settings.host = address->host;
        settings.port = address->port;
    }
    // With MQTT off no identity is needed, so failing to find one must not stop the service.
    if (!settings.enabled) {
        return;
    }
    std::string error;
    const auto identity = device_identity(settings.name, settings.system_root, error);
    if (!identity) {
        throw config::Error(error);
    }
    settings.identity = *identity;
    // Derived only now, when the prefix is final: "homeassistant" gives "homeassistant/status",
    // where Home Assistant says by default that it is online.
    if (settings.status_topic.empty()) {
        settings.status_topic = settings.discovery_prefix + "/status";
    }
}

}  // namespace calvendra::service::mqtt
