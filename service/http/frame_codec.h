// Wire form of a frame: one Server-Sent Events message whose data is a JSON
// object; the 768 temperatures travel as base64 of little-endian IEEE 754
// single-precision values, so the page sees exactly the floats the library
// computed (its colours and whole-degree captions depend on every bit).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/frame_hub.h"

namespace calvendra::service::http {

// "id: <seq>\ndata: {"seq":..,"subpage":..,"ambient":..,"to":"<base64>"}\n\n"
// The temperatures are the cleaned picture, or the library's with `raw`.
std::string encode_frame_event(const core::ThermalFrame &frame, bool raw);

// Base64 (RFC 4648, with padding) of the floats' little-endian bytes.
std::string encode_temperatures(const float *to, int count);

// Bytes of base64 text (RFC 4648, with padding); false on malformed input.
bool decode_base64(const std::string &base64, std::vector<std::uint8_t> &bytes);

// The inverse, for tests and tools: false on malformed input.
bool decode_temperatures(const std::string &base64, std::vector<float> &to);

}  // namespace calvendra::service::http
