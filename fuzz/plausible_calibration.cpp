/*
 * Holds one set of sensor parameters, built on first use and returned by reference to later
 * callers.
 */
#include "plausible_calibration.h"

#include "calvendra_sim/calibration.h"

namespace calvendra::fuzz {
namespace {

paramsMLX90640 Decode() {
    sim::CalibrationOptions options;
    options.broken_pixels = {100, 421};
    options.outlier_pixels = {300, 555, 767};
    const sim::EepromImage eeprom = sim::encode_eeprom(sim::make_calibration(options));
    paramsMLX90640 params{};
    MLX90640_ExtractParameters(eeprom.data(), &params);
    return params;
}

}  // namespace

const paramsMLX90640 &PlausibleCalibration() {
    // Initialised once even when threads make the first call together.
    static const paramsMLX90640 params = Decode();
    return params;
}

}  // namespace calvendra::fuzz
