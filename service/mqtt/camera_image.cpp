#include "mqtt/camera_image.h"

#include "imaging/encoding.h"
#include "imaging/picture.h"

namespace calvendra::service::mqtt {

static_assert(kMaxCameraScale <= imaging::kMaxScale, "the settings allow a scale imaging refuses");

std::string camera_png(const float *temperatures, int scale, std::string &error) {
    // The defaults are the viewer's: its palette on the fixed range, in blocks.
    imaging::PictureOptions options;
    options.scale = scale;
    options.quarter_turns = 1;  // portrait, as on the display
    const auto png = imaging::encode_png(imaging::render(temperatures, options), error);
    return std::string(png.begin(), png.end());
}

}  // namespace calvendra::service::mqtt
