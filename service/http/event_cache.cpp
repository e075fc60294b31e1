#include "http/event_cache.h"

#include "http/frame_codec.h"

namespace calvendra::service::http {

EncodedEvent EventCache::get(const core::ThermalFrame &frame, bool raw) {
    // Encoding takes a few microseconds: under the lock, so that two streams
    // asking at once never encode the same message twice.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (it->seq == frame.seq && it->raw == raw) {
            return it->message;
        }
    }
    auto message = std::make_shared<const std::string>(encode_frame_event(frame, raw));
    ++encodes_;
    entries_.push_back(Entry{frame.seq, raw, message});
    if (entries_.size() > kMaxEntries) {
        entries_.pop_front();
    }
    return message;
}

}  // namespace calvendra::service::http
