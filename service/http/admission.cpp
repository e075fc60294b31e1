/*
 * Decides under the connection table's lock whether an address gets a connection: what each
 * address holds is counted anew on every call, then tested against the limits. An address holding
 * none may use the very last slot, and when none is left it may take the place of an idle
 * connection. One that holds some is refused once it reaches its own limit or would eat into the
 * reserve.
 */
#include "http/admission.h"

#include <map>
#include <string>

#include "http/http_auth.h"

namespace calvendra::service::http {
namespace {

// Connections held per address, those being reclaimed left out.
using Holdings = std::map<std::string, std::size_t>;

Holdings holdings(const ConnectionTable::Connections &connections) {
    Holdings held_by;
    for (const auto &entry : connections) {
        if (!entry.second.reclaimed) {
            ++held_by[entry.second.key];
        }
    }
    return held_by;
}

std::size_t holding(const Holdings &held_by) {
    std::size_t n = 0;
    for (const auto &entry : held_by) {
        n += entry.second;
    }
    return n;
}

// Closes the connection idle longest of the address holding most. Called
// with the table locked. The server notices the shut-down socket and closes
// it itself.
bool reclaim_idle(ConnectionTable::Connections &connections, const Holdings &held_by) {
    TrackedConnection *chosen = nullptr;
    std::size_t chosen_held = 0;
    for (auto &entry : connections) {
        TrackedConnection &c = entry.second;
        if (c.in_request || c.reclaimed) {
            continue;
        }
        const std::size_t held = held_by.at(c.key);
        if (!chosen || held > chosen_held ||
            (held == chosen_held && c.idle_since < chosen->idle_since)) {
            chosen = &c;
            chosen_held = held;
        }
    }
    if (!chosen || !chosen->same_socket()) {
        return false;
    }
    ::shutdown(chosen->fd, SHUT_RDWR);
    // From now on the entry is left out of the counts, which frees its slot for the newcomer while
    // it is still in the table, and it cannot be chosen twice.
    chosen->reclaimed = true;
    return true;
}

}  // namespace

bool Admission::admit(const sockaddr *address) {
    const std::string key = address_key(address);
    return connections_.locked([&](ConnectionTable::Connections &connections) {
        const Holdings held_by = holdings(connections);
        const auto found = held_by.find(key);
        const std::size_t held = found == held_by.end() ? 0 : found->second;
        const std::size_t total = holding(held_by);
        // With the default limits of 32, 8 and 8, an address holding 3 fits while the total is at
        // most 23, one holding none up to 31.
        const bool fits =
            held == 0 ? total < limits_.total
                      : held < limits_.per_address && total + limits_.reserve < limits_.total;
        if (fits) {
            return true;
        }
        // Full: a newcomer gets an idle slot.
        if (held == 0 && reclaim_idle(connections, held_by)) {
            ++reclaimed_;
            return true;
        }
        ++refused_;
        return false;
    });
}

Admission::Counts Admission::counts() const {
    Counts counts;
    counts.refused = refused_;
    counts.reclaimed = reclaimed_;
    return counts;
}

}  // namespace calvendra::service::http
