// Temperature arrays and bad-pixel lists into MLX90640_BadPixelsCorrection.
// Input: mode byte, the given list (5 words), the record's broken and outlier
// lists (5 words each), then temperatures as raw float bits (the rest of the
// array keeps a smooth pattern). Only pixels of the given list may change,
// and a changed pixel holds a median of finite values, so never NaN.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "mlx90640-driver/MLX90640_API.h"

namespace {

bool Listed(const uint16_t *list, int pixel) {
    for (int i = 0; i < MLX90640_BAD_PIXEL_LIST; ++i) {
        if (list[i] == MLX90640_NO_PIXEL) {
            return false;
        }
        if (list[i] == pixel) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    calvendra::fuzz::FuzzInput input(data, size);
    const int mode = input.Byte() & 1;
    uint16_t list[MLX90640_BAD_PIXEL_LIST];
    input.Words(list, MLX90640_BAD_PIXEL_LIST);
    static paramsMLX90640 params;
    input.Words(params.brokenPixels, MLX90640_BAD_PIXEL_LIST);
    input.Words(params.outlierPixels, MLX90640_BAD_PIXEL_LIST);
    float to[MLX90640_PIXEL_COUNT];
    for (int pixel = 0; pixel < MLX90640_PIXEL_COUNT; ++pixel) {
        to[pixel] = input.Empty() ? 20.0f + 0.01f * static_cast<float>(pixel) : input.Float();
    }
    float before[MLX90640_PIXEL_COUNT];
    std::memcpy(before, to, sizeof to);

    MLX90640_BadPixelsCorrection(list, to, mode, &params);

    for (int pixel = 0; pixel < MLX90640_PIXEL_COUNT; ++pixel) {
        if (std::memcmp(&before[pixel], &to[pixel], sizeof(float)) == 0) {
            continue;
        }
        if (!Listed(list, pixel) || std::isnan(to[pixel])) {
            std::abort();
        }
    }
    return 0;
}
