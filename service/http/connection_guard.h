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
#include <map>
#include <mutex>
#include <thread>

#include <sys/socket.h>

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
    explicit HeaderDeadline(std::chrono::milliseconds limit) : limit_(limit) {}
    ~HeaderDeadline() { stop(); }
    HeaderDeadline(const HeaderDeadline &) = delete;
    HeaderDeadline &operator=(const HeaderDeadline &) = delete;

    void start();
    void stop();

    // From the server's connection notifications, by connection identity.
    void opened(const void *connection, int fd);  // reads the peer's address from fd
    void request_began(const void *connection);   // its headers are complete
    void request_ended(const void *connection);   // it waits for headers again
    void closed(const void *connection);

    std::uint64_t cut_off() const;  // connections closed for slow headers
    std::size_t open() const;       // connections open now

  private:
    struct Tracked {
        int fd;
        bool in_request;
        bool cut;
        std::chrono::steady_clock::time_point since;
        sockaddr_storage peer;  // to tell the connection's socket from a reuse of its number
        socklen_t peer_size;
    };
    void watch();

    const std::chrono::milliseconds limit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<const void *, Tracked> connections_;
    std::uint64_t cut_off_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace calvendra::service::http
