/*
 * Turns a frame into one Server-Sent Events message, and base64 text back into bytes or floats.
 * encode_frame_event() writes the JSON by hand around the text from encode_temperatures(), which
 * lays the floats out byte by byte and has write_base64() fill a string sized beforehand. The
 * decoders run the same steps backwards and return false for malformed text. No state is kept
 * between calls.
 */
#include "http/frame_codec.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace calvendra::service::http {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the base64 of `size` bytes at `out`, which has room for
// (size + 2) / 3 * 4 characters: a table look-up per character, no appends.
void write_base64(const std::uint8_t *bytes, std::size_t size, char *out) {
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indices: 1, 2, 3 give 0, 16, 8, 3, so
        // "AQID".
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out[0] = kAlphabet[(group >> 18) & 63];
        out[1] = kAlphabet[(group >> 12) & 63];
        out[2] = kAlphabet[(group >> 6) & 63];
        out[3] = kAlphabet[group & 63];
        out += 4;
    }
    const std::size_t rest = size - i;
    if (rest == 0) {
        return;
    }
    std::uint32_t group = bytes[i] << 16;
    if (rest == 2) {
        group |= bytes[i + 1] << 8;
    }
    out[0] = kAlphabet[(group >> 18) & 63];
    out[1] = kAlphabet[(group >> 12) & 63];
    out[2] = rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out[3] = '=';
}

int base64_value(char c) {
    // strchr also finds the terminating NUL, so without the test for it a NUL would count as value
    // 64. '=' gives -1, which is how decode_base64 refuses padding in the middle.
    const char *found = std::strchr(kAlphabet, c);
    return (c != '\0' && found != nullptr) ? static_cast<int>(found - kAlphabet) : -1;
}

// JSON has no NaN or infinity; the page shows null as "no reading".
std::string json_number(float value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[32];
    // Nine significant digits are enough to read back the same float.
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

}  // namespace

std::string encode_temperatures(const float *to, int count) {
    const std::size_t size = static_cast<std::size_t>(count) * 4;
    std::vector<std::uint8_t> bytes(size);
    for (int n = 0; n < count; ++n) {
        std::uint32_t bits;
        std::memcpy(&bits, &to[n], sizeof bits);
        // Shifting fixes the byte order whatever the host's: 1.0f is 0x3F800000 and goes out as 00
        // 00 80 3F.
        for (int b = 0; b < 4; ++b) {
            bytes[n * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
    }
    std::string out((size + 2) / 3 * 4, '\0');
    write_base64(bytes.data(), size, &out[0]);
    return out;
}

// Empty text is valid and gives no bytes. After false, `bytes` may still hold the groups before
// the bad one.
bool decode_base64(const std::string &base64, std::vector<std::uint8_t> &bytes) {
    bytes.clear();
    if (base64.size() % 4 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < base64.size(); i += 4) {
        const bool last = i + 4 == base64.size();
        // Padding counts only in the last group. For "AB=C" pad is 1, so 'C' is passed over, but
        // the '=' before it is looked up, gives -1 and fails the text.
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
    // Fits the longest head: two 20-digit numbers and an 11-character subpage make 91 characters.
    char head[96];
    const unsigned long long seq = frame.seq;
    const int head_size = std::snprintf(
        head, sizeof head, "id: %llu\ndata: {\"seq\":%llu,\"subpage\":%d,\"ambient\":", seq, seq,
        frame.subpage);
    const std::string to =
        encode_temperatures(core::temperatures_of(frame, raw).data(), core::kPixelCount);
    std::string event;
    event.reserve(static_cast<std::size_t>(head_size) + 16 + to.size() + 16);
    event.append(head, static_cast<std::size_t>(head_size));
    event += json_number(frame.ambient);
    event += ",\"to\":\"";
    event += to;
    event += "\"}\n\n";
    return event;
}

}  // namespace calvendra::service::http
