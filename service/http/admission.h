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

#include <atomic>
#include <cstdint>

#include "http/connection_table.h"

namespace calvendra::service::http {

struct AdmissionLimits {
    std::size_t total = 32;
    std::size_t per_address = 8;
    std::size_t reserve = 8;  // of total, for addresses holding no connection
};

class Admission {
  public:
    // Reads the server's connections from `connections`.
    Admission(AdmissionLimits limits, ConnectionTable &connections)
        : limits_(limits), connections_(connections) {}

    // Connections being closed to make room may stay open a moment longer:
    // the server's own limit must leave this many above `total`.
    static constexpr std::size_t kReclaimMargin = 8;

    // At accept time: whether a connection from `address` is taken.
    bool admit(const sockaddr *address);

    struct Counts {
        std::uint64_t refused = 0;    // connections not taken
        std::uint64_t reclaimed = 0;  // idle connections closed to make room
    };
    Counts counts() const;

  private:
    const AdmissionLimits limits_;
    ConnectionTable &connections_;
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> reclaimed_{0};
};

}  // namespace calvendra::service::http
