#include "sensor_loop.h"

#include <array>

namespace calvendra::web {

SensorLoop::~SensorLoop() {
    stop();
}

void SensorLoop::start() {
    stopping_ = false;
    finished_ = false;
    thread_ = std::thread([this] { run(); });
}

bool SensorLoop::stop(std::chrono::milliseconds patience) {
    if (!thread_.joinable()) {
        return true;
    }
    stopping_ = true;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!finished_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!finished_) {
        // The library waits for data-ready without a time-out; a sensor that
        // never raises it keeps the call going, and only the process end stops it.
        thread_.detach();
        return false;
    }
    thread_.join();
    return true;
}

SensorStats SensorLoop::stats() const {
    SensorStats s;
    s.frames = frames_;
    s.failures = failures_;
    s.last_status = last_status_;
    s.ready = ready_;
    s.frames_per_second = rate_;
    return s;
}

void SensorLoop::record(int status) {
    last_status_ = status;
    if (status < 0) {
        ++failures_;
    }
}

void SensorLoop::pause(std::chrono::milliseconds delay) {
    const auto deadline = std::chrono::steady_clock::now() + delay;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool SensorLoop::set_up_until_ready() {
    while (!stopping_) {
        const int status = sensor_.set_up();
        record(status);
        if (status >= 0) {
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
    if (set_up_until_ready()) {
        auto window_start = std::chrono::steady_clock::now();
        std::uint64_t window_frames = 0;
        while (!stopping_) {
            float ambient = 0.0f;
            const int status = sensor_.read_subpage(to.data(), ambient);
            record(status);
            if (status < 0) {
                // Nothing new was measured: publish nothing rather than stale
                // or invalid data dressed up as a fresh frame.
                if (status == kTransferFailed) {
                    pause(kRetryDelay);
                }
            } else {
                hub_.publish(to.data(), status, ambient);
                ++frames_;
                ++window_frames;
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
    finished_ = true;
}

}  // namespace calvendra::web
