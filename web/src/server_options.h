// Command line of calvendra-web.
#pragma once

#include <optional>
#include <string>

namespace calvendra::web {

struct ServerOptions {
    std::string address = "127.0.0.1";  // loopback unless told otherwise
    int port = 8640;                    // 0: any free port
    int max_clients = 16;               // live streams at once
    bool help = false;
};

// Parses --listen ADDRESS, --port N, --max-clients N and --help. Nothing, with
// `error` set, on an unknown option, a missing value or a value out of range.
std::optional<ServerOptions> parse_server_options(int argc, const char *const *argv,
                                                  std::string &error);

// Whether a numeric IPv4 or IPv6 address is a loopback address (127.0.0.0/8, ::1).
bool is_loopback_address(const std::string &address);

extern const char kUsage[];

}  // namespace calvendra::web
