// The sensor stage over the shared sensor session: the viewer's start-up
// (refresh-rate code 7, chess pattern, EEPROM copy and extraction) unless the
// settings say otherwise; then per sub-page the frame, the ambient
// temperature, the object temperatures with the configured emissivity and
// reflected temperature (default: 1 and the ambient temperature) and both
// bad-pixel repairs.
#pragma once

#include <memory>

#include "core/scene.h"
#include "core/sensor_loop.h"
#include "sensor/session.h"

namespace calvendra::service::core {

class LibrarySensor : public ThermalSensor {
  public:
    explicit LibrarySensor(sensor::SessionSettings settings = sensor::SessionSettings())
        : session_(settings) {}

    // Emissivity and reflected temperature from `scene` from the next
    // sub-page on (read without a lock), instead of the settings'; before start.
    void use_scene(const Scene *scene) { scene_ = scene; }

    int set_up() override;
    std::shared_ptr<const recording::Header> header() const override { return header_; }
    SubPageRead read_subpage(std::chrono::milliseconds timeout, float *to) override;

    const paramsMLX90640 &calibration() const { return session_.calibration(); }
    // Result of the extraction: 0, or the deviating-pixel code, which does not
    // stop the stream (the listed pixels are repaired each frame).
    int extraction_status() const { return session_.extraction_status(); }

  private:
    sensor::Session session_;
    const Scene *scene_ = nullptr;
    std::shared_ptr<const recording::Header> header_;
};

}  // namespace calvendra::service::core
