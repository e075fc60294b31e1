// The per-sub-page temperature step over a recorded or freshly read frame:
// ambient temperature, supply voltage, object temperatures with the chosen
// emissivity and reflected temperature, then the repair of the broken and
// then the outlier pixels in the reading pattern's mode. Pure: it touches no
// bus and keeps no state, so recordings give the same numbers as live reads.
#ifndef CALVENDRA_SENSOR_TEMPERATURES_H
#define CALVENDRA_SENSOR_TEMPERATURES_H

#include <optional>

#include "mlx90640-driver/MLX90640_API.h"
#include "recording/recording_format.h"

namespace calvendra::sensor {

struct TemperatureSettings {
    float emissivity = 1.0f;
    // Temperature of what the object reflects, °C; none: the sensor's own
    // ambient temperature of the same frame, as the viewer takes it.
    std::optional<float> reflected_c;
    recording::Pattern pattern = recording::Pattern::chess;
};

struct SubPageTemperatures {
    float ambient_c = 0.0f;  // the sensor's own temperature (Ta)
    float vdd = 0.0f;        // supply voltage, volts
    float reflected_c = 0.0f;
};

// Writes the temperatures of the frame's sub-page into `to` (768 °C by pixel
// number); the other sub-page's pixels keep their values.
SubPageTemperatures temperatures(const recording::SubPageRecord &record,
                                 const paramsMLX90640 &calibration,
                                 const TemperatureSettings &settings, float *to);
// The same over the 834 words of a frame record.
SubPageTemperatures temperatures(const std::uint16_t *frame, const paramsMLX90640 &calibration,
                                 const TemperatureSettings &settings, float *to);

// Whether a frame read produced a sub-page worth computing: status 0 or 1
// and the frame's own sub-page word agreeing with it.
bool holds_sub_page(const recording::SubPageRecord &record);

}  // namespace calvendra::sensor

#endif
