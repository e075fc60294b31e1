// What the object temperatures assume about the scene, changeable while the
// service runs: the sensor thread loads both values once per sub-page without
// a lock (it never waits on whoever sets them).
#pragma once

#include <atomic>
#include <cmath>
#include <optional>

namespace calvendra::service::core {

class Scene {
  public:
    Scene(float emissivity, std::optional<float> reflected_c) { set(emissivity, reflected_c); }

    float emissivity() const { return emissivity_.load(std::memory_order_relaxed); }
    // None: the sensor's own temperature of each frame.
    std::optional<float> reflected_c() const {
        const float r = reflected_.load(std::memory_order_relaxed);
        return std::isnan(r) ? std::nullopt : std::optional<float>(r);
    }

    void set(float emissivity, std::optional<float> reflected_c) {
        emissivity_.store(emissivity, std::memory_order_relaxed);
        reflected_.store(reflected_c.value_or(NAN), std::memory_order_relaxed);
    }

  private:
    std::atomic<float> emissivity_{1.0f};
    std::atomic<float> reflected_{NAN};
};

}  // namespace calvendra::service::core
