// The server's open connections, recorded once: what each one's socket,
// peer and address are, and whether it is working on a request or waiting
// for its next request headers (and since when). Admission and the header
// deadline both read it; the server reports to it alone.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace calvendra::service::http {

struct TrackedConnection {
    int fd = -1;
    sockaddr_storage peer{};  // to tell the socket from a reuse of its number
    socklen_t peer_size = 0;
    std::string key;  // address_key of the peer
    bool in_request = false;
    std::chrono::steady_clock::time_point idle_since;  // opened or last answered
    // Who shut the socket down, if anyone; the server then closes it itself.
    bool reclaimed = false;  // by admission, to make room
    bool cut = false;        // by the header deadline

    // Whether fd still names this connection's socket.
    bool same_socket() const;
};

class ConnectionTable {
  public:
    using Connections = std::map<const void *, TrackedConnection>;

    // From the server's connection notifications, by connection identity.
    void opened(const void *connection, int fd);  // reads the peer's address from fd
    void request_began(const void *connection);   // its headers are complete
    void request_ended(const void *connection);   // it waits for headers again
    // The server reports the close before it releases the descriptor; a
    // reader checks same_socket() as well before it acts on one.
    void closed(const void *connection);

    std::size_t open() const;  // connections open now

    // Runs `read(connections)` with the table locked and returns its result;
    // it may mark the connections it shuts down.
    template <typename Read>
    auto locked(Read &&read) {
        std::lock_guard<std::mutex> lock(mutex_);
        return read(connections_);
    }

  private:
    mutable std::mutex mutex_;
    Connections connections_;
};

}  // namespace calvendra::service::http
