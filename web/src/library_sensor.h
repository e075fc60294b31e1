// The sensor stage over the sensor library, as the display viewer runs it:
// refresh-rate code 7, chess pattern, EEPROM copy and extraction once; then
// per sub-page the frame, the ambient temperature, the object temperatures
// (emissivity 1, reflected temperature = ambient) and both bad-pixel repairs.
#pragma once

#include <array>
#include <cstdint>

#include "mlx90640-driver/MLX90640_API.h"
#include "sensor_loop.h"

namespace calvendra::web {

class LibrarySensor : public ThermalSensor {
  public:
    static constexpr std::uint8_t kSlaveAddress = 0x33;
    static constexpr std::uint8_t kRefreshRateCode = 7;
    static constexpr float kEmissivity = 1.0f;
    static constexpr int kChessMode = 1;

    int set_up() override;
    int read_subpage(float *to, float &ambient) override;

    const paramsMLX90640 &calibration() const { return params_; }
    // Result of the extraction: 0, or the deviating-pixel code, which does not
    // stop the stream (the listed pixels are repaired each frame).
    int extraction_status() const { return extraction_status_; }

  private:
    std::array<std::uint16_t, MLX90640_EEPROM_WORDS> eeprom_{};
    std::array<std::uint16_t, MLX90640_FRAME_WORDS> frame_{};
    paramsMLX90640 params_{};
    int extraction_status_ = 0;
};

}  // namespace calvendra::web
