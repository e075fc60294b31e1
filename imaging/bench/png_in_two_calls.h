// The two-call form encode_png replaced: libpng asked for the size (which
// compresses the whole picture) and then for the file. The bench times it
// for comparison; the tests hold the single-pass encoder to its bytes.
#pragma once

#include <png.h>

#include <cstdint>
#include <vector>

#include "imaging/picture.h"

namespace calvendra::imaging {

// The PNG of `picture` written that way into `png` (whose storage is kept
// from call to call, as a timing loop wants); `png` is empty if libpng fails.
inline void png_in_two_calls(const Picture &picture, std::vector<std::uint8_t> &png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGB;
    image.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = 0;
    if (png_image_write_to_memory(&image, nullptr, &size, 0, picture.rgb.data(), picture.width * 3,
                                  nullptr) == 0) {
        png.clear();
        return;
    }
    png.resize(size);
    if (png_image_write_to_memory(&image, png.data(), &size, 0, picture.rgb.data(),
                                  picture.width * 3, nullptr) == 0) {
        png.clear();
        return;
    }
    png.resize(size);
}

}  // namespace calvendra::imaging
