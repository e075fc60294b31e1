// Where and how calvendra-web serves: the [http] table of the configuration
// file (listen, port, max_clients, per_address_limit, header_timeout, and the
// optional [http.auth] table: token or token_file, user and password_hash)
// and the --listen, --port and --max-clients overrides.
#pragma once

#include <string>

#include "config/command_line.h"
#include "config/table.h"
#include "http/http_auth.h"

namespace calvendra::service::http {

struct ServerOptions {
    std::string address = "127.0.0.1";  // loopback unless told otherwise
    int port = 8640;                    // 0: any free port
    int max_clients = 16;               // live streams at once
    int per_address_limit = 8;          // connections from one client address at once
    int header_timeout_seconds = 5;     // request headers complete within this, or closed
    AuthSettings auth;                  // none by default
};

void read_http_table(config::Table &table, ServerOptions &options);
// The command line's overrides, checked like the file's values.
void finish_http(const config::CommandLine &command_line, ServerOptions &options);

// Whether a numeric IPv4 or IPv6 address is a loopback address (127.0.0.0/8, ::1).
bool is_loopback_address(const std::string &address);
bool is_numeric_address(const std::string &address);

}  // namespace calvendra::service::http
