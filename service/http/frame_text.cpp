/*
 * Writes one frame as a JSON object or as a CSV document with a heading. Both first pick the
 * cleaned or raw temperatures and take minimum, maximum and mean from that same picture. The
 * figures of both go through append_json_number(), so they read the same in either, save that a
 * missing one is null in JSON and nan in the CSV heading.
 */
#include "http/frame_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "imaging/frame_csv.h"

namespace calvendra::service::http {
namespace {

// The frame's figures; not numbers (null in JSON) when no pixel is finite.
struct Figures {
    float min;
    float max;
    double mean;
};

Figures figures_of(const std::array<float, core::kPixelCount> &to) {
    const auto s = core::summarise(to.data());
    return s ? Figures{s->min_c, s->max_c, s->mean_c} : Figures{NAN, NAN, NAN};
}

// The shortest text that reads back as the same float; null when not finite.
void append_json_number(std::string &out, double value, bool single) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    // Narrowing first matters: 0.1f printed as a float is 0.1, as a double 0.10000000149011612.
    // The shortest form of a double takes at most 24 characters, so the buffer holds any result.
    // to_chars writes no NUL, hence the explicit end in append.
    const auto result =
        single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value))
               : std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

std::string iso_time(std::int64_t unix_ns) {
    const std::time_t seconds = static_cast<std::time_t>(unix_ns / 1000000000);
    // Cut, not rounded, like time_unix_ms in frame_json, so the two agree: 1999999999 ns is second
    // 1 with .999.
    const int millis = static_cast<int>(unix_ns % 1000000000 / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime returned the length without the NUL, so the milliseconds start on top of that NUL.
    std::snprintf(text + n, sizeof text - n, ".%03dZ", millis);
    return text;
}

std::string text_of(double value, bool single) {
    std::string out;
    append_json_number(out, value, single);
    return out == "null" ? "nan" : out;
}

}  // namespace

std::string frame_json(const core::ThermalFrame &frame, bool raw) {
    const auto &to = core::temperatures_of(frame, raw);
    const Figures s = figures_of(to);
    std::string out;
    // About ten characters a temperature, 7936 in all; longer text only costs a reallocation.
    out.reserve(core::kRows * core::kColumns * 10 + 256);
    out += "{\"seq\":" + std::to_string(frame.seq) +
           ",\"subpage\":" + std::to_string(frame.subpage) + ",\"time\":\"" +
           iso_time(frame.unix_ns) +
           "\",\"time_unix_ms\":" + std::to_string(frame.unix_ns / 1000000) + ",\"ambient_c\":";
    append_json_number(out, frame.ambient, true);
    out += ",\"min_c\":";
    append_json_number(out, s.min, true);
    out += ",\"max_c\":";
    append_json_number(out, s.max, true);
    out += ",\"mean_c\":";
    append_json_number(out, s.mean, false);
    out += raw ? ",\"cleaned\":false" : ",\"cleaned\":true";
    // Written out as literals: they must change together with core::kRows and core::kColumns,
    // which bound the loops below, and so must the CSV heading.
    out += ",\"rows\":24,\"columns\":32,\"temperatures_c\":[";
    for (int row = 0; row < core::kRows; ++row) {
        out += row > 0 ? ",[" : "[";
        for (int column = 0; column < core::kColumns; ++column) {
            if (column > 0) {
                out += ',';
            }
            append_json_number(out, to[static_cast<std::size_t>(row * core::kColumns + column)],
                               true);
        }
        out += ']';
    }
    out += "]}\n";
    return out;
}

std::string frame_csv_document(const core::ThermalFrame &frame, bool raw) {
    const auto &to = core::temperatures_of(frame, raw);
    const Figures s = figures_of(to);
    std::string out =
        "# 24 rows of 32 temperatures in degrees Celsius, sensor orientation (row 0 first)\n";
    out += "# seq=" + std::to_string(frame.seq) + " subpage=" + std::to_string(frame.subpage) +
           " time=" + iso_time(frame.unix_ns) + " ambient_c=" + text_of(frame.ambient, true) +
           " min_c=" + text_of(s.min, true) + " max_c=" + text_of(s.max, true) +
           " mean_c=" + text_of(s.mean, false) + (raw ? " cleaned=false" : " cleaned=true") + "\n";
    out += imaging::frame_csv(to.data());
    return out;
}

}  // namespace calvendra::service::http
