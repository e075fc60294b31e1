// The query options of the picture endpoints (/snapshot.png, /snapshot.jpg,
// /stream.mjpg), checked strictly: an unknown, repeated or bad option is an
// error with a message for the client, never a guess.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imaging/encoding.h"
#include "imaging/picture.h"

namespace calvendra::service::http {

// One query parameter as sent (still percent-encoded); no value for a bare
// name ("?smooth").
struct QueryParameter {
    std::string name;
    std::optional<std::string> value;
};

enum class PictureFormat { png, jpeg, mjpeg };

struct PictureRequest {
    // Defaults: the viewer's palette and fixed range, scale 10, turned to the
    // viewer's portrait (240x320, the board's display).
    imaging::PictureOptions picture = default_picture();
    int quality = imaging::kDefaultJpegQuality;  // JPEG and MJPEG
    double fps = 0;                              // MJPEG: 0 sends every frame
    bool raw = false;  // the library's temperatures rather than the cleaned picture

    static imaging::PictureOptions default_picture();
};

// The one option of the frame and event resources: raw (the library's
// temperatures, not the cleaned picture). Nothing, with `error` set, for any
// other option or a bad value.
std::optional<bool> parse_raw_option(const std::vector<QueryParameter> &parameters,
                                     std::string &error);

// The request the parameters ask for, or nothing with `error` set.
std::optional<PictureRequest> parse_picture_request(const std::vector<QueryParameter> &parameters,
                                                    PictureFormat format, std::string &error);

}  // namespace calvendra::service::http
