// Hand-over of temperature frames from the sensor thread to any number of
// stream clients. The sensor thread only ever appends a pointer under a short
// lock and never waits for a client. The hub keeps the last few frames, so a
// client that falls briefly behind (a scheduling hiccup) still gets every
// frame in order; one that falls further behind jumps to the newest.
//
// With cleaning on, the hub's own cleaning thread takes each frame in order,
// fills its picture and only then makes it visible: the denoiser never runs
// on the sensor thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "denoise/frame_filter.h"
#include "grid/grid.h"
#include "recording/recording_format.h"

namespace calvendra::service::core {

constexpr int kRows = grid::kRows;
constexpr int kColumns = grid::kColumns;
constexpr int kPixelCount = grid::kPixels;

struct ThermalFrame {
    std::uint64_t seq = 0;  // 1 for the first published frame, then +1 each
    int subpage = 0;
    float ambient = 0.0f;                 // the sensor's own temperature, degrees Celsius
    float vdd = 0.0f;                     // the sensor's supply voltage, volts
    std::int64_t unix_ns = 0;             // wall clock when the sub-page was read
    std::array<float, kPixelCount> to{};  // degrees Celsius by pixel number
    // `to` cleaned for pictures (temporal noise reduction, motion-aware full
    // frame); the same as `to` when cleaning is off. `to` stays the library's.
    std::array<float, kPixelCount> picture{};
    // The frame read as it came from the sensor: words, status and monotonic
    // time since the session started.
    recording::SubPageRecord record;
};

// What a consumer shows: the cleaned picture, or the library's own values.
inline const std::array<float, kPixelCount> &temperatures_of(const ThermalFrame &frame, bool raw) {
    return raw ? frame.to : frame.picture;
}

class FrameHub {
  public:
    // Frames kept for clients that are a little behind: 250 ms at 64 frames/s.
    static constexpr std::size_t kHistory = 16;

    // Publishes `frame` (all but seq and event filled in) as the next frame.
    // Never waits for clients.
    void publish(ThermalFrame frame);
    // The same for a bare temperature array.
    void publish(const float *to, int subpage, float ambient);

    // Cleans the pictures of the frames published from now on, on the hub's
    // cleaning thread; the sensor's reading pattern tells which half of a
    // frame is fresh. Off by default. Set before the first publish.
    void set_cleaning(const denoise::FilterSettings &settings, denoise::Pattern pattern);

    FrameHub();
    ~FrameHub();
    FrameHub(const FrameHub &) = delete;
    FrameHub &operator=(const FrameHub &) = delete;

    // The sensor's start-up record (EEPROM image and settings) once it is set
    // up; null before.
    void set_header(std::shared_ptr<const recording::Header> header);
    std::shared_ptr<const recording::Header> header() const;

    // The frame after `after`: seq after + 1 while the hub still holds it,
    // otherwise the newest. Waits up to `timeout` for one; null on time-out
    // or once the hub is closed. `after` 0 asks for the newest frame.
    std::shared_ptr<const ThermalFrame> wait_next(std::uint64_t after,
                                                  std::chrono::milliseconds timeout) const;
    // The same without waiting: null when nothing newer is there.
    std::shared_ptr<const ThermalFrame> next_after(std::uint64_t after) const;

    std::shared_ptr<const ThermalFrame> latest() const;
    std::uint64_t latest_seq() const;

    // Wakes every waiting client for good; later publishes are dropped.
    void close();
    bool closed() const;

  private:
    struct Intake;  // frames waiting for the cleaning thread
    void commit(std::shared_ptr<ThermalFrame> frame);
    std::shared_ptr<const ThermalFrame> pick(std::uint64_t after) const;  // mutex_ held
    void clean_frames();

    mutable std::mutex mutex_;
    mutable std::condition_variable published_;
    std::deque<std::shared_ptr<const ThermalFrame>> history_;  // oldest first
    std::uint64_t seq_ = 0;
    bool closed_ = false;
    std::shared_ptr<const recording::Header> header_;
    std::unique_ptr<Intake> intake_;  // set while cleaning is on
};

}  // namespace calvendra::service::core
