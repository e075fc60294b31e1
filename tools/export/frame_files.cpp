#include "frame_files.h"

#include <png.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace calvendra::tools {
namespace {

void append_value(std::string &text, float t) {
    if (std::isnan(t)) {
        text += "nan";
        return;
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, t);
    text.append(buffer, result.ptr);
}

}  // namespace

std::string frame_csv(const float *temperatures) {
    std::string text;
    text.reserve(kPixelCount * 9);
    for (int row = 0; row < kSensorRows; row++) {
        for (int column = 0; column < kSensorColumns; column++) {
            if (column > 0) {
                text += ',';
            }
            append_value(text, temperatures[row * kSensorColumns + column]);
        }
        text += '\n';
    }
    return text;
}

bool write_file(const std::string &path, const std::string &contents, std::string &error) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    const int saved_errno = errno;
    if (std::fclose(file) != 0 || !written) {
        error = "cannot write " + path + ": " + std::strerror(written ? errno : saved_errno);
        return false;
    }
    return true;
}

bool write_png(const std::string &path, const std::vector<std::uint8_t> &rgb, int width, int height,
               std::string &error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    if (rgb.size() != static_cast<std::size_t>(width) * height * 3) {
        error = "cannot write " + path + ": image buffer does not match its size";
        return false;
    }
    if (png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), width * 3, nullptr) == 0) {
        error = "cannot write " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace calvendra::tools
