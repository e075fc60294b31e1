/*
 * Turns the query parameters of a request into a PictureRequest or a raw flag, or into one error
 * message for the client. Both public parsers first run decode_options, which undoes the
 * percent-encoding and refuses repeated names, so later steps compare plain names.
 * parse_picture_request then starts from the defaults and hands each pair to apply, which checks
 * it against the picture format and writes it into the request. The first bad option ends the
 * parse, and a half-filled request is dropped rather than returned.
 */
#include "http/picture_request.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "http/request_path.h"

namespace calvendra::service::http {
namespace {

// The fps error message in apply spells this limit out as 64, so the two have to change together.
constexpr double kMaxFps = 64;       // the sensor's fastest sub-page rate
constexpr float kRangeLimit = 1000;  // far beyond anything the sensor reports

// A plain decimal number: digits, one point, optional sign and exponent; no
// "inf", "nan", hex or spaces that strtod would also take.
bool parse_number(const std::string &text, double &value) {
    // The character filter alone would let "1e5e" or "--1" through; the end-pointer test below
    // catches those.
    if (text.empty() || text.size() > 32 ||
        text.find_first_not_of("0123456789.+-eE") != std::string::npos) {
        return false;
    }
    // strtod reports overflow only through errno and never clears it, so an old error would
    // otherwise reject a good number. "1e400" sets ERANGE and is refused.
    errno = 0;
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

bool parse_whole(const std::string &text, int low, int high, int &value) {
    // Nine digits at most reach 999999999, which fits long and int on every platform with 32-bit
    // integers, so strtol cannot overflow. Signs are refused, while leading zeros pass: "007" is
    // 7.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long parsed = std::strtol(text.c_str(), nullptr, 10);
    if (parsed < low || parsed > high) {
        return false;
    }
    // Written only on success, so a caller's default survives a bad input.
    value = static_cast<int>(parsed);
    return true;
}

bool parse_flag(const std::optional<std::string> &text, bool &value) {
    // A bare name such as "?raw" switches the flag on. "raw=" is different: its value is present
    // but empty, matches no word and is refused.
    if (!text || *text == "1" || *text == "true" || *text == "yes") {
        value = true;
    } else if (*text == "0" || *text == "false" || *text == "no") {
        value = false;
    } else {
        return false;
    }
    return true;
}

bool parse_range(const std::string &text, imaging::RangeChoice &range) {
    using Kind = imaging::RangeChoice::Kind;
    if (text == "fixed") {
        // Assigning a fresh RangeChoice also discards any manual limits, not just the kind.
        range = imaging::RangeChoice{};
        return true;
    }
    if (text == "auto") {
        range.kind = Kind::automatic;
        return true;
    }
    const std::size_t colon = text.find(':');
    double low = 0;
    double high = 0;
    // Splits at the first colon, so "20:35.5" gives 20 and 35.5. In "10:20:30" the second part is
    // "20:30", which parse_number refuses because of its colon. An empty side fails too.
    if (colon == std::string::npos || !parse_number(text.substr(0, colon), low) ||
        !parse_number(text.substr(colon + 1), high) || !(low < high) ||
        std::fabs(low) > kRangeLimit || std::fabs(high) > kRangeLimit) {
        return false;
    }
    range.kind = Kind::manual;
    range.low = static_cast<float>(low);
    range.high = static_cast<float>(high);
    // Two decimals a hair apart can round to one float: still no flat range.
    return range.low < range.high;
}

std::string palette_names() {
    std::string names;
    for (const imaging::Palette &palette : imaging::palettes()) {
        names += (names.empty() ? "" : ", ") + std::string(palette.name());
    }
    return names;
}

std::string known_options(PictureFormat format) {
    // The names listed here have to match the ones apply accepts for the same format, since
    // clients read this list in the error for an unknown option.
    std::string known = "palette, range, raw, rotate, scale, smooth";
    if (format != PictureFormat::png) {
        known += ", quality";
    }
    if (format == PictureFormat::mjpeg) {
        known += ", fps";
    }
    return known;
}

// Applies one decoded option; false with `error` set when it is bad.
bool apply(const std::string &name, const std::optional<std::string> &value, PictureFormat format,
           PictureRequest &request, std::string &error) {
    // Prepared once for the messages below; the client's text goes through quoted_input, so its
    // length and odd bytes stay bounded in the answer.
    const std::string shown = value ? quoted_input(*value) : "nothing";
    imaging::PictureOptions &picture = request.picture;
    // The two flags come before the check for a missing value because they are the only options
    // that may stand without one.
    if (name == "smooth" || name == "raw") {
        if (!parse_flag(value, name == "raw" ? request.raw : picture.smooth)) {
            error = name + " takes 1 or 0 (or true, false), not " + shown;
            return false;
        }
        return true;
    }
    const bool jpeg = format != PictureFormat::png;
    // Decides by format as well as by name, so "quality" on a PNG or "fps" on a single JPEG is
    // reported as unknown. A name added here also needs a branch below, or it would be accepted
    // and ignored.
    const bool known = name == "scale" || name == "palette" || name == "range" ||
                       name == "rotate" || (jpeg && name == "quality") ||
                       (format == PictureFormat::mjpeg && name == "fps");
    if (!known) {
        error = "unknown option " + quoted_input(name) + "; this resource takes " +
                known_options(format);
        return false;
    }
    if (!value) {
        error = name + " needs a value (" + name + "=...)";
        return false;
    }
    if (name == "scale") {
        if (!parse_whole(*value, 1, imaging::kMaxScale, picture.scale)) {
            error = "scale takes a whole number from 1 to " + std::to_string(imaging::kMaxScale) +
                    ", not " + shown;
            return false;
        }
    } else if (name == "palette") {
        // A failed lookup leaves the palette pointer null; returning false here keeps that request
        // from reaching a caller.
        picture.palette = imaging::find_palette(*value);
        if (picture.palette == nullptr) {
            error = "no palette " + shown + "; there are " + palette_names();
            return false;
        }
    } else if (name == "range") {
        if (!parse_range(*value, picture.range)) {
            error =
                "range takes fixed, auto or MIN:MAX in degrees Celsius (MIN below MAX, "
                "both within -1000 to 1000), not " +
                shown;
            return false;
        }
    } else if (name == "rotate") {
        int degrees = -1;
        // The range check stops 360, and the remainder stops values such as 45. What passes is 0,
        // 90, 180 or 270, stored as 0 to 3 quarter turns.
        if (!parse_whole(*value, 0, 270, degrees) || degrees % 90 != 0) {
            error = "rotate takes 0, 90, 180 or 270 (degrees clockwise), not " + shown;
            return false;
        }
        picture.quarter_turns = degrees / 90;
    } else if (name == "quality") {
        if (!parse_whole(*value, 1, 100, request.quality)) {
            error = "quality takes a whole number from 1 to 100, not " + shown;
            return false;
        }
    } else if (name == "fps") {
        // Zero is refused from a client although it is the field's default: sending every frame is
        // asked for by leaving fps out.
        if (!parse_number(*value, request.fps) || !(request.fps > 0) || request.fps > kMaxFps) {
            error = "fps takes a number above 0 and at most 64, not " + shown;
            return false;
        }
    }
    return true;
}

}  // namespace

// Used as the default member initializer of PictureRequest::picture, so changing it changes the
// answer to a request without options.
imaging::PictureOptions PictureRequest::default_picture() {
    imaging::PictureOptions options;
    options.scale = 10;
    options.quarter_turns = 1;
    return options;
}

namespace {

// The options percent-decoded, each name at most once; nothing, with `error`
// set, for a malformed or repeated one.
std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> decode_options(
    const std::vector<QueryParameter> &parameters, std::string &error) {
    std::vector<std::pair<std::string, std::optional<std::string>>> options;
    std::set<std::string> seen;
    for (const QueryParameter &parameter : parameters) {
        // Names are decoded before they are compared, so "raw" and "%72aw" count as the same
        // option and cannot be used to give it twice.
        const std::optional<std::string> name = percent_decode(parameter.name);
        std::optional<std::string> value;
        if (parameter.value) {
            value = percent_decode(*parameter.value);
        }
        // An empty value here has two causes: a bare name, which is fine, and a failed decode.
        // Looking at parameter.value as well tells them apart.
        if (!name || (parameter.value && !value)) {
            error = "malformed query (a bad % escape or a control character)";
            return std::nullopt;
        }
        if (!seen.insert(*name).second) {
            error = "option " + quoted_input(*name) + " given twice";
            return std::nullopt;
        }
        options.emplace_back(*name, value);
    }
    return options;
}

}  // namespace

// The result has three states: true, false and nothing. Callers must test for a value first, as a
// plain false also means that no option was given.
std::optional<bool> parse_raw_option(const std::vector<QueryParameter> &parameters,
                                     std::string &error) {
    const auto options = decode_options(parameters, error);
    if (!options) {
        return std::nullopt;
    }
    bool raw = false;
    for (const auto &[name, value] : *options) {
        if (name != "raw") {
            error = "unknown option " + quoted_input(name) + "; this resource takes raw";
            return std::nullopt;
        }
        if (!parse_flag(value, raw)) {
            // parse_flag accepts a missing value, so one is present whenever this line runs;
            // value_or only satisfies the type.
            error = "raw takes 1 or 0 (or true, false), not " + quoted_input(value.value_or(""));
            return std::nullopt;
        }
    }
    return raw;
}

std::optional<PictureRequest> parse_picture_request(const std::vector<QueryParameter> &parameters,
                                                    PictureFormat format, std::string &error) {
    const auto options = decode_options(parameters, error);
    if (!options) {
        return std::nullopt;
    }
    // Options that are not named keep the defaults set by this construction.
    PictureRequest request;
    for (const auto &[name, value] : *options) {
        if (!apply(name, value, format, request, error)) {
            return std::nullopt;
        }
    }
    return request;
}

}  // namespace calvendra::service::http
