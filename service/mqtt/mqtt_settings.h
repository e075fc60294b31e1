// What the MQTT publisher is told: the broker, who it is there, what it sends
// and how often. The defaults are what `--mqtt-broker HOST[:PORT]` alone gives.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace calvendra::service::mqtt {

// Who this camera is on the broker and in Home Assistant.
struct DeviceIdentity {
    std::string id;    // topic level and unique-id stem: [a-z0-9_], stable across restarts
    std::string name;  // the device's display name
};

constexpr int kMaxCameraScale = 20;

struct MqttSettings {
    bool enabled = false;
    std::string host = "127.0.0.1";
    int port = 1883;
    // Shown in Home Assistant; also the stable id when set. Empty: the machine id.
    std::string name;
    std::string topic_prefix = "calvendra";
    bool discovery = true;
    std::string discovery_prefix = "homeassistant";
    // Home Assistant's birth and will; "online" there asks for everything
    // again. Empty: `<discovery_prefix>/status`.
    std::string status_topic;
    // Commands on the camera's own command topics (controls in Home Assistant).
    bool commands = true;
    // The page, as Home Assistant links the device to it; empty: the
    // service's own address.
    std::string configuration_url;
    std::chrono::milliseconds state_interval{1000};
    std::chrono::milliseconds camera_interval{10000};  // 0: no camera image
    int camera_scale = 10;                             // 240x320 like the display
    bool raw = false;                                  // the 768 temperatures of each frame
    // State and camera from the service's cleaned picture; false: from the
    // library's own temperatures (the raw topic always carries those).
    bool cleaned = true;
    int qos = 1;  // state, availability and discovery
    bool retain_state = false;
    int keepalive_s = 30;
    std::string username;
    std::string password;  // from the file or a password file; never logged
    std::string ca_file;   // set: TLS
    std::string cert_file;
    std::string key_file;
    // Settled at start-up from the name or the machine id below this root.
    DeviceIdentity identity;
    std::string system_root;  // "" on a running system
};

struct BrokerAddress {
    std::string host;
    int port = 1883;
};

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT". Nothing for an empty host, a
// port outside 1-65535 or a bare IPv6 address with a port in it.
std::optional<BrokerAddress> parse_broker_address(const std::string &text);

// Lower-case letters and digits, single underscores for everything else: a
// clean topic level and a valid Home Assistant object id.
std::string slug(const std::string &text);

// From the configured name when there is one, else from `root`/etc/machine-id
// (`root` is "" on a running system; tests point it elsewhere). Nothing, with
// `error` set, when neither gives an id.
std::optional<DeviceIdentity> device_identity(const std::string &name, const std::string &root,
                                              std::string &error);

}  // namespace calvendra::service::mqtt
