// Requests and replies of the HTTP tests over the loopback client
// (service/http/tools/loopback_client.h).
#pragma once

#include <algorithm>
#include <cstdint>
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

// An Authorization value for `user_password` ("user:password"):
// "Basic " and its base64.
inline std::string basic_credentials(const std::string &user_password) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    for (std::size_t i = 0; i < user_password.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(user_password[i]) << 16;
        const std::size_t n = std::min<std::size_t>(3, user_password.size() - i);
        if (n > 1)
            group |= static_cast<unsigned char>(user_password[i + 1]) << 8;
        if (n > 2)
            group |= static_cast<unsigned char>(user_password[i + 2]);
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}

}  // namespace calvendra::service::http
