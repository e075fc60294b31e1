// Pictures as PNG (libpng) and JPEG (libjpeg-turbo) bytes in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "picture.h"

namespace calvendra::imaging {

constexpr int kDefaultJpegQuality = 85;

// 8-bit RGB rows (width x height x 3 bytes). Empty, with `error` set, when
// the library refuses them (a buffer that does not match its size included).
std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t> &rgb, int width, int height,
                                     std::string &error);
std::vector<std::uint8_t> encode_png(const Picture &picture, std::string &error);

// Baseline JPEG at `quality` (1..100), 4:2:0 chroma.
std::vector<std::uint8_t> encode_jpeg(const Picture &picture, int quality, std::string &error);

}  // namespace calvendra::imaging
