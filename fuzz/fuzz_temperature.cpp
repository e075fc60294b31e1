// Frames into the temperature functions, on the plausible calibration or on
// one decoded from fuzzed EEPROM words. Input: a flags byte, the 834 frame
// words, then emissivity and reflected temperature (when flagged), then the
// EEPROM words (random calibration). Only the entries of the frame's sub-page
// may change; the bad-pixel corrections then run over the results.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "mlx90640-driver/MLX90640_API.h"
#include "plausible_calibration.h"

namespace {

constexpr uint8_t kRandomCalibration = 0x01;
constexpr uint8_t kFuzzedConditions = 0x02;
constexpr uint8_t kInterleavedRepair = 0x04;

bool InSubPage(int pixel, const uint16_t *frame) {
    const int row = pixel / 32;
    const int column = pixel % 32;
    const bool chess = (frame[832] & 0x1000) != 0;
    return ((chess ? row + column : row) & 1) == frame[833];
}

// Entries outside the frame's sub-page must keep their bits.
void CheckOtherSubPageUntouched(const uint16_t *frame, const float *before, const float *after) {
    for (int pixel = 0; pixel < MLX90640_PIXEL_COUNT; ++pixel) {
        if (!InSubPage(pixel, frame) &&
            std::memcmp(&before[pixel], &after[pixel], sizeof(float)) != 0) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    calvendra::fuzz::FuzzInput input(data, size);
    const uint8_t flags = input.Byte();
    uint16_t frame[MLX90640_FRAME_WORDS];
    input.Words(frame, MLX90640_FRAME_WORDS);
    // Mostly a real sub-page; now and then the out-of-range words too.
    if ((flags & 0x80) == 0) {
        frame[833] &= 1;
    }
    float emissivity = 1.0f;
    float tr = 0.0f;
    const bool fuzzedConditions = (flags & kFuzzedConditions) != 0;
    if (fuzzedConditions) {
        emissivity = input.Float();
        tr = input.Float();
    }
    paramsMLX90640 params;
    if ((flags & kRandomCalibration) != 0) {
        uint16_t eeprom[MLX90640_EEPROM_WORDS];
        input.Words(eeprom, MLX90640_EEPROM_WORDS);
        MLX90640_ExtractParameters(eeprom, &params);
    } else {
        params = calvendra::fuzz::PlausibleCalibration();
    }

    const float vdd = MLX90640_GetVdd(frame, &params);
    const float ta = MLX90640_GetTa(frame, &params);
    if (!fuzzedConditions) {
        tr = ta;
    }
    static float before[MLX90640_PIXEL_COUNT];
    static float to[MLX90640_PIXEL_COUNT];
    for (int pixel = 0; pixel < MLX90640_PIXEL_COUNT; ++pixel) {
        before[pixel] = static_cast<float>(pixel % 61) - 10.0f;
    }
    std::memcpy(to, before, sizeof to);
    MLX90640_CalculateTo(frame, &params, emissivity, tr, to);
    CheckOtherSubPageUntouched(frame, before, to);

    const int mode = (flags & kInterleavedRepair) != 0 ? 0 : 1;
    MLX90640_BadPixelsCorrection(params.brokenPixels, to, mode, &params);
    MLX90640_BadPixelsCorrection(params.outlierPixels, to, mode, &params);

    float image[MLX90640_PIXEL_COUNT];
    std::memcpy(image, before, sizeof image);
    MLX90640_GetImage(frame, &params, image);
    CheckOtherSubPageUntouched(frame, before, image);
    // GetVdd is pure: a second call on the same records gives the same bits.
    const float vddAgain = MLX90640_GetVdd(frame, &params);
    if (std::memcmp(&vdd, &vddAgain, sizeof vdd) != 0) {
        std::abort();
    }
    return 0;
}
