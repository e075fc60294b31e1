/*
 * Renders a frame's temperatures to PNG bytes carried in a string, and lists the palette names a
 * caller can offer and pass back in.
 */
#include "mqtt/camera_image.h"

#include "imaging/encoding.h"
#include "imaging/picture.h"

namespace calvendra::service::mqtt {

static_assert(kMaxCameraScale <= imaging::kMaxScale, "the settings allow a scale imaging refuses");

std::string camera_png(const float *temperatures, int scale, const std::string &palette,
                       std::string &error) {
    // The defaults are the viewer's: its palette on the fixed range, in blocks.
    imaging::PictureOptions options;
    // A name that find_palette does not know keeps the default palette and sets no error.
    if (const imaging::Palette *chosen = imaging::find_palette(palette)) {
        options.palette = chosen;
    }
    options.scale = scale;
    options.quarter_turns = 1;  // portrait, as on the display
    const auto png = imaging::encode_png(imaging::render(temperatures, options), error);
    return std::string(png.begin(), png.end());
}

std::vector<std::string> palette_names() {
    // The default goes in first, so the loop can compare with front() and not list it twice.
    std::vector<std::string> names{std::string(imaging::default_palette().name())};
    for (const auto &palette : imaging::palettes()) {
        if (palette.name() != names.front()) {
            names.emplace_back(palette.name());
        }
    }
    return names;
}

}  // namespace calvendra::service::mqtt
