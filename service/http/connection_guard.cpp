#include "http/connection_guard.h"

#include <sys/socket.h>

#include <algorithm>

namespace calvendra::service::http {

void HeaderDeadline::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) {
        return;
    }
    stopping_ = false;
    thread_ = std::thread([this] { watch(); });
}

void HeaderDeadline::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::uint64_t HeaderDeadline::cut_off() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cut_off_;
}

void HeaderDeadline::watch() {
    const auto tick = std::min(limit_ / 4, std::chrono::milliseconds(250));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, tick, [this] { return stopping_; });
        cut_slow_headers();
    }
}

// Called with mutex_ held.
void HeaderDeadline::cut_slow_headers() {
    const auto now = std::chrono::steady_clock::now();
    connections_.locked([&](ConnectionTable::Connections &connections) {
        for (auto &entry : connections) {
            TrackedConnection &c = entry.second;
            if (!c.in_request && !c.cut && now - c.idle_since >= limit_) {
                // Shutting the socket down ends the server's read at once; the
                // server then closes the connection itself. The peer check
                // makes sure the number still names this connection's socket.
                c.cut = true;
                if (c.same_socket()) {
                    ::shutdown(c.fd, SHUT_RDWR);
                    ++cut_off_;
                }
            }
        }
    });
}

}  // namespace calvendra::service::http
