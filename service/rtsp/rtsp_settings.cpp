/*
 * Fills RtspSettings from a configuration table and turns those settings into the options a
 * picture is drawn with. read_rtsp_table has the table read each value, then checks what a type or
 * a range cannot express: path syntax, address form, quarter turns, palette names and temperature
 * limits. Mistakes go to table.fail under the key at fault. picture_options looks the palette up
 * by name again, so it relies on that name having been checked before.
 */
#include "rtsp/rtsp_settings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace calvendra::service::rtsp {
namespace {

// A mount point: "/" and a few plain path characters, nothing a URL would
// need escaped.
bool is_mount_path(const std::string &path) {
    // At least two characters, so a bare "/" is refused, and the last may not be a slash: "/a" is
    // about the shortest path accepted.
    if (path.size() < 2 || path.size() > 64 || path[0] != '/' || path.back() == '/') {
        return false;
    }
    for (char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.';
        if (!plain) {
            return false;
        }
    }
    return path.find("//") == std::string::npos;
}

void read_path(config::Table &table, const char *key, std::string &path) {
    table.text(key, path);
    // Checked only when the key is written, since an untouched raw_path is empty and means no
    // second stream; an explicit raw_path = "" is refused.
    if (table.has(key) && !is_mount_path(path)) {
        table.fail(key,
                   "must be a path such as \"/thermal\": a leading /, then letters, digits, "
                   "- _ . and inner /, at most 64 characters");
    }
}

bool is_numeric_address(const std::string &address) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

bool parse_degrees(const std::string &text, float &value) {
    errno = 0;
    char *end = nullptr;
    const double read = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use and also accepts "inf" and "nan".
    // Requiring the end of the text refuses "20C", isfinite refuses the other two, and value stays
    // untouched on failure.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(read) ||
        std::fabs(read) > 1000.0) {
        return false;
    }
    value = static_cast<float>(read);
    return true;
}

void read_range(config::Table &table, imaging::RangeChoice &range) {
    if (!table.has("range")) {
        return;
    }
    std::string text;
    table.text("range", text);
    using Kind = imaging::RangeChoice::Kind;
    if (text == "fixed") {
        range = imaging::RangeChoice{};
        return;
    }
    if (text == "auto") {
        range.kind = Kind::automatic;
        return;
    }
    const auto colon = text.find(':');
    imaging::RangeChoice manual;
    manual.kind = Kind::manual;
    // "20:35" gives the limits 20 and 35. "20:30:40" fails because ":40" is left over after the
    // second number, and "30:30" because the limits must still differ once they are floats.
    if (colon == std::string::npos || !parse_degrees(text.substr(0, colon), manual.low) ||
        !parse_degrees(text.substr(colon + 1), manual.high) || !(manual.low < manual.high)) {
        table.fail("range",
                   "takes \"fixed\", \"auto\" or \"MIN:MAX\" in degrees Celsius, MIN "
                   "below MAX");
    }
    range = manual;
}

}  // namespace

imaging::PictureOptions picture_options(const RtspSettings &settings) {
    imaging::PictureOptions options;
    options.palette = imaging::find_palette(settings.palette);
    options.range = settings.range;
    // Scale 2 gives 20 picture pixels per sensor pixel, so the 32x24 sensor becomes 640x480 in its
    // own orientation.
    options.scale = settings.scale * kPixelsPerSensorPixel;
    options.smooth = settings.smooth;
    options.quarter_turns = settings.quarter_turns;
    return options;
}

void read_rtsp_table(config::Table &table, RtspSettings &settings) {
    table.flag("enabled", settings.enabled);
    table.text("listen", settings.listen);
    if (table.has("listen") && !is_numeric_address(settings.listen)) {
        // Names would need a resolver at start-up: numeric only, as for HTTP.
        table.fail("listen", "must be a numeric IPv4 or IPv6 address");
    }
    table.whole("port", settings.port, 0, 65535);
    read_path(table, "path", settings.path);
    read_path(table, "raw_path", settings.raw_path);
    if (!settings.raw_path.empty() && settings.raw_path == settings.path) {
        table.fail("raw_path", "must differ from path");
    }
    table.whole("scale", settings.scale, 1, kMaxStreamScale);
    table.flag("smooth", settings.smooth);
    // The setting counts quarter turns while the table holds degrees: 1 goes in as 90, a written
    // 270 comes back as 3, and 45 passes the range check but fails the remainder test.
    int degrees = settings.quarter_turns * 90;
    table.whole("rotate", degrees, 0, 270);
    if (degrees % 90 != 0) {
        table.fail("rotate", "must be 0, 90, 180 or 270");
    }
    settings.quarter_turns = degrees / 90;
    table.text("palette", settings.palette);
    if (imaging::find_palette(settings.palette) == nullptr) {
        std::string names;
        for (const imaging::Palette &palette : imaging::palettes()) {
            names += (names.empty() ? "" : ", ") + std::string(palette.name());
        }
        table.fail("palette", "no palette \"" + settings.palette + "\"; there are " + names);
    }
    read_range(table, settings.range);
    table.whole("bitrate_kbps", settings.bitrate_kbps, 50, 50000);
    table.choice("encoder", settings.encoder,
                 {{"auto", EncoderChoice::automatic},
                  {"x264", EncoderChoice::x264},
                  {"v4l2", EncoderChoice::v4l2}});
}

}  // namespace calvendra::service::rtsp
