// Who gets a connection. libmicrohttpd's own limits (a total and one per
// address) let a handful of addresses take every slot; this decides at accept
// time instead:
// - one address holds at most `per_address` connections;
// - addresses that hold some already share all but `reserve` of the `total`
//   slots: the reserve is for addresses holding none, so a few machines cannot
//   lock out a new one;
// - when every slot is taken, an idle connection (waiting for its request
//   headers, as a keep-alive or a silent one does) of the address holding
//   most is closed to make room; connections working on a request (streams,
//   pictures) are never taken away.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace calvendra::service::http {

struct AdmissionLimits {
    std::size_t total = 32;
    std::size_t per_address = 8;
    std::size_t reserve = 8;  // of total, for addresses holding no connection
};

class Admission {
  public:
    explicit Admission(AdmissionLimits limits) : limits_(limits) {}

    // Connections being closed to make room may stay open a moment longer:
    // the server's own limit must leave this many above `total`.
    static constexpr std::size_t kReclaimMargin = 8;

    // At accept time: whether a connection from `address` is taken.
    bool admit(const sockaddr *address);

    // From the server's connection notifications, by connection identity.
    void opened(const void *connection, int fd);
    void request_began(const void *connection);
    void request_ended(const void *connection);
    void closed(const void *connection);

    struct Counts {
        std::uint64_t refused = 0;    // connections not taken
        std::uint64_t reclaimed = 0;  // idle connections closed to make room
    };
    Counts counts() const;

  private:
    struct Tracked {
        std::string key;
        int fd;
        bool in_request = false;
        bool reclaiming = false;
        std::chrono::steady_clock::time_point idle_since;
        sockaddr_storage peer{};  // to tell the socket from a reuse of its number
        socklen_t peer_size = 0;
    };
    std::size_t holding() const;  // connections not being reclaimed
    bool reclaim_idle();

    const AdmissionLimits limits_;
    mutable std::mutex mutex_;
    std::map<const void *, Tracked> connections_;
    std::map<std::string, std::size_t> per_address_;  // connections not being reclaimed
    Counts counts_;
};

}  // namespace calvendra::service::http
