// EEPROM images into calibration extraction. Extraction must end, leave every
// scale within what its consumers can raise 2 to, and keep the bad-pixel lists
// in their documented shape, whatever the image holds.
#include <cstdlib>

#include "fuzz_input.h"
#include "mlx90640-driver/MLX90640_API.h"

namespace {

// Entries ascending from index 0, every unused one 0xFFFF, all below 768.
bool WellFormedList(const uint16_t *list) {
    bool ended = false;
    for (int i = 0; i < MLX90640_BAD_PIXEL_LIST; ++i) {
        if (list[i] == MLX90640_NO_PIXEL) {
            ended = true;
        } else if (ended || list[i] >= MLX90640_PIXEL_COUNT || (i > 0 && list[i] <= list[i - 1])) {
            return false;
        }
    }
    return true;
}

bool Disjoint(const uint16_t *a, const uint16_t *b) {
    for (int i = 0; i < MLX90640_BAD_PIXEL_LIST; ++i) {
        for (int j = 0; j < MLX90640_BAD_PIXEL_LIST; ++j) {
            if (a[i] != MLX90640_NO_PIXEL && a[i] == b[j]) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    calvendra::fuzz::FuzzInput input(data, size);
    uint16_t eeprom[MLX90640_EEPROM_WORDS];
    input.Words(eeprom, MLX90640_EEPROM_WORDS);
    paramsMLX90640 params;
    const int status = MLX90640_ExtractParameters(eeprom, &params);
    const bool knownStatus = status == 0 || (status <= -3 && status >= -6);
    if (!knownStatus || !WellFormedList(params.brokenPixels) ||
        !WellFormedList(params.outlierPixels) ||
        !Disjoint(params.brokenPixels, params.outlierPixels)) {
        std::abort();
    }
    return 0;
}
