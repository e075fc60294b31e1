/*
 * Decodes percent-escapes under strict rules and renders client input for error messages.
 */
#include "http/request_path.h"

namespace calvendra::service::http {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

}  // namespace

std::string quoted_input(const std::string &input) {
    static const char digits[] = "0123456789abcdef";
    std::string shown = "'";
    // The limit counts input bytes, not output: 40 escaped bytes become 160 characters between the
    // quotes.
    for (std::size_t i = 0; i < input.size() && i < kShownBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(input[i]);
        if (c < 0x20 || c >= 0x7F || c == '\'' || c == '\\') {
            shown += "\\x";
            // High half first, then low: a newline (0x0a) is shown as \x0a.
            shown += digits[c >> 4];
            shown += digits[c & 15];
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown + (input.size() > kShownBytes ? "'..." : "'");
}

std::optional<std::string> percent_decode(const std::string &raw) {
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c == '%') {
            // Both digits must lie inside the string, so a trailing "%4" counts as a bad escape
            // instead of reading past the end.
            const int high = i + 2 < raw.size() ? hex_value(raw[i + 1]) : -1;
            const int low = i + 2 < raw.size() ? hex_value(raw[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            c = static_cast<unsigned char>(high * 16 + low);
            i += 2;
        }
        // Runs after unescaping, so "%0A" and a literal newline are refused alike. Bytes from 0x80
        // up pass, which lets UTF-8 through.
        if (is_control(c)) {
            return std::nullopt;
        }
        decoded += static_cast<char>(c);
    }
    return decoded;
}

std::optional<std::string> decode_request_path(const std::string &target) {
    // The query is cut before decoding, so an escaped "%3F" remains part of the path. Without a
    // '?', find gives npos and substr keeps the whole target.
    const std::string raw = target.substr(0, target.find('?'));
    if (raw.empty() || raw[0] != '/') {
        return std::nullopt;
    }
    return percent_decode(raw);
}

}  // namespace calvendra::service::http
