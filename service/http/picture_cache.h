// Encoded pictures of recent frames, shared by every client that asks for the
// same frame in the same format and options: the first asker encodes (on the
// server's event-loop thread that serves it, never the sensor's), the others
// wait for its result.
// Bounded in entries and bytes; the oldest finished entries go first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/frame_hub.h"
#include "http/picture_request.h"

namespace calvendra::service::http {

using EncodedPicture = std::shared_ptr<const std::vector<std::uint8_t>>;

class PictureCache {
  public:
    static constexpr std::size_t kMaxEntries = 32;
    static constexpr std::size_t kMaxBytes = 16u << 20;

    // The frame drawn and encoded as asked (PNG, or JPEG for jpeg and mjpeg).
    // Null, with `error` set, when the encoder failed.
    EncodedPicture get(const core::ThermalFrame &frame, PictureFormat format,
                       const PictureRequest &request, std::string &error);

    // Encodings done so far, by format: what shows that clients share them.
    std::uint64_t png_encodes() const { return png_encodes_; }
    std::uint64_t jpeg_encodes() const { return jpeg_encodes_; }

  private:
    struct Entry {
        std::uint64_t seq = 0;
        std::string key;
        bool done = false;
        EncodedPicture bytes;
        std::string error;
    };
    static std::string key_of(PictureFormat format, const PictureRequest &request);
    void trim();  // with mutex_ held

    std::mutex mutex_;
    std::condition_variable finished_;
    std::deque<std::shared_ptr<Entry>> entries_;  // oldest first
    std::atomic<std::uint64_t> png_encodes_{0};
    std::atomic<std::uint64_t> jpeg_encodes_{0};
};

}  // namespace calvendra::service::http
