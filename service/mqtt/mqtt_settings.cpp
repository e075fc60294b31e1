/*
 * Turns configured text into a broker host and port, and into the id and display name the camera
 * uses there. Address parsing passes port text to parse_port, which writes its result only on
 * success, so BrokerAddress keeps its default of 1883 when no port is given. The identity comes
 * from the configured name or, without one, from the machine id file; both go through slug.
 * Failure is an empty optional, and device_identity also fills `error`.
 */
#include "mqtt/mqtt_settings.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace calvendra::service::mqtt {
namespace {

// Five digits at most keep atoi in range (99999 at worst); signs and spaces fail the digit test.
bool parse_port(const std::string &text, int &port) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    const int value = std::atoi(text.c_str());
    if (value < 1 || value > 65535) {
        return false;
    }
    port = value;
    return true;
}

}  // namespace

std::string slug(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        // The 0x80 bound keeps UTF-8 bytes out in any locale: "Cam  1!" gives "cam_1", and text
        // without ASCII letters or digits gives "".
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(std::tolower(c));
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') {
        out.pop_back();
    }
    return out;
}

std::optional<BrokerAddress> parse_broker_address(const std::string &text) {
    BrokerAddress address;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        address.host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            port = rest.substr(1);
            if (!parse_port(port, address.port)) {
                return std::nullopt;
            }
        }
    } else {
        const auto colon = text.find(':');
        // Without a colon both searches give npos and the whole text is the host; "::1" finds 0
        // and 1 and is refused.
        if (colon != text.rfind(':')) {
            return std::nullopt;  // an IPv6 address needs brackets to carry a port
        }
        address.host = text.substr(0, colon);
        if (colon != std::string::npos && !parse_port(text.substr(colon + 1), address.port)) {
            return std::nullopt;
        }
    }
    // Catches "", ":1883" and "[]".
    if (address.host.empty()) {
        return std::nullopt;
    }
    return address;
}

std::optional<DeviceIdentity> device_identity(const std::string &name, const std::string &root,
                                              std::string &error) {
    if (!name.empty()) {
        DeviceIdentity identity{slug(name), name};
        if (identity.id.empty()) {
            error = "the MQTT name \"" + name + "\" has no letter or digit to make an id from";
            return std::nullopt;
        }
        return identity;
    }
    const std::string path = root + "/etc/machine-id";
    std::ifstream file(path);
    std::string machine_id;
    std::getline(file, machine_id);
    machine_id = slug(machine_id);
    // A file that cannot be read leaves the id empty, so this check covers that too.
    if (machine_id.size() < 12) {
        error = "no MQTT name is configured and " + path +
                " gives no machine id: set a name in the [mqtt] table";
        return std::nullopt;
    }
    // Twelve hex digits tell cameras apart and keep topics short.
    const std::string id = machine_id.substr(0, 12);
    return DeviceIdentity{id, "Thermal camera " + id};
}

}  // namespace calvendra::service::mqtt
