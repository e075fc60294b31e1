// Temperatures of full frames from recorded or live sub-pages, computed the
// way the viewer's sensor stage does: ambient temperature of the frame as
// reflected temperature, emissivity 1, then the broken and outlier repairs.
#ifndef CALVENDRA_TOOLS_FRAME_ASSEMBLER_H
#define CALVENDRA_TOOLS_FRAME_ASSEMBLER_H

#include <array>
#include <cstdint>
#include <memory>

#include "mlx90640-driver/MLX90640_API.h"
#include "recording/recording_format.h"

namespace calvendra::tools {

class FrameAssembler {
  public:
    FrameAssembler(const std::array<std::uint16_t, recording::kEepromWords> &eeprom,
                   recording::Pattern pattern);

    // What the calibration extraction returned (0, or -3..-6 for deviating pixels).
    int extraction_status() const { return extraction_status_; }
    const paramsMLX90640 &calibration() const { return *params_; }

    enum class Result { skipped, partial, complete };
    // Takes one sub-page and the frame read's status. Sub-pages whose read
    // failed or was invalid are skipped; `complete` once both sub-pages have
    // been updated since the last complete frame.
    Result add(const std::array<std::uint16_t, recording::kFrameWords> &frame, int status);

    // The temperature array in °C by pixel number (the last two sub-pages).
    const float *temperatures() const { return temperatures_.data(); }
    // The ambient temperature of the last sub-page taken.
    float ambient() const { return ambient_; }

  private:
    std::unique_ptr<paramsMLX90640> params_;
    int extraction_status_;
    recording::Pattern pattern_;
    std::array<float, MLX90640_PIXEL_COUNT> temperatures_{};
    bool updated_[2] = {false, false};
    float ambient_ = 0;
};

}  // namespace calvendra::tools

#endif
