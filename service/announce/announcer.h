// The service found on the local network by name: DNS-SD over mDNS through
// the Avahi daemon (_http._tcp for the page, _rtsp._tcp for the stream).
//
// Never in the service's way: without a system bus it says so once and stays
// off; without a daemon it says so once and announces as soon as one starts;
// when the daemon restarts it announces again; a name taken by another
// machine becomes "NAME #2" and so on, as DNS-SD asks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace calvendra::service::announce {

struct AnnouncedService {
    std::string type;  // "_http._tcp"
    int port = 0;
    std::vector<std::string> txt;  // "key=value" records
};

using LogLine = std::function<void(const std::string &)>;

enum class AnnounceState {
    off,                 // not started, or no system bus
    waiting_for_daemon,  // no Avahi daemon (yet)
    registering,
    announced,
    failed,  // the daemon refused the records (see the log)
};

const char *to_string(AnnounceState state);

class Announcer {
  public:
    Announcer(std::string name, std::vector<AnnouncedService> services, LogLine log);
    ~Announcer();
    Announcer(const Announcer &) = delete;
    Announcer &operator=(const Announcer &) = delete;

    // Starts talking to the daemon on a thread of Avahi's; never fails.
    void start();
    void stop();

    AnnounceState state() const;
    // The name announced (after any renaming for a collision).
    std::string name() const;

    struct Impl;  // Avahi's callbacks reach it

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace calvendra::service::announce
