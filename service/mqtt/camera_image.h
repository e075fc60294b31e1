// The camera entity's picture: the frame as the viewer draws it (its false
// colour on the fixed 5-50 °C scale, turned to portrait), each sensor pixel a
// `scale` x `scale` block, as PNG.
#pragma once

#include <string>
#include <vector>

#include "mqtt/mqtt_settings.h"

namespace calvendra::service::mqtt {

// PNG bytes in the named palette (one of palette_names()), or empty with
// `error` set.
std::string camera_png(const float *temperatures, int scale, const std::string &palette,
                       std::string &error);

// The page's palettes, by name; the first is the default (the viewer's).
std::vector<std::string> palette_names();

}  // namespace calvendra::service::mqtt
