/*
 * Keeps one record per open connection under one mutex: opened() adds it, request_began() and
 * request_ended() switch it between busy and idle, and closed() drops it. A request notification
 * for a connection without a record changes nothing.
 */
#include "http/connection_table.h"

#include <cstring>
#include <utility>

#include "http/http_auth.h"

namespace calvendra::service::http {

bool TrackedConnection::same_socket() const {
    sockaddr_storage now{};
    socklen_t now_size = sizeof now;
    // A peer_size of 0, left by opened() when the peer could not be read, makes this false for
    // good. Both buffers start zeroed, so bytes that getpeername leaves alone compare equal.
    return peer_size > 0 && ::getpeername(fd, reinterpret_cast<sockaddr *>(&now), &now_size) == 0 &&
           now_size == peer_size && std::memcmp(&now, &peer, peer_size) == 0;
}

void ConnectionTable::opened(const void *connection, int fd) {
    TrackedConnection tracked;
    tracked.fd = fd;
    tracked.idle_since = std::chrono::steady_clock::now();
    tracked.peer_size = sizeof tracked.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&tracked.peer), &tracked.peer_size) != 0) {
        tracked.peer_size = 0;
    }
    // After a failed getpeername the family is neither IPv4 nor IPv6, which address_key turns into
    // an empty key.
    tracked.key = address_key(reinterpret_cast<const sockaddr *>(&tracked.peer));
    // Locked only now, so the system call above holds up nobody.
    std::lock_guard<std::mutex> lock(mutex_);
    connections_[connection] = std::move(tracked);
}

void ConnectionTable::request_began(const void *connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(connection);
    if (it != connections_.end()) {
        it->second.in_request = true;
    }
}

void ConnectionTable::request_ended(const void *connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(connection);
    if (it != connections_.end()) {
        it->second.in_request = false;
        it->second.idle_since = std::chrono::steady_clock::now();
    }
}

void ConnectionTable::closed(const void *connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(connection);
}

std::size_t ConnectionTable::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

}  // namespace calvendra::service::http
