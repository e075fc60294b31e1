// Network: whether this board's service is announced on the local network
// (DNS-SD over mDNS, as the Avahi daemon here sees it).
#ifndef CALVENDRA_TOOLS_DOCTOR_ANNOUNCE_CHECK_H
#define CALVENDRA_TOOLS_DOCTOR_ANNOUNCE_CHECK_H

#include <string>
#include <vector>

#include "doctor/categories.h"
#include "doctor/report.h"

namespace calvendra::doctor {

struct AnnounceFacts {
    std::string daemon_error;       // empty when the Avahi daemon answered
    std::vector<std::string> http;  // names of this host's _http._tcp services
    std::vector<std::string> rtsp;  // and of its _rtsp._tcp ones
};

// Browses both types through the daemon for up to `seconds`.
AnnounceFacts browse_announcements(double seconds);
Check announce_check(const AnnounceFacts &facts);

// The "network" category: the announcement check.
void network_category(DoctorContext &context, Section &section);

}  // namespace calvendra::doctor

#endif
