// The service's command line: the configuration file and overrides for the
// values people change most. Secrets never come from here.
#pragma once

#include <optional>
#include <string>

namespace calvendra::service::config {

struct CommandLine {
    std::string config_file;            // --config FILE; empty: defaults only
    std::optional<std::string> listen;  // --listen ADDRESS
    std::optional<int> port;            // --port N
    std::optional<int> max_clients;     // --max-clients N
    std::string mqtt_broker;            // --mqtt-broker HOST[:PORT]; set: MQTT on
    bool check = false;                 // --check: read and check the configuration, then exit
    bool help = false;
};

// Parses the options. Nothing, with `error` set, on an unknown option, a
// missing value or a value out of range.
std::optional<CommandLine> parse_command_line(int argc, const char *const *argv,
                                              std::string &error);

extern const char kUsage[];

}  // namespace calvendra::service::config
