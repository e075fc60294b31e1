/*
 * Publishes the services through the Avahi client library and keeps them published while the
 * daemon or the names change. start() creates a poll loop and a client; from then on Avahi's
 * callbacks drive the work: client_changed() calls add_services() once the daemon runs, and
 * group_changed() reports the outcome, or renames on a collision and tries again. Once the loop
 * runs, the client and group belong to Avahi's thread, so stop() ends that thread before it frees
 * them. state() and name() can be read from other threads meanwhile.
 */
#include "announce/announcer.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <atomic>
#include <mutex>

namespace calvendra::service::announce {

const char *to_string(AnnounceState state) {
    switch (state) {
        case AnnounceState::off:
            return "off";
        case AnnounceState::waiting_for_daemon:
            return "waiting for the Avahi daemon";
        case AnnounceState::registering:
            return "registering";
        case AnnounceState::announced:
            return "announced";
        case AnnounceState::failed:
            return "failed";
    }
    return "unknown";
}

struct Announcer::Impl {
    std::string name;
    std::vector<AnnouncedService> services;
    LogLine log;

    // Non-null from start() to stop(), which is how both know whether there is anything to do.
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;  // used on Avahi's thread (or under its lock)
    AvahiEntryGroup *group = nullptr;
    // Atomic because Avahi's thread writes it while state() may read it elsewhere.
    std::atomic<AnnounceState> state{AnnounceState::off};
    bool said_waiting = false;
    // Guards name, which rename() changes on a collision while name() may be reading it.
    mutable std::mutex name_mutex;

    void say(const std::string &line) const {
        if (log) {
            log(line);
        }
    }
    std::string current_name() const {
        std::lock_guard<std::mutex> lock(name_mutex);
        return name;
    }
    bool connect();
    void client_changed(AvahiClient *changed, AvahiClientState client_state);
    void group_changed(AvahiEntryGroup *changed, AvahiEntryGroupState group_state);
    void add_services(AvahiClient *on);
    void rename();
};

namespace {

void on_client(AvahiClient *client, AvahiClientState state, void *data) {
    static_cast<Announcer::Impl *>(data)->client_changed(client, state);
}

void on_group(AvahiEntryGroup *group, AvahiEntryGroupState state, void *data) {
    static_cast<Announcer::Impl *>(data)->group_changed(group, state);
}

}  // namespace

bool Announcer::Impl::connect() {
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one instead of failing.
    client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, on_client, this,
                              &error);
    if (client == nullptr) {
        state = AnnounceState::off;
        say(std::string("mDNS announcement off: ") + avahi_strerror(error));
        return false;
    }
    return true;
}

// Avahi's alternative adds or raises a number: "Greenhouse" becomes "Greenhouse #2", then
// "Greenhouse #3". The new name stays in use for later registrations.
void Announcer::Impl::rename() {
    std::lock_guard<std::mutex> lock(name_mutex);
    char *alternative = avahi_alternative_service_name(name.c_str());
    name = alternative;
    avahi_free(alternative);
}

// Fills the group and commits it as a whole. The client comes as an argument because the first
// callback can run inside avahi_client_new(), before connect() has assigned client.
void Announcer::Impl::add_services(AvahiClient *on) {
    if (group == nullptr) {
        group = avahi_entry_group_new(on, on_group, this);
        if (group == nullptr) {
            state = AnnounceState::failed;
            say(std::string("mDNS: no entry group: ") + avahi_strerror(avahi_client_errno(on)));
            return;
        }
    }
    // A group that already holds records is left alone, so a repeated running state does not add
    // them twice; whoever wants a new registration resets the group first.
    if (!avahi_entry_group_is_empty(group)) {
        return;
    }
    const std::string announced = current_name();
    for (const AnnouncedService &service : services) {
        AvahiStringList *txt = nullptr;
        for (const std::string &record : service.txt) {
            txt = avahi_string_list_add(txt, record.c_str());
        }
        // Unspecified interface and protocol mean all of them; the null domain and host stand for
        // the daemon's defaults.
        const int result = avahi_entry_group_add_service_strlst(
            group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), announced.c_str(),
            service.type.c_str(), nullptr, nullptr, static_cast<std::uint16_t>(service.port), txt);
        avahi_string_list_free(txt);
        // The name is already taken on this machine. The reset drops services added earlier in the
        // loop, so that all are added again under the one new name.
        if (result == AVAHI_ERR_COLLISION) {
            rename();
            avahi_entry_group_reset(group);
            add_services(on);
            return;
        }
        // Returning before the commit leaves the whole group unpublished, including services added
        // without error.
        if (result < 0) {
            state = AnnounceState::failed;
            say("mDNS: cannot add " + service.type + ": " + avahi_strerror(result));
            return;
        }
    }
    // Set before the commit, so that it cannot overwrite the state that a failure or
    // group_changed() sets afterwards.
    state = AnnounceState::registering;
    if (const int result = avahi_entry_group_commit(group); result < 0) {
        state = AnnounceState::failed;
        say(std::string("mDNS: cannot announce: ") + avahi_strerror(result));
    }
}

void Announcer::Impl::group_changed(AvahiEntryGroup *changed, AvahiEntryGroupState group_state) {
    switch (group_state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            state = AnnounceState::announced;
            say("mDNS: announced as \"" + current_name() + "\"");
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another machine has the name: take the next one and try again.
            rename();
            avahi_entry_group_reset(changed);
            add_services(avahi_entry_group_get_client(changed));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            state = AnnounceState::failed;
            say(std::string("mDNS: the announcement failed: ") +
                avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(changed))));
            break;
        default:
            break;
    }
}

void Announcer::Impl::client_changed(AvahiClient *changed, AvahiClientState client_state) {
    switch (client_state) {
        case AVAHI_CLIENT_S_RUNNING:
            said_waiting = false;
            add_services(changed);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name changes: announce again once the daemon runs.
            if (group) {
                // The emptied group is filled again by add_services() when the running state
                // returns.
                avahi_entry_group_reset(group);
            }
            state = AnnounceState::registering;
            break;
        case AVAHI_CLIENT_CONNECTING:
            state = AnnounceState::waiting_for_daemon;
            // One line per wait: the flag is cleared once the daemon runs.
            if (!said_waiting) {
                said_waiting = true;
                say("mDNS: no Avahi daemon; announcing once one starts");
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(changed) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away (a restart): wait for the next one.
                group = nullptr;  // freed with its client
                avahi_client_free(changed);
                client = nullptr;
                // group had to be cleared before this: the new client may call client_changed()
                // before connect() returns, and add_services() must then create a group on that
                // client instead of using the freed one.
                connect();
                break;
            }
            state = AnnounceState::failed;
            say(std::string("mDNS: ") + avahi_strerror(avahi_client_errno(changed)));
            break;
    }
}

Announcer::Announcer(std::string name, std::vector<AnnouncedService> services, LogLine log)
    : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
    impl_->services = std::move(services);
    impl_->log = std::move(log);
}

Announcer::~Announcer() {
    stop();
}

void Announcer::start() {
    Impl &impl = *impl_;
    // A second start() while running, or one with no services, changes nothing.
    if (impl.poll != nullptr || impl.services.empty()) {
        return;
    }
    impl.poll = avahi_threaded_poll_new();
    if (impl.poll == nullptr) {
        impl.say("mDNS announcement off: no poll loop");
        return;
    }
    // The client's first callbacks run here, before the thread exists.
    if (!impl.connect()) {
        avahi_threaded_poll_free(impl.poll);
        impl.poll = nullptr;
        return;
    }
    avahi_threaded_poll_start(impl.poll);
}

void Announcer::stop() {
    Impl &impl = *impl_;
    if (impl.poll == nullptr) {
        return;
    }
    // The thread goes first so that no callback runs during the cleanup. This waits for the thread
    // to end, so stop() must not be called on it, for instance from the log function during a
    // callback.
    avahi_threaded_poll_stop(impl.poll);
    if (impl.client) {
        avahi_client_free(impl.client);  // withdraws the records
        impl.client = nullptr;
        impl.group = nullptr;
    }
    // Freed after the client, whose watches and timers live in this loop.
    avahi_threaded_poll_free(impl.poll);
    impl.poll = nullptr;
    impl.state = AnnounceState::off;
}

AnnounceState Announcer::state() const {
    return impl_->state;
}

std::string Announcer::name() const {
    return impl_->current_name();
}

}  // namespace calvendra::service::announce
