// Files of one full frame: the temperatures as CSV (imaging/frame_csv.h), the
// picture as PNG.
#ifndef CALVENDRA_TOOLS_FRAME_FILES_H
#define CALVENDRA_TOOLS_FRAME_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "false_colour.h"

namespace calvendra::tools {

// Writes `contents` to `path`; false with a message on failure.
bool write_file(const std::string &path, const std::string &contents, std::string &error);

// Writes 8-bit RGB rows (width x height x 3 bytes) as a PNG file.
bool write_png(const std::string &path, const std::vector<std::uint8_t> &rgb, int width, int height,
               std::string &error);

}  // namespace calvendra::tools

#endif
