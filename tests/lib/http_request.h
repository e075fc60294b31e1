// Requests and replies of the HTTP tests over the loopback client
// (service/http/tools/loopback_client.h).
#pragma once

#include <string>

#include "loopback_client.h"

namespace calvendra::service::http {

// A GET of `target` that closes the connection, with extra header lines
// ("Name: value\r\n" each).
inline std::string get(const std::string &target, const std::string &headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Connection: close\r\n\r\n";
}

// The value of header `name` in the reply; empty when it has none.
inline std::string header_value(const HttpReply &reply, const std::string &name) {
    const std::size_t at = reply.head.find("\r\n" + name + ": ");
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t begin = at + name.size() + 4;
    return reply.head.substr(begin, reply.head.find("\r\n", begin) - begin);
}

}  // namespace calvendra::service::http
