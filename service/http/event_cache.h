// The page's event messages of recent frames, shared by every stream that
// sends the same frame in the same form (cleaned or raw): the first stream to
// ask encodes it, on the server's thread, never the sensor's; nobody asking
// means nothing is encoded.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/frame_hub.h"

namespace calvendra::service::http {

using EncodedEvent = std::shared_ptr<const std::string>;

class EventCache {
  public:
    // Enough for streams a little behind; the hub holds no more frames than this.
    static constexpr std::size_t kMaxEntries = 2 * core::FrameHub::kHistory;

    // The frame's message ("id: ...\ndata: {...}\n\n"), encoded on first ask.
    EncodedEvent get(const core::ThermalFrame &frame, bool raw);

    // Messages encoded so far: one per frame and form asked for, at most.
    std::uint64_t encodes() const { return encodes_; }

  private:
    struct Entry {
        std::uint64_t seq;
        bool raw;
        EncodedEvent message;
    };
    std::mutex mutex_;
    std::deque<Entry> entries_;  // oldest first
    std::atomic<std::uint64_t> encodes_{0};
};

}  // namespace calvendra::service::http
