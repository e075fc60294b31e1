#include "http/frame_codec.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace calvendra::service::http {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void append_base64(const std::uint8_t *bytes, std::size_t size, std::string &out) {
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += kAlphabet[(group >> 6) & 63];
        out += kAlphabet[group & 63];
    }
    const std::size_t rest = size - i;
    if (rest == 0) {
        return;
    }
    std::uint32_t group = bytes[i] << 16;
    if (rest == 2) {
        group |= bytes[i + 1] << 8;
    }
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
}

int base64_value(char c) {
    const char *found = std::strchr(kAlphabet, c);
    return (c != '\0' && found != nullptr) ? static_cast<int>(found - kAlphabet) : -1;
}

// JSON has no NaN or infinity; the page shows null as "no reading".
std::string json_number(float value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

}  // namespace

std::string encode_temperatures(const float *to, int count) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count) * 4);
    for (int n = 0; n < count; ++n) {
        std::uint32_t bits;
        std::memcpy(&bits, &to[n], sizeof bits);
        for (int b = 0; b < 4; ++b) {
            bytes[n * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
    }
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    append_base64(bytes.data(), bytes.size(), out);
    return out;
}

bool decode_base64(const std::string &base64, std::vector<std::uint8_t> &bytes) {
    bytes.clear();
    if (base64.size() % 4 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < base64.size(); i += 4) {
        const bool last = i + 4 == base64.size();
        const int pad = last ? (base64[i + 3] == '=') + (base64[i + 2] == '=') : 0;
        std::uint32_t group = 0;
        for (int k = 0; k < 4; ++k) {
            const int value = k >= 4 - pad ? 0 : base64_value(base64[i + k]);
            if (value < 0) {
                return false;
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        for (int k = 0; k < 3 - pad; ++k) {
            bytes.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
        }
    }
    return true;
}

bool decode_temperatures(const std::string &base64, std::vector<float> &to) {
    std::vector<std::uint8_t> bytes;
    if (!decode_base64(base64, bytes) || bytes.size() % 4 != 0) {
        return false;
    }
    to.resize(bytes.size() / 4);
    for (std::size_t n = 0; n < to.size(); ++n) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) {
            bits |= static_cast<std::uint32_t>(bytes[n * 4 + b]) << (8 * b);
        }
        std::memcpy(&to[n], &bits, sizeof bits);
    }
    return true;
}

std::string encode_frame_event(const core::ThermalFrame &frame, bool raw) {
    const std::string seq = std::to_string(frame.seq);
    std::string event;
    event.reserve(4200);
    event += "id: " + seq + "\ndata: {\"seq\":" + seq;
    event += ",\"subpage\":" + std::to_string(frame.subpage);
    event += ",\"ambient\":" + json_number(frame.ambient);
    event += ",\"to\":\"" +
             encode_temperatures(core::temperatures_of(frame, raw).data(), core::kPixelCount) +
             "\"}\n\n";
    return event;
}

void add_frame_events(core::ThermalFrame &frame) {
    frame.event = encode_frame_event(frame, false);
    frame.raw_event = encode_frame_event(frame, true);
}

}  // namespace calvendra::service::http
