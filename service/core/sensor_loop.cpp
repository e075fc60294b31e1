#include "core/sensor_loop.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

namespace calvendra::service::core {
namespace {

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t unix_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

SensorLoop::~SensorLoop() {
    stop();
}

void SensorLoop::start() {
    started_ns_ = steady_ns();
    worker_.start([this] { run(); });
}

bool SensorLoop::stop(std::chrono::milliseconds patience) {
    // Reads wait for data-ready a bounded time, but a bus transfer that
    // hangs in the kernel keeps the call going; only the process end stops it.
    return worker_.stop_within(patience);
}

SensorStats SensorLoop::stats() const {
    SensorStats s;
    s.frames = frames_;
    s.failures = failures_;
    s.last_status = last_status_;
    s.ready = ready_;
    s.frames_per_second = rate_;
    s.stalls = stalls_;
    s.invalid = invalid_;
    s.realtime_priority = priority_;
    s.sessions = sessions_;
    const std::int64_t last = last_frame_ns_, started = started_ns_;
    s.any_frame = last != 0;
    if (started != 0) {
        s.quiet_ms = (steady_ns() - (last != 0 ? last : started)) / 1000000;
    }
    s.stall_ms = stall_time_.count();
    return s;
}

SensorHealth sensor_health(const SensorStats &s) {
    const bool quiet = s.quiet_ms < 0 || s.quiet_ms > s.stall_ms;
    if (!quiet) {
        return {s.any_frame ? "ok" : "starting", true, ""};
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", s.quiet_ms / 1000.0);
    if (!s.ready) {
        return {"not_set_up", false,
                std::string("the sensor is not set up after ") + seconds + " (last result " +
                    std::to_string(s.last_status) + ", " + std::to_string(s.failures) +
                    " failures)"};
    }
    return {"stalled", false, std::string("no sub-page from the sensor for ") + seconds};
}

int SensorLoop::raise_priority() {
    // Only as far as the process is allowed without privileges (the unit's
    // LimitRTPRIO=): a limit of 0 leaves the thread as it is, so a plain run
    // or a test never takes real-time scheduling.
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0) {
        return 0;
    }
    sched_param param{};
    param.sched_priority =
        static_cast<int>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(kRealtimePriority)));
    if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) != 0) {
        return 0;
    }
    return param.sched_priority;
}

bool SensorLoop::delivering(std::chrono::milliseconds within) const {
    const std::int64_t last = last_frame_ns_;
    return last != 0 && steady_ns() - last <= std::chrono::nanoseconds(within).count();
}

void SensorLoop::publish(const SubPageRead &read, const float *to) {
    ThermalFrame frame;
    std::copy(to, to + kPixelCount, frame.to.begin());
    frame.subpage = read.record.status;
    frame.ambient = read.ambient;
    frame.vdd = read.vdd;
    frame.unix_ns = unix_ns();
    frame.record = read.record;
    hub_.publish(std::move(frame));
    last_frame_ns_ = steady_ns();
}

void SensorLoop::record(int status) {
    last_status_ = status;
    if (status < 0) {
        ++failures_;
    }
}

void SensorLoop::pause(std::chrono::milliseconds delay) {
    const auto deadline = std::chrono::steady_clock::now() + delay;
    while (!worker_.stopping() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool SensorLoop::set_up_until_ready() {
    while (!worker_.stopping()) {
        const int status = sensor_.set_up();
        record(status);
        if (status >= 0) {
            hub_.set_header(sensor_.header());
            ready_ = true;
            return true;
        }
        pause(kRetryDelay);
    }
    return false;
}

void SensorLoop::run() {
    // The array keeps the other sub-page's half between reads, as on the display.
    std::array<float, kPixelCount> to{};
    ::pthread_setname_np(::pthread_self(), "sensor");  // for ps -L and top -H
    priority_ = raise_priority();
    if (set_up_until_ready()) {
        ++sessions_;
        auto window_start = std::chrono::steady_clock::now();
        std::uint64_t window_frames = 0;
        auto last_data = std::chrono::steady_clock::now();
        auto last_success = last_data;  // of a read or a set-up
        while (!worker_.stopping()) {
            const SubPageRead read = sensor_.read_subpage(kReadSlice, to.data());
            if (read.timed_out) {
                if (std::chrono::steady_clock::now() - last_data >= stall_time_) {
                    ++stalls_;
                    last_data = std::chrono::steady_clock::now();
                }
            } else {
                last_data = std::chrono::steady_clock::now();
                const int status = read.record.status;
                record(status);
                if (status == kTransferFailed &&
                    std::chrono::steady_clock::now() - last_success >= stall_time_) {
                    // Unplugged, or the bus is gone: set the sensor up anew
                    // once it answers, with a new header for the share socket.
                    ready_ = false;
                    if (!set_up_until_ready()) {
                        break;
                    }
                    ++sessions_;
                    last_success = std::chrono::steady_clock::now();
                } else if (status < 0) {
                    // Nothing new was measured: publish nothing rather than stale
                    // or invalid data dressed up as a fresh frame.
                    if (status == kTransferFailed) {
                        pause(kRetryDelay);
                    } else {
                        ++invalid_;
                    }
                } else {
                    last_success = std::chrono::steady_clock::now();
                    publish(read, to.data());
                    ++frames_;
                    ++window_frames;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            const std::chrono::duration<double> window = now - window_start;
            if (window.count() >= 1.0) {
                rate_ = window_frames / window.count();
                window_start = now;
                window_frames = 0;
            }
        }
    }
}

}  // namespace calvendra::service::core
