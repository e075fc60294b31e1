// A plausible calibration for the fuzzers: the simulated sensor's factory
// calibration, with two broken and three outlying pixels, encoded into an
// EEPROM image and decoded by the library once.
#ifndef CALVENDRA_FUZZ_PLAUSIBLE_CALIBRATION_H
#define CALVENDRA_FUZZ_PLAUSIBLE_CALIBRATION_H

#include "mlx90640-driver/MLX90640_API.h"

namespace calvendra::fuzz {

const paramsMLX90640 &PlausibleCalibration();

}  // namespace calvendra::fuzz

#endif
