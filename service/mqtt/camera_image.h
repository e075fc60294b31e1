// The camera entity's picture: the frame as the viewer draws it (its false
// colour on the fixed 5-50 °C scale, turned to portrait), each sensor pixel a
// `scale` x `scale` block, as PNG.
#pragma once

#include <string>

#include "mqtt/mqtt_settings.h"

namespace calvendra::service::mqtt {

// PNG bytes, or empty with `error` set.
std::string camera_png(const float *temperatures, int scale, std::string &error);

}  // namespace calvendra::service::mqtt
