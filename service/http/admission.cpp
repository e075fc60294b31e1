#include "http/admission.h"

#include <cstring>

#include "http/http_auth.h"

namespace calvendra::service::http {
namespace {

bool same_peer(int fd, const sockaddr_storage &peer, socklen_t size) {
    sockaddr_storage now{};
    socklen_t now_size = sizeof now;
    return ::getpeername(fd, reinterpret_cast<sockaddr *>(&now), &now_size) == 0 &&
           now_size == size && std::memcmp(&now, &peer, size) == 0;
}

}  // namespace

std::size_t Admission::holding() const {
    std::size_t n = 0;
    for (const auto &entry : per_address_) {
        n += entry.second;
    }
    return n;
}

bool Admission::admit(const sockaddr *address) {
    const std::string key = address_key(address);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = per_address_.find(key);
    const std::size_t held = found == per_address_.end() ? 0 : found->second;
    const std::size_t total = holding();
    const bool fits = held == 0
                          ? total < limits_.total
                          : held < limits_.per_address && total + limits_.reserve < limits_.total;
    if (fits) {
        return true;
    }
    // Full: a newcomer gets an idle slot.
    if (held == 0 && reclaim_idle()) {
        return true;
    }
    ++counts_.refused;
    return false;
}

// Closes the connection idle longest of the address holding most. Called
// locked. The server notices the shut-down socket and closes it itself.
bool Admission::reclaim_idle() {
    Tracked *chosen = nullptr;
    std::size_t chosen_held = 0;
    for (auto &entry : connections_) {
        Tracked &c = entry.second;
        if (c.in_request || c.reclaiming) {
            continue;
        }
        const std::size_t held = per_address_[c.key];
        if (!chosen || held > chosen_held ||
            (held == chosen_held && c.idle_since < chosen->idle_since)) {
            chosen = &c;
            chosen_held = held;
        }
    }
    if (!chosen || !same_peer(chosen->fd, chosen->peer, chosen->peer_size)) {
        return false;
    }
    ::shutdown(chosen->fd, SHUT_RDWR);
    chosen->reclaiming = true;
    if (--per_address_[chosen->key] == 0) {
        per_address_.erase(chosen->key);
    }
    ++counts_.reclaimed;
    return true;
}

void Admission::opened(const void *connection, int fd) {
    Tracked tracked;
    tracked.fd = fd;
    tracked.idle_since = std::chrono::steady_clock::now();
    tracked.peer_size = sizeof tracked.peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&tracked.peer), &tracked.peer_size) != 0) {
        tracked.peer_size = 0;
    }
    tracked.key = address_key(reinterpret_cast<const sockaddr *>(&tracked.peer));
    std::lock_guard<std::mutex> lock(mutex_);
    ++per_address_[tracked.key];
    connections_[connection] = tracked;
}

void Admission::request_began(const void *connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(connection);
    if (it != connections_.end()) {
        it->second.in_request = true;
    }
}

void Admission::request_ended(const void *connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(connection);
    if (it != connections_.end()) {
        it->second.in_request = false;
        it->second.idle_since = std::chrono::steady_clock::now();
    }
}

void Admission::closed(const void *connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = connections_.find(connection);
    if (it == connections_.end()) {
        return;
    }
    if (!it->second.reclaiming) {
        const auto held = per_address_.find(it->second.key);
        if (held != per_address_.end() && --held->second == 0) {
            per_address_.erase(held);
        }
    }
    connections_.erase(it);
}

Admission::Counts Admission::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

}  // namespace calvendra::service::http
