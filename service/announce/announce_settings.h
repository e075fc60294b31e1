// The [announce] table: whether and as what the service is announced on the
// local network (DNS-SD over mDNS, through the Avahi daemon).
//
//   [announce]
//   enabled = true                      # the default
//   name = "Greenhouse thermal camera"  # default: "Calvendra on HOSTNAME"
//
// Only what listens beyond loopback is announced: a page on 127.0.0.1 is of
// no use to anyone else on the network.
#pragma once

#include <string>
#include <vector>

#include "announce/announcer.h"
#include "config/command_line.h"
#include "config/table.h"

namespace calvendra::service::announce {

struct AnnounceSettings {
    bool enabled = true;
    std::string name;  // after finish_announce: never empty
};

// DNS-SD instance names are at most 63 bytes of UTF-8.
constexpr std::size_t kMaxNameBytes = 63;

void read_announce_table(config::Table &table, AnnounceSettings &settings);
void finish_announce(const config::CommandLine &command_line, AnnounceSettings &settings);

// What one server listens on, for the announcement.
struct Listening {
    std::string address;
    int port = 0;
    std::string path;  // the TXT record path=
};

// The records to announce: the page as _http._tcp, the stream (when given) as
// _rtsp._tcp, each only when it listens beyond loopback; `skipped` names
// those left out and why.
std::vector<AnnouncedService> services_to_announce(const Listening &http, const Listening *rtsp,
                                                   std::vector<std::string> &skipped);

}  // namespace calvendra::service::announce
