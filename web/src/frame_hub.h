// Hand-over of temperature frames from the sensor thread to any number of
// stream clients. The sensor thread only ever swaps a pointer under a short
// lock; each client picks up the newest frame at its own pace, so a slow
// client skips frames instead of holding anything up.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace calvendra::web {

constexpr int kPixelCount = 768;

struct ThermalFrame {
    std::uint64_t seq = 0;  // 1 for the first published frame, then +1 each
    int subpage = 0;
    float ambient = 0.0f;                 // the sensor's own temperature, degrees Celsius
    std::array<float, kPixelCount> to{};  // degrees Celsius by pixel number
    std::string event;                    // the frame as one Server-Sent Events message
};

class FrameHub {
  public:
    // Publishes the whole temperature array as the next frame. Never waits for clients.
    void publish(const float *to, int subpage, float ambient);

    // The newest frame whose seq is greater than `after`, waiting up to `timeout`
    // for one; null on time-out or once the hub is closed.
    std::shared_ptr<const ThermalFrame> wait_newer(std::uint64_t after,
                                                   std::chrono::milliseconds timeout) const;

    std::shared_ptr<const ThermalFrame> latest() const;
    std::uint64_t latest_seq() const;

    // Wakes every waiting client for good; later publishes are dropped.
    void close();
    bool closed() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable published_;
    std::shared_ptr<const ThermalFrame> latest_;
    std::uint64_t seq_ = 0;
    bool closed_ = false;
};

}  // namespace calvendra::web
