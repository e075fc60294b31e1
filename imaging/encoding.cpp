#include "encoding.h"

#include <png.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
#include <cstddef>
#include <cstdio>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace calvendra::imaging {
namespace {

// libjpeg reports a fatal error by calling error_exit, whose default ends the
// process; ours jumps back to the encoder with the message instead.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
    auto *error = reinterpret_cast<JpegError *>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->back, 1);
}

// Plain C state only between setjmp and longjmp: nothing with a destructor
// is skipped by the jump. Returns libjpeg's malloc'ed buffer, or null.
unsigned char *compress(const std::uint8_t *rgb, int width, int height, int quality,
                        unsigned long &size, JpegError &error) {
    jpeg_compress_struct info;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpeg_fail;
    unsigned char *volatile buffer = nullptr;
    size = 0;
    if (setjmp(error.back) != 0) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return nullptr;
    }
    jpeg_create_compress(&info);
    unsigned char *out = nullptr;
    jpeg_mem_dest(&info, &out, &size);
    buffer = out;
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + static_cast<std::size_t>(info.next_scanline) *
                                                      static_cast<std::size_t>(width) * 3);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return out;
}

}  // namespace

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t> &rgb, int width, int height,
                                     std::string &error) {
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3) {
        error = "image buffer does not match its size";
        return {};
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    // Speed over size: a live snapshot is encoded for every new frame asked for.
    image.flags = PNG_IMAGE_FLAG_FAST;
    // One pass into a buffer of the largest size the picture can take: a size
    // query first would run the whole compression twice. The buffer is kept
    // per thread, so a picture costs neither a fresh mapping nor its zeroing.
    thread_local std::vector<std::uint8_t> scratch;
    const std::size_t most = PNG_IMAGE_PNG_SIZE_MAX(image);
    if (scratch.size() < most) {
        scratch.resize(most);
    }
    png_alloc_size_t size = scratch.size();
    if (png_image_write_to_memory(&image, scratch.data(), &size, 0, rgb.data(), width * 3,
                                  nullptr) == 0) {
        error = image.message;
        png_image_free(&image);
        return {};
    }
    return std::vector<std::uint8_t>(scratch.begin(),
                                     scratch.begin() + static_cast<std::ptrdiff_t>(size));
}

std::vector<std::uint8_t> encode_png(const Picture &picture, std::string &error) {
    return encode_png(picture.rgb, picture.width, picture.height, error);
}

std::vector<std::uint8_t> encode_jpeg(const Picture &picture, int quality, std::string &error) {
    if (picture.width <= 0 || picture.height <= 0 ||
        picture.rgb.size() != static_cast<std::size_t>(picture.width) * picture.height * 3) {
        error = "image buffer does not match its size";
        return {};
    }
    if (quality < 1 || quality > 100) {
        error = "JPEG quality must be 1 to 100";
        return {};
    }
    JpegError jpeg_error{};
    unsigned long size = 0;
    unsigned char *bytes =
        compress(picture.rgb.data(), picture.width, picture.height, quality, size, jpeg_error);
    if (bytes == nullptr) {
        error = jpeg_error.message;
        return {};
    }
    std::vector<std::uint8_t> jpeg(bytes, bytes + size);
    std::free(bytes);
    return jpeg;
}

}  // namespace calvendra::imaging
