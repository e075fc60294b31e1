// Server-Sent Events messages other than frames (alarm changes), numbered,
// the last kKept of them kept, for every stream to send the ones it has not
// yet sent. Appending never waits for a reader.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace calvendra::service::http {

class EventLog {
  public:
    static constexpr std::size_t kKept = 64;

    void append(std::string message) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace_back(++seq_, std::move(message));
        if (entries_.size() > kKept) {
            entries_.pop_front();
        }
    }
    std::uint64_t latest_seq() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seq_;
    }
    // The messages after `after`, oldest first; `after` becomes the newest seq.
    std::vector<std::string> since(std::uint64_t &after) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto &[seq, message] : entries_) {
            if (seq > after) {
                out.push_back(message);
            }
        }
        after = seq_;
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::deque<std::pair<std::uint64_t, std::string>> entries_;
    std::uint64_t seq_ = 0;
};

}  // namespace calvendra::service::http
