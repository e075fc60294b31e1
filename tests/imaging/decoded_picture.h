// Decoding of PNG and JPEG bytes with the libraries themselves, so tests see
// what any viewer of the file would see.
#pragma once

#include <png.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <cstddef>
#include <cstdio>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace calvendra::test {

// `ok` turns true only after a complete decode. Width and height may already be set when it is
// false, so check it before using the pixels.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    bool ok = false;
    const std::uint8_t *at(int x, int y) const {
        // Rows are packed without padding, three bytes per pixel; in a picture 240 wide, (5, 315)
        // starts at byte 226815. The coordinates are not checked.
        return &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    }
};

inline DecodedPicture decode_png(const void *bytes, std::size_t size) {
    DecodedPicture out;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes, size) == 0) {
        return out;
    }
    // The format has to be set between the two read calls: it makes libpng convert to 8-bit RGB,
    // and PNG_IMAGE_SIZE depends on it.
    image.format = PNG_FORMAT_RGB;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, as at() expects.
    out.ok = png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
    return out;
}

// Only well-formed input: libjpeg's default error handler ends the process.
inline DecodedPicture decode_jpeg(const void *bytes, std::size_t size) {
    DecodedPicture out;
    if (size < 4 || static_cast<const unsigned char *>(bytes)[0] != 0xFF ||
        static_cast<const unsigned char *>(bytes)[1] != 0xD8) {
        return out;
    }
    jpeg_decompress_struct info;
    jpeg_error_mgr error;
    info.err = jpeg_std_error(&error);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, static_cast<const unsigned char *>(bytes),
                 static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    // Reading the header sets the default colour space, so the override must come after it and
    // before decompression starts.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &out.rgb[static_cast<std::size_t>(info.output_scanline) * out.width * 3];
        // Each call advances output_scanline, which moves the row pointer and ends the loop.
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    out.ok = true;
    return out;
}

}  // namespace calvendra::test
