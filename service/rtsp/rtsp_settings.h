// The [rtsp] table: the false-colour picture as an H.264 stream over RTSP,
// for video recorders and players. Off by default.
//
//   [rtsp]
//   enabled = true
//   listen = "0.0.0.0"       # default: the [http] table's address
//   port = 8554
//   path = "/thermal"        # rtsp://HOST:8554/thermal
//   raw_path = "/thermal-raw"  # optional: the library's values, without cleaning
//   scale = 2                # 1: 240x320, 2: 480x640, 3: 720x960
//   smooth = true            # the picture library's interpolation, else blocks
//   rotate = 90              # clockwise quarter turns from the sensor, in degrees
//   palette = "viewer"
//   range = "fixed"          # fixed, auto or "MIN:MAX" in degrees Celsius
//   bitrate_kbps = 1000
//   encoder = "auto"         # auto (the hardware one when present), x264, v4l2
//
// Access control is the [http.auth] table's: the same user and password
// hash (RTSP basic auth), or the token as ?token=... in the URL.
#pragma once

#include <string>

#include "config/table.h"
#include "imaging/picture.h"

namespace calvendra::service::rtsp {

enum class EncoderChoice { automatic, x264, v4l2 };

struct RtspSettings {
    bool enabled = false;
    std::string listen;  // empty: the HTTP server's address
    int port = 8554;     // 0: any free port (tests)
    std::string path = "/thermal";
    std::string raw_path;  // empty: no second stream
    int scale = 2;         // of the 240x320 portrait picture
    bool smooth = true;
    int quarter_turns = 1;
    std::string palette = "viewer";
    imaging::RangeChoice range;
    int bitrate_kbps = 1000;
    EncoderChoice encoder = EncoderChoice::automatic;
};

// The sensor pixel's size in picture pixels at scale 1 (32x24 to 320x240).
constexpr int kPixelsPerSensorPixel = 10;
constexpr int kMaxStreamScale = 3;

// The picture options a stream draws with.
imaging::PictureOptions picture_options(const RtspSettings &settings);

void read_rtsp_table(config::Table &table, RtspSettings &settings);

}  // namespace calvendra::service::rtsp
