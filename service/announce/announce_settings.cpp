/*
 * Completes the announcement settings and picks the servers to announce. read_announce_table()
 * checks the values given, finish_announce() then fills in a default name, and
 * services_to_announce() turns listening addresses into DNS-SD records, leaving out loopback ones.
 */
#include "announce/announce_settings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>

namespace calvendra::service::announce {
namespace {

bool is_loopback(const std::string &address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string host_name() {
    // One byte is held back, so the zeroed buffer stays terminated even when the name is cut
    // short.
    std::array<char, 256> buffer{};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0') {
        return "this board";
    }
    std::string name = buffer.data();
    return name.substr(0, name.find('.'));
}

}  // namespace

void read_announce_table(config::Table &table, AnnounceSettings &settings) {
    table.flag("enabled", settings.enabled);
    table.text("name", settings.name);
    // An absent name is left empty for finish_announce(); an empty one written in the file is an
    // error.
    if (table.has("name") && (settings.name.empty() || settings.name.size() > kMaxNameBytes)) {
        table.fail("name", "must be 1 to 63 bytes (a DNS-SD instance name)");
    }
}

void finish_announce(const config::CommandLine &, AnnounceSettings &settings) {
    if (settings.name.empty()) {
        // The prefix takes 13 bytes, so 50 remain for the host name.
        settings.name = ("Calvendra on " + host_name()).substr(0, kMaxNameBytes);
    }
}

std::vector<AnnouncedService> services_to_announce(const Listening &http, const Listening *rtsp,
                                                   std::vector<std::string> &skipped) {
    std::vector<AnnouncedService> services;
    const auto add = [&](const char *type, const Listening &listening) {
        if (is_loopback(listening.address)) {
            skipped.push_back(std::string(type) + " (listening on loopback " + listening.address +
                              " only)");
            return;
        }
        services.push_back({type, listening.port, {"path=" + listening.path}});
    };
    add("_http._tcp", http);
    if (rtsp) {
        add("_rtsp._tcp", *rtsp);
    }
    return services;
}

}  // namespace calvendra::service::announce
