/*
 * Fills ServerOptions in two steps, first from the configuration table and then from the command
 * line, and classifies numeric addresses. Both steps write the same struct, so finish_http has to
 * run after read_http_table for its overrides to win.
 */
#include "http/server_options.h"

#include <arpa/inet.h>

namespace calvendra::service::http {
namespace {

constexpr int kMaxClients = 256;

}  // namespace

bool is_numeric_address(const std::string &address) {
    // Sized for IPv6, the larger of the two results; only the success of the parse matters here.
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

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

void read_http_table(config::Table &table, ServerOptions &options) {
    table.text("listen", options.address);
    if (!is_numeric_address(options.address)) {
        // Names would need a resolver at start-up: numeric only.
        table.fail("listen", "must be a numeric IPv4 or IPv6 address");
    }
    table.whole("port", options.port, 0, 65535);
    table.whole("max_clients", options.max_clients, 1, kMaxClients);
    table.whole("per_address_limit", options.per_address_limit, 1, kMaxClients);
    table.whole("header_timeout", options.header_timeout_seconds, 1, 60);
    table.table("auth", [&](config::Table &auth) {
        auth.secret("token", options.auth.bearer_token);
        auth.text("user", options.auth.basic_user);
        auth.text("password_hash", options.auth.password_hash);
        std::string error;
        // Checked once the three values have been read, since they are judged together. The error
        // is attached to password_hash if a user is set, otherwise to token.
        if (!check_auth_settings(options.auth, error)) {
            auth.fail(options.auth.basic_user.empty() ? "token" : "password_hash", error);
        }
    });
}

void finish_http(const config::CommandLine &command_line, ServerOptions &options) {
    if (command_line.listen) {
        if (!is_numeric_address(*command_line.listen)) {
            throw config::Error("--listen takes a numeric IPv4 or IPv6 address, not " +
                                *command_line.listen);
        }
        options.address = *command_line.listen;
    }
    // Without an override the value already in options stays.
    options.port = command_line.port.value_or(options.port);
    options.max_clients = command_line.max_clients.value_or(options.max_clients);
}

}  // namespace calvendra::service::http
