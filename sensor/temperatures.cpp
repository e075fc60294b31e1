/*
 * Turns the raw words of one frame into object temperatures through the MLX90640 library. The
 * overload for records passes its words to the one for bare frames, so both give the same numbers.
 * temperatures() does not look at a record's status; holds_sub_page() is the check for that.
 */
#include "sensor/temperatures.h"

namespace calvendra::sensor {
namespace {

constexpr int kSubPageWord = recording::kFrameWords - 1;

int correction_mode(recording::Pattern pattern) {
    return pattern == recording::Pattern::chess ? 1 : 0;
}

}  // namespace

SubPageTemperatures temperatures(const recording::SubPageRecord &record,
                                 const paramsMLX90640 &calibration,
                                 const TemperatureSettings &settings, float *to) {
    return temperatures(record.frame.data(), calibration, settings, to);
}

SubPageTemperatures temperatures(const std::uint16_t *frame, const paramsMLX90640 &calibration,
                                 const TemperatureSettings &settings, float *to) {
    SubPageTemperatures result;
    result.ambient_c = MLX90640_GetTa(frame, &calibration);
    result.vdd = MLX90640_GetVdd(frame, &calibration);
    result.reflected_c = settings.reflected_c.value_or(result.ambient_c);
    MLX90640_CalculateTo(frame, &calibration, settings.emissivity, result.reflected_c, to);
    const int mode = correction_mode(settings.pattern);
    // Repair has to follow the calculation, because it overwrites the listed pixels in `to` with
    // values made from their neighbours.
    MLX90640_BadPixelsCorrection(calibration.brokenPixels, to, mode, &calibration);
    MLX90640_BadPixelsCorrection(calibration.outlierPixels, to, mode, &calibration);
    return result;
}

bool holds_sub_page(const recording::SubPageRecord &record) {
    // A status of 1 with a sub-page word of 0 is turned down, as is any negative status.
    return (record.status == 0 || record.status == 1) &&
           record.frame[kSubPageWord] == record.status;
}

}  // namespace calvendra::sensor
