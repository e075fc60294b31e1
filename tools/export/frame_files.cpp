/*
 * Writes export files and reports failure as false with a message; write_png encodes in memory
 * before write_file opens the path, so a failed encoding leaves an existing file alone.
 */
#include "frame_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "imaging/encoding.h"

namespace calvendra::tools {
bool write_file(const std::string &path, const std::string &contents, std::string &error) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
    // fclose may change errno, so the reason for a short write is kept for the message.
    const int saved_errno = errno;
    // Closing flushes buffered bytes, so a full disk may show only here. fclose stands first so
    // that it also runs after a short write.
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
