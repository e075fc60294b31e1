// What the RTSP streams need from the service's frame feed, and no more: the
// frame after a given one, waited for on the stream's own thread. The service
// adapts its frame hub to this; tests feed frames of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "grid/grid.h"

namespace calvendra::service::rtsp {

struct SourceFrame {
    std::uint64_t seq = 0;  // 1, 2, ... as published
    int subpage = 0;        // 1 completes a full frame
    std::array<float, grid::kPixels> temperatures{};
};

class FrameSource {
  public:
    virtual ~FrameSource() = default;
    // The frame after `after` (the newest when the source no longer holds
    // that one; `after` 0 asks for the newest), cleaned or the library's own
    // values. False on time-out or once the source is closed.
    virtual bool next(std::uint64_t after, bool raw, std::chrono::milliseconds timeout,
                      SourceFrame &frame) = 0;
    // The newest frame's seq (0 before the first).
    virtual std::uint64_t latest_seq() const = 0;
};

}  // namespace calvendra::service::rtsp
