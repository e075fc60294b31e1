/*
 * Resolves a host name to numeric address strings without blocking the caller. start() returns a
 * shared object at once; a numeric host is finished on the spot, any other on a detached thread
 * that calls finish(). The mutex guards the result between that thread and the callers. Poll
 * done() first: until it is true, addresses() and error() are both empty.
 */
#include "mqtt/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <system_error>
#include <thread>

namespace calvendra::service::mqtt {
namespace {

bool is_numeric(const std::string &host) {
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 ||
           inet_pton(AF_INET6, host.c_str(), address) == 1;
}

std::vector<std::string> resolve(const std::string &host, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps the resolver from listing an address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::vector<std::string> addresses;
    if (rc != 0) {
        error = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return addresses;
    }
    for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        const void *where =
            a->ai_family == AF_INET
                ? static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr)
                : static_cast<const void *>(
                      &reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            inet_ntop(a->ai_family, where, text, sizeof text) != nullptr) {
            addresses.emplace_back(text);
        }
    }
    freeaddrinfo(found);
    // Keeps the rule that an empty list comes with an error.
    if (addresses.empty()) {
        error = "cannot resolve " + host + ": no address";
    }
    return addresses;
}

}  // namespace

std::shared_ptr<NameLookup> NameLookup::start(const std::string &host) {
    auto lookup = std::make_shared<NameLookup>();
    if (is_numeric(host)) {
        lookup->finish({host}, "");
        return lookup;
    }
    try {
        // The lambda copies the shared pointer and the host, so both outlive a caller that gives
        // up.
        std::thread([lookup, host] {
            std::string error;
            auto addresses = resolve(host, error);
            lookup->finish(std::move(addresses), std::move(error));
        }).detach();
    } catch (const std::system_error &e) {
        lookup->finish({}, std::string("cannot start a name look-up: ") + e.what());
    }
    return lookup;
}

// Sets result and flag under one lock, so whoever sees done() true reads the complete result.
void NameLookup::finish(std::vector<std::string> addresses, std::string error) {
    std::lock_guard<std::mutex> lock(mutex_);
    addresses_ = std::move(addresses);
    error_ = std::move(error);
    done_ = true;
}

bool NameLookup::done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

// Returns a copy, as a reference would be read after the lock is released.
std::vector<std::string> NameLookup::addresses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return addresses_;
}

std::string NameLookup::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

}  // namespace calvendra::service::mqtt
