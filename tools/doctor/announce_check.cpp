/*
 * Asks the Avahi daemon which web and stream services this host announces and turns the answer
 * into one check. browse_announcements() runs two browsers on a single poll loop, and on_service()
 * fills the name lists of AnnounceFacts through the Browse passed as user data. announce_check()
 * then judges those facts without touching the network; network_category() joins the two.
 */
#include "doctor/announce_check.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <chrono>

namespace calvendra::doctor {
namespace {

// State of one browser, handed to on_service() as its data pointer. names points into the caller's
// AnnounceFacts, so both must outlive the browser.
struct Browse {
    std::vector<std::string> *names;
    bool done = false;
};

void on_service(AvahiServiceBrowser *, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                const char *name, const char *, const char *, AvahiLookupResultFlags flags,
                void *data) {
    auto *browse = static_cast<Browse *>(data);
    // Avahi reports a service once per interface and protocol, so a name seen on two interfaces is
    // kept once. The LOCAL flag drops services of other hosts.
    if (event == AVAHI_BROWSER_NEW && (flags & AVAHI_LOOKUP_RESULT_LOCAL) && name &&
        std::find(browse->names->begin(), browse->names->end(), name) == browse->names->end()) {
        browse->names->push_back(name);
    }
    // Failure counts as done too, otherwise the loop would wait out the full time for a browser
    // with nothing more to say.
    if (event == AVAHI_BROWSER_ALL_FOR_NOW || event == AVAHI_BROWSER_FAILURE) {
        browse->done = true;
    }
}

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &name : names) {
        out += (out.empty() ? "\"" : ", \"") + name + "\"";
    }
    return out;
}

}  // namespace

AnnounceFacts browse_announcements(double seconds) {
    AnnounceFacts facts;
    AvahiSimplePoll *poll = avahi_simple_poll_new();
    int error = 0;
    AvahiClient *client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0),
                                           nullptr, nullptr, &error);
    if (client == nullptr) {
        facts.daemon_error = avahi_strerror(error);
        avahi_simple_poll_free(poll);
        return facts;
    }
    Browse http{&facts.http};
    Browse rtsp{&facts.rtsp};
    AvahiServiceBrowser *http_browser =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, "_http._tcp",
                                  nullptr, AvahiLookupFlags(0), on_service, &http);
    AvahiServiceBrowser *rtsp_browser =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, "_rtsp._tcp",
                                  nullptr, AvahiLookupFlags(0), on_service, &rtsp);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Ends early once both are done. A browser that could not be created never is, so the deadline
    // ends the loop then; each pass waits for events at most 100 ms.
    while (!(http.done && rtsp.done) && std::chrono::steady_clock::now() < end) {
        if (avahi_simple_poll_iterate(poll, 100) != 0) {
            break;
        }
    }
    // avahi_client_free() also frees the browsers that belong to the client, so they have to go
    // first; the poll object, which the client uses, goes last.
    if (http_browser) {
        avahi_service_browser_free(http_browser);
    }
    if (rtsp_browser) {
        avahi_service_browser_free(rtsp_browser);
    }
    avahi_client_free(client);
    avahi_simple_poll_free(poll);
    return facts;
}

Check announce_check(const AnnounceFacts &facts) {
    const char *id = "announcement";
    if (!facts.daemon_error.empty()) {
        return {id, Verdict::warn, "no Avahi daemon to ask (" + facts.daemon_error + ")",
                Fix("install and start avahi-daemon for calvendra-web to be found by name",
                    {"sudo apt install avahi-daemon", "sudo systemctl enable --now avahi-daemon"})};
    }
    if (facts.http.empty()) {
        return {id, Verdict::warn, "this board announces no web page (_http._tcp)",
                "run calvendra-web listening beyond loopback ([http] listen) with [announce] on"};
    }
    std::string detail = "visible: the page as " + joined(facts.http);
    if (!facts.rtsp.empty()) {
        detail += ", the stream as " + joined(facts.rtsp);
    }
    return {id, Verdict::pass, detail};
}

void network_category(DoctorContext &, Section &section) {
    section.checks.push_back(announce_check(browse_announcements(2.0)));
}

}  // namespace calvendra::doctor
