// A frame source of its own for the RTSP tests: a fixed temperature pattern
// published at a steady rate by a thread that, like the sensor's, never waits
// for anyone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "rtsp/frame_source.h"

namespace calvendra::service::rtsp::testing {

// 10 to 45 degrees Celsius across the sensor's columns, warmer downwards.
inline std::array<float, grid::kPixels> pattern_temperatures() {
    std::array<float, grid::kPixels> t{};
    for (int row = 0; row < grid::kRows; ++row) {
        for (int column = 0; column < grid::kColumns; ++column) {
            t[row * grid::kColumns + column] = 10.0f + column + 0.15f * row;
        }
    }
    return t;
}

class PatternSource : public FrameSource {
  public:
    explicit PatternSource(double subpages_per_second)
        : period_(std::chrono::microseconds(static_cast<long>(1e6 / subpages_per_second))),
          thread_([this] { run(); }) {}
    ~PatternSource() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        published_.notify_all();
        thread_.join();
    }

    bool next(std::uint64_t after, bool, std::chrono::milliseconds timeout,
              SourceFrame &frame) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!published_.wait_for(lock, timeout, [&] { return closed_ || seq_ > after; }) ||
            closed_) {
            return false;
        }
        frame.seq = seq_;
        frame.subpage = static_cast<int>(seq_ % 2 == 0);
        frame.temperatures = temperatures_;
        return true;
    }
    std::uint64_t latest_seq() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return seq_;
    }
    // The longest a publish took, lock included: what a consumer could have
    // cost the producer.
    std::chrono::microseconds slowest_publish() const { return slowest_.load(); }

  private:
    void run() {
        auto due = std::chrono::steady_clock::now();
        while (true) {
            due += period_;
            std::this_thread::sleep_until(due);
            const auto begin = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (closed_) {
                    return;
                }
                ++seq_;
            }
            published_.notify_all();
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - begin);
            if (took > slowest_.load()) {
                slowest_ = took;
            }
        }
    }

    const std::chrono::microseconds period_;
    const std::array<float, grid::kPixels> temperatures_ = pattern_temperatures();
    mutable std::mutex mutex_;
    std::condition_variable published_;
    std::uint64_t seq_ = 0;
    bool closed_ = false;
    std::atomic<std::chrono::microseconds> slowest_{std::chrono::microseconds(0)};
    std::thread thread_;
};

}  // namespace calvendra::service::rtsp::testing
