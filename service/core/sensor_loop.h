// The sensor thread: reads sub-pages as fast as the sensor delivers them and
// publishes each complete temperature array to the hub. It never waits on a
// consumer, and never for long on the sensor: reads give up after a short
// time without data-ready, so stopping and the watchdog always get their turn.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/frame_hub.h"
#include "core/stoppable_thread.h"

namespace calvendra::service::core {

// What one read gave.
struct SubPageRead {
    bool timed_out = false;  // no data-ready in the time given; nothing else is set
    // The frame read: its status is the sub-page (0 or 1) or a negative
    // library status.
    recording::SubPageRecord record;
    float ambient = 0.0f;  // °C, when the status is a sub-page
    float vdd = 0.0f;      // volts, likewise
};

// The seam between the loop and the sensor library (or a scripted stand-in).
class ThermalSensor {
  public:
    virtual ~ThermalSensor() = default;
    // Configures the sensor and reads its calibration. 0, or a negative status.
    virtual int set_up() = 0;
    // What set-up found (EEPROM image, settings, statuses); null before.
    virtual std::shared_ptr<const recording::Header> header() const { return nullptr; }
    // Waits at most `timeout` for the next sub-page and updates its half of
    // the 768 temperatures; on a failed or invalid read `to` is unchanged.
    virtual SubPageRead read_subpage(std::chrono::milliseconds timeout, float *to) = 0;
};

struct SensorStats {
    std::uint64_t frames = 0;      // sub-pages published
    std::uint64_t failures = 0;    // set-ups and reads that failed
    std::uint64_t invalid = 0;     // of those, reads with invalid pixel data (not transfers)
    std::uint64_t stalls = 0;      // times data-ready stayed low for kStallTime
    std::uint64_t sessions = 0;    // set-ups that worked: 1, and one more after each re-plug
    int last_status = 0;           // result of the latest set-up or read
    bool ready = false;            // set-up succeeded
    double frames_per_second = 0;  // over the last whole second
    int realtime_priority = 0;     // the thread's SCHED_FIFO priority; 0: normal scheduling
    // Milliseconds since the latest sub-page was published, or since the
    // loop started when none has been; -1 before it started.
    std::int64_t quiet_ms = -1;
    bool any_frame = false;        // a sub-page has been published
    std::int64_t stall_ms = 1000;  // quiet this long: stalled
};

// What the sensor's state is, in a word, and why, for people and monitors.
struct SensorHealth {
    const char *status;  // "ok", "starting", "stalled" or "not_set_up"
    bool healthy;        // ok, or starting within the stall time
    std::string reason;  // one line, for a 503
};
SensorHealth sensor_health(const SensorStats &stats);

class SensorLoop {
  public:
    // After a failed transfer the loop waits this long before it tries again,
    // so a missing sensor costs neither a core nor a flood of error lines.
    // Reads whose transfers fail for the stall time mean the sensor is gone
    // (unplugged, a bus fault): the loop sets it up again once it answers,
    // which gives the hub a new header (the sensor may be another one).
    static constexpr std::chrono::milliseconds kRetryDelay{200};
    static constexpr int kTransferFailed = -1;
    // One read waits this long for data-ready before the loop looks at its
    // stop flag again.
    static constexpr std::chrono::milliseconds kReadSlice{100};
    // The sensor thread's real-time priority when the process may take one
    // (RLIMIT_RTPRIO above 0, e.g. LimitRTPRIO= in the unit): above every
    // other thread of the service, low among the system's.
    static constexpr int kRealtimePriority = 10;

    // `stall_time`: data-ready low this long counts as a stall (set it above
    // the sub-page period).
    SensorLoop(ThermalSensor &sensor, FrameHub &hub,
               std::chrono::milliseconds stall_time = std::chrono::milliseconds(1000))
        : sensor_(sensor), hub_(hub), stall_time_(stall_time) {}
    ~SensorLoop();
    SensorLoop(const SensorLoop &) = delete;
    SensorLoop &operator=(const SensorLoop &) = delete;

    void start();
    // Asks the loop to end and waits up to `patience` for it. False when the
    // sensor call in progress did not return in time; the thread is then left
    // to end with the process.
    bool stop(std::chrono::milliseconds patience = std::chrono::milliseconds(2000));

    SensorStats stats() const;
    // Whether a sub-page was published within `within` of now: what the
    // service watchdog asks before it tells the supervisor all is well.
    bool delivering(std::chrono::milliseconds within) const;

  private:
    static int raise_priority();  // the priority taken, 0 for none
    void run();
    bool set_up_until_ready();
    void record(int status);
    void pause(std::chrono::milliseconds delay);
    void publish(const SubPageRead &read, const float *to);

    ThermalSensor &sensor_;
    FrameHub &hub_;
    std::chrono::milliseconds stall_time_;
    StoppableThread worker_;
    std::atomic<std::uint64_t> frames_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<int> last_status_{0};
    std::atomic<bool> ready_{false};
    std::atomic<double> rate_{0.0};
    std::atomic<std::uint64_t> stalls_{0};
    std::atomic<std::uint64_t> invalid_{0};
    std::atomic<std::int64_t> last_frame_ns_{0};  // steady clock, 0: none yet
    std::atomic<int> priority_{0};
    std::atomic<std::int64_t> started_ns_{0};  // steady clock, 0: not started
    std::atomic<std::uint64_t> sessions_{0};
};

}  // namespace calvendra::service::core
