/*
 * Turns the command line into a ServerOptions, starting from the defaults and overwriting a field
 * for each option it accepts. The scan stops at the first bad argument and returns only a message
 * in error, so a caller never gets half-read options. Addresses are checked with inet_pton, which
 * takes numeric text only, so no name look-up happens here. The loopback test is separate from
 * parsing.
 */
#include "server_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace calvendra::web {

const char kUsage[] =
    "usage: calvendra-web [--listen ADDRESS] [--port N] [--max-clients N]\n"
    "  --listen ADDRESS   numeric IPv4 or IPv6 address to listen on (default 127.0.0.1);\n"
    "                     anything but loopback makes the camera visible on the network\n"
    "  --port N           TCP port, 0 for any free one (default 8640)\n"
    "  --max-clients N    live streams served at once, 1 to 256 (default 16)\n";

namespace {

// Accepts the text only if it ends where the number ends and lies within low and high; otherwise
// value keeps its old content. 8640 passes, 86x stops at the x, and an empty text leaves end at
// its start.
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

bool is_numeric_address(const std::string &address) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

}  // namespace

bool is_loopback_address(const std::string &address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

std::optional<ServerOptions> parse_server_options(int argc, const char *const *argv,
                                                  std::string &error) {
    ServerOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            // Scanning goes on, so a bad option after --help still ends in an error.
            options.help = true;
            continue;
        }
        if (name != "--listen" && name != "--port" && name != "--max-clients") {
            error = "unknown option " + name;
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            error = name + " needs a value";
            return std::nullopt;
        }
        // Steps past the value too, so the loop does not take it for an option name.
        const char *value = argv[++i];
        if (name == "--listen") {
            if (!is_numeric_address(value)) {
                error = std::string("--listen takes a numeric IPv4 or IPv6 address, not ") + value;
                return std::nullopt;
            }
            options.address = value;
        } else if (name == "--port" && !parse_int(value, 0, 65535, options.port)) {
            error = std::string("--port takes 0 to 65535, not ") + value;
            return std::nullopt;
        } else if (name == "--max-clients" && !parse_int(value, 1, 256, options.max_clients)) {
            error = std::string("--max-clients takes 1 to 256, not ") + value;
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace calvendra::web
