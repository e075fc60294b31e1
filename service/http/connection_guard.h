// What decides whether a connection or a stream may stay: who gets a
// connection is admission.h's; a connection that makes no progress for the
// idle time is closed by libmicrohttpd (which is how a client that stops
// reading is dropped); the header deadline and the stream slots are here.
//
// The request-header deadline. libmicrohttpd's connection time-out counts
// only silence, so a client that trickles a byte a second would hold a
// connection for ever; this closes any connection whose request headers are
// not complete within the deadline of its opening or of its previous answer
// (an idle keep-alive connection included).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "http/connection_table.h"

namespace calvendra::service::http {

// The live streams (/stream and /stream.mjpg together) served at once: a
// stream takes a slot before it starts and gives it back when it ends.
class StreamSlots {
  public:
    explicit StreamSlots(int limit) : limit_(limit) {}
    // False, taking nothing, when every slot is taken.
    bool take() {
        if (taken_.fetch_add(1) >= limit_) {
            --taken_;
            return false;
        }
        return true;
    }
    void give_back() { --taken_; }
    int taken() const { return taken_; }
    int limit() const { return limit_; }

  private:
    const int limit_;
    std::atomic<int> taken_{0};
};

class HeaderDeadline {
  public:
    // Watches the server's connections in `connections`.
    HeaderDeadline(std::chrono::milliseconds limit, ConnectionTable &connections)
        : limit_(limit), connections_(connections) {}
    ~HeaderDeadline() { stop(); }
    HeaderDeadline(const HeaderDeadline &) = delete;
    HeaderDeadline &operator=(const HeaderDeadline &) = delete;

    void start();
    void stop();

    std::uint64_t cut_off() const;  // connections closed for slow headers

  private:
    void watch();
    void cut_slow_headers();

    const std::chrono::milliseconds limit_;
    ConnectionTable &connections_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t cut_off_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace calvendra::service::http
