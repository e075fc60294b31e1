/*
 * Runs the sensor library behind the ThermalSensor interface; set_up has to succeed first, because
 * read_subpage computes with the parameters it extracts.
 */
#include "library_sensor.h"

namespace calvendra::web {

int LibrarySensor::set_up() {
    int status = MLX90640_SetRefreshRate(kSlaveAddress, kRefreshRateCode);
    if (status < 0) {
        return status;
    }
    status = MLX90640_SetChessMode(kSlaveAddress);
    if (status < 0) {
        return status;
    }
    status = MLX90640_DumpEE(kSlaveAddress, eeprom_.data());
    // Parameters are extracted only after a successful dump, so a failed set_up leaves params_ as
    // it was.
    if (status < 0) {
        return status;
    }
    // Deviating pixels are not fatal: the lists drive the repair below.
    extraction_status_ = MLX90640_ExtractParameters(eeprom_.data(), &params_);
    return 0;
}

int LibrarySensor::read_subpage(float *to, float &ambient) {
    const int subpage = MLX90640_GetFrameData(kSlaveAddress, frame_.data());
    // On a failed read the caller's temperatures and ambient stay untouched.
    if (subpage < 0) {
        return subpage;
    }
    ambient = MLX90640_GetTa(frame_.data(), &params_);
    // Fills only this sub-page's pixels; passing the same array each time builds the full picture.
    MLX90640_CalculateTo(frame_.data(), &params_, kEmissivity, ambient, to);
    MLX90640_BadPixelsCorrection(params_.brokenPixels, to, kChessMode, &params_);
    MLX90640_BadPixelsCorrection(params_.outlierPixels, to, kChessMode, &params_);
    return subpage;
}

}  // namespace calvendra::web
