#include "frame_files.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "imaging/encoding.h"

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
    const std::vector<std::uint8_t> png = imaging::encode_png(rgb, width, height, error);
    if (png.empty()) {
        error = "cannot write " + path + ": " + error;
        return false;
    }
    return write_file(path, std::string(png.begin(), png.end()), error);
}

}  // namespace calvendra::tools
