// The sensor thread: reads sub-pages as fast as the sensor delivers them and
// publishes each complete temperature array to the hub.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "frame_hub.h"

namespace calvendra::web {

// The seam between the loop and the sensor library (or a scripted stand-in).
class ThermalSensor {
  public:
    virtual ~ThermalSensor() = default;
    // Configures the sensor and reads its calibration. 0, or a negative status.
    virtual int set_up() = 0;
    // Waits for the next sub-page and updates its half of the 768 temperatures.
    // The sub-page (0 or 1), or a negative status; on failure `to` is unchanged.
    virtual int read_subpage(float *to, float &ambient) = 0;
};

struct SensorStats {
    std::uint64_t frames = 0;      // sub-pages published
    std::uint64_t failures = 0;    // set-ups and reads that failed
    int last_status = 0;           // result of the latest set-up or read
    bool ready = false;            // set-up succeeded
    double frames_per_second = 0;  // over the last whole second
};

class SensorLoop {
  public:
    // After a failed transfer the loop waits this long before it tries again,
    // so a missing sensor costs neither a core nor a flood of error lines.
    static constexpr std::chrono::milliseconds kRetryDelay{200};
    static constexpr int kTransferFailed = -1;

    SensorLoop(ThermalSensor &sensor, FrameHub &hub) : sensor_(sensor), hub_(hub) {}
    ~SensorLoop();
    SensorLoop(const SensorLoop &) = delete;
    SensorLoop &operator=(const SensorLoop &) = delete;

    void start();
    // Asks the loop to end and waits up to `patience` for it. False when the
    // sensor call in progress did not return in time; the thread is then left
    // to end with the process.
    bool stop(std::chrono::milliseconds patience = std::chrono::milliseconds(2000));

    SensorStats stats() const;

  private:
    void run();
    bool set_up_until_ready();
    void record(int status);
    void pause(std::chrono::milliseconds delay);

    ThermalSensor &sensor_;
    FrameHub &hub_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<int> last_status_{0};
    std::atomic<bool> ready_{false};
    std::atomic<double> rate_{0.0};
};

}  // namespace calvendra::web
