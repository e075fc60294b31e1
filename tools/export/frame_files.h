// Files of one full frame: the temperatures as CSV, the picture as PNG.
#ifndef CALVENDRA_TOOLS_FRAME_FILES_H
#define CALVENDRA_TOOLS_FRAME_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "false_colour.h"

namespace calvendra::tools {

// 24 lines of 32 comma-separated values in °C, in the sensor's orientation
// (line 1 is sensor row 0, value 1 of a line is column 0). Each value is the
// shortest text that reads back as the same float; "nan", "inf" and "-inf"
// stand for the non-finite ones.
std::string frame_csv(const float *temperatures);

// Writes `contents` to `path`; false with a message on failure.
bool write_file(const std::string &path, const std::string &contents, std::string &error);

// Writes 8-bit RGB rows (width x height x 3 bytes) as a PNG file.
bool write_png(const std::string &path, const std::vector<std::uint8_t> &rgb, int width, int height,
               std::string &error);

}  // namespace calvendra::tools

#endif
