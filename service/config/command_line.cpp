/*
 * Turns argv into a CommandLine in one left-to-right pass and stops at the first mistake, with the
 * message in `error`. Only numbers are checked here; the address, broker and file name pass
 * through as text. Options not given stay empty, so a later reader can tell them from a real value
 * such as port 0.
 */
#include "config/command_line.h"

#include <cerrno>
#include <cstdlib>

namespace calvendra::service::config {

const char kUsage[] =
    "usage: calvendra-web [--config FILE] [--check] [--listen ADDRESS] [--port N]\n"
    "                     [--max-clients N] [--mqtt-broker HOST[:PORT]]\n"
    "  --config FILE      settings file (TOML); the options below override it\n"
    "  --check            check the settings and exit (status 0, or 64 and the mistake)\n"
    "  --listen ADDRESS   numeric IPv4 or IPv6 address to listen on (default 127.0.0.1);\n"
    "                     anything but loopback makes the camera visible on the network\n"
    "  --port N           TCP port, 0 for any free one (default 8640)\n"
    "  --max-clients N    live streams served at once, 1 to 256 (default 16)\n"
    "  --mqtt-broker HOST[:PORT]\n"
    "                     publish to this MQTT broker (port 1883 unless given), the\n"
    "                     [mqtt] settings of the file or their defaults for the rest\n";

namespace {

// Accepts the whole text or nothing: "80x" leaves `end` at the 'x', and "" leaves it at `text`.
// errno is cleared first because strtol sets it on overflow but never resets it. `low` and `high`
// must fit an int, since the cast relies on them. `value` is untouched on failure.
bool parse_int(const char *text, long low, long high, int &value) {
    errno = 0;
    char *end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

// Keep in step with the chain in parse_command_line: a name missing here is refused as unknown,
// and one missing there would have its value swallowed silently.
bool takes_value(const std::string &name) {
    return name == "--config" || name == "--listen" || name == "--port" ||
           name == "--max-clients" || name == "--mqtt-broker";
}

}  // namespace

std::optional<CommandLine> parse_command_line(int argc, const char *const *argv,
                                              std::string &error) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            line.help = true;
            continue;
        }
        if (name == "--check") {
            line.check = true;
            continue;
        }
        if (!takes_value(name)) {
            error = "unknown option " + name;
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            error = name + " needs a value";
            return std::nullopt;
        }
        // The next argument is taken whatever it looks like, so "--port --check" fails as a bad
        // port. A repeated option keeps its last value.
        const std::string value = argv[++i];
        int number = 0;
        if (name == "--config") {
            line.config_file = value;
        } else if (name == "--listen") {
            line.listen = value;
        } else if (name == "--mqtt-broker") {
            line.mqtt_broker = value;
        } else if (name == "--port") {
            if (!parse_int(value.c_str(), 0, 65535, number)) {
                error = "--port takes 0 to 65535, not " + value;
                return std::nullopt;
            }
            line.port = number;
        } else if (name == "--max-clients") {
            if (!parse_int(value.c_str(), 1, 256, number)) {
                error = "--max-clients takes 1 to 256, not " + value;
                return std::nullopt;
            }
            line.max_clients = number;
        }
    }
    return line;
}

}  // namespace calvendra::service::config
