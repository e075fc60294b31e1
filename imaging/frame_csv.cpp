/*
 * Walks the frame row by row, appending each value's text to a single string.
 */
#include "frame_csv.h"

#include <charconv>
#include <cmath>

#include "picture.h"

namespace calvendra::imaging {
namespace {

void append_value(std::string &text, float t) {
    // Handled apart because to_chars may add a sign or a suffix to a NaN.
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
    // 768 values at 9 bytes make 6912; longer text just grows the string.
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

}  // namespace calvendra::imaging
