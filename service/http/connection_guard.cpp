#include "http/connection_guard.h"

#include <sys/socket.h>

#include <cstring>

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

namespace {

bool same_peer(int fd, const sockaddr_storage &peer, socklen_t size) {
    sockaddr_storage now{};
    socklen_t now_size = sizeof now;
    return ::getpeername(fd, reinterpret_cast<sockaddr *>(&now), &now_size) == 0 &&
           now_size == size && std::memcmp(&now, &peer, size) == 0;
}

}  // namespace

void HeaderDeadline::opened(const void *connection, int fd) {
    Tracked tracked{
        fd, false, false, std::chrono::steady_clock::now(), {}, sizeof(sockaddr_storage)};
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&tracked.peer), &tracked.peer_size) != 0) {
        tracked.peer_size = 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[connection] = tracked;
}

void HeaderDeadline::request_began(const void *connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(connection);
    if (it != connections_.end()) {
        it->second.in_request = true;
    }
}

void HeaderDeadline::request_ended(const void *connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(connection);
    if (it != connections_.end()) {
        it->second.in_request = false;
        it->second.since = std::chrono::steady_clock::now();
    }
}

void HeaderDeadline::closed(const void *connection) {
    // The server reports the close before it releases the descriptor; the
    // watchdog checks the peer as well before it acts on one.
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(connection);
}

std::uint64_t HeaderDeadline::cut_off() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cut_off_;
}

std::size_t HeaderDeadline::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

void HeaderDeadline::watch() {
    const auto tick = std::min(limit_ / 4, std::chrono::milliseconds(250));
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, tick, [this] { return stopping_; });
        const auto now = std::chrono::steady_clock::now();
        for (auto &entry : connections_) {
            Tracked &c = entry.second;
            if (!c.in_request && !c.cut && now - c.since >= limit_) {
                // Shutting the socket down ends the server's read at once; the
                // server then closes the connection itself. The peer check
                // makes sure the number still names this connection's socket.
                c.cut = true;
                if (c.peer_size > 0 && same_peer(c.fd, c.peer, c.peer_size)) {
                    ::shutdown(c.fd, SHUT_RDWR);
                    ++cut_off_;
                }
            }
        }
    }
}

}  // namespace calvendra::service::http
