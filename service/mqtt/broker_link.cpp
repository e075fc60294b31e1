/*
 * Drives one MQTT client as a state machine: each step() resolves the broker's name, begins an
 * attempt, waits for it or runs the network loop, depending on how far the link has come. The
 * libmosquitto callbacks only record what happened, and step() acts on it after the loop returns.
 * Failures of an attempt or a connection go through drop(), which gets rid of the client and sets
 * the next, longer pause. The link has no lock of its own, so its calls belong on one thread,
 * except stats(), which reads atomics. A TLS connect runs on a separate thread and shares only a
 * PendingConnect with the link.
 */
#include "mqtt/broker_link.h"

#include "mqtt/name_lookup.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/close_on_exec.h"

namespace calvendra::service::mqtt {
namespace {

// The library's set-up is global, so several links, even on different threads, share one call.
void initialise_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// libmosquitto takes null as "not given", where an empty string would count as a value. The
// pointer is valid only as long as `text` is.
const char *or_null(const std::string &text) {
    return text.empty() ? nullptr : text.c_str();
}

// MOSQ_ERR_ERRNO means the cause is in errno. The default argument is read at each call, so call
// this right after the failure. An error from another thread needs its saved number, because errno
// is per thread.
std::string reason(int rc, int error_number = errno) {
    return rc == MOSQ_ERR_ERRNO ? std::strerror(error_number) : mosquitto_strerror(rc);
}

// %g leaves out needless zeros: 500 ms gives "0.5 s" and 30000 ms gives "30 s".
std::string seconds(std::chrono::milliseconds delay) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", delay.count() / 1000.0);
    return text;
}

}  // namespace

// Shared by the link and the detached connect thread, and kept alive by whichever lets go last.
// The mutex orders `done` against `abandoned`, so exactly one side destroys the client.
struct PendingConnect {
    std::mutex mutex;
    mosquitto *client = nullptr;
    bool done = false;
    bool abandoned = false;  // the link gave up on it: the thread destroys the client
    int rc = MOSQ_ERR_SUCCESS;
    int error_number = 0;
};

BrokerLink::BrokerLink(const MqttSettings &settings, std::string client_id, std::string will_topic,
                       std::string will_payload, Log log)
    : settings_(settings),
      client_id_(std::move(client_id)),
      will_topic_(std::move(will_topic)),
      will_payload_(std::move(will_payload)),
      log_(std::move(log)) {
    initialise_library();
}

// Says no goodbye to the broker; a clean end needs close() first, otherwise the broker publishes
// the will.
BrokerLink::~BrokerLink() {
    release_client();
}

// Destroys the client, or leaves it to a connect still under way.
void BrokerLink::release_client() {
    if (pending_) {
        std::lock_guard<std::mutex> lock(pending_->mutex);
        if (!pending_->done) {
            pending_->abandoned = true;
            client_ = nullptr;
        }
    }
    // Comes after the lock is released, as this may free the mutex. A running thread keeps the
    // state through its own pointer.
    pending_.reset();
    if (client_ != nullptr) {
        mosquitto_destroy(client_);
        client_ = nullptr;
    }
}

// Whether the connect on its own thread (TLS) has returned; drops the
// attempt when it failed.
bool BrokerLink::connect_finished() {
    // True also for a plain connection, which never has a pending connect.
    if (!pending_) {
        return true;
    }
    int rc = MOSQ_ERR_SUCCESS;
    int error_number = 0;
    {
        std::lock_guard<std::mutex> lock(pending_->mutex);
        if (!pending_->done) {
            return false;
        }
        rc = pending_->rc;
        error_number = pending_->error_number;
    }
    // Given up before drop() below, so that release_client() sees no pending connect and destroys
    // the client itself.
    pending_.reset();
    // The socket and wake-up pair it opened, without close-on-exec.
    core::mark_descriptors_close_on_exec();
    if (rc != MOSQ_ERR_SUCCESS) {
        drop("cannot connect: " + reason(rc, error_number));
        return false;
    }
    return true;
}

// Runs inside mosquitto_loop(), so it only notes the code; destroying the client here would pull
// it from under the loop. Zero is acceptance, a positive code a refusal.
void BrokerLink::on_connect(mosquitto *, void *self, int rc) {
    static_cast<BrokerLink *>(self)->connack_ = rc;
}

void BrokerLink::on_disconnect(mosquitto *, void *self, int) {
    static_cast<BrokerLink *>(self)->lost_ = true;
}

// QoS 0 ids were never put in the set, so erasing them does nothing.
void BrokerLink::on_publish(mosquitto *, void *self, int mid) {
    // Called for QoS 0 once written and for QoS 1 once acknowledged.
    static_cast<BrokerLink *>(self)->in_flight_.erase(mid);
}

void BrokerLink::on_message(mosquitto *, void *self, const ::mosquitto_message *message) {
    auto *link = static_cast<BrokerLink *>(self);
    if (link->incoming_.size() >= kMaxIncoming) {
        ++link->incoming_dropped_;
        return;
    }
    // Copied because libmosquitto frees the message once the callback returns. A payload of 1024
    // bytes is kept; one of 1025 arrives empty and marked oversized.
    Incoming in;
    in.topic = message->topic;
    in.retained = message->retain;
    if (static_cast<std::size_t>(message->payloadlen) > kMaxIncomingPayload) {
        in.oversized = true;
    } else if (message->payloadlen > 0) {
        in.payload.assign(static_cast<const char *>(message->payload),
                          static_cast<std::size_t>(message->payloadlen));
    }
    link->incoming_.push_back(std::move(in));
}

// Swapping hands over the whole queue and leaves an empty one, which makes room for kMaxIncoming
// new messages.
std::deque<Incoming> BrokerLink::take_incoming() {
    std::deque<Incoming> out;
    out.swap(incoming_);
    return out;
}

// Whether an address to connect to is at hand; starts or polls the look-up
// otherwise. False while the look-up runs or after it failed (then dropped).
bool BrokerLink::resolve_broker() {
    // Successive attempts work through the addresses of one look-up; a new one starts only when
    // all have been tried.
    if (next_address_ < addresses_.size()) {
        return true;
    }
    if (!lookup_) {
        lookup_ = NameLookup::start(settings_.host);
    }
    if (!lookup_->done()) {
        return false;
    }
    addresses_ = lookup_->addresses();
    next_address_ = 0;
    const std::string error = lookup_->error();
    lookup_.reset();
    // drop() sets the pause, and the attempt after it begins with a fresh look-up.
    if (addresses_.empty()) {
        drop(error);
        return false;
    }
    return true;
}

// Expects no current client. On failure client_ is null again, which is how step() finds out.
void BrokerLink::begin_attempt() {
    // `true` asks for a clean session, so the broker keeps nothing between connections; `this`
    // comes back as `self` in the callbacks.
    client_ = mosquitto_new(client_id_.c_str(), true, this);
    if (client_ == nullptr) {
        drop("cannot create an MQTT client: " + std::string(std::strerror(errno)));
        return;
    }
    // Cleared for each client, so that an answer or loss meant for the previous one is not taken
    // for this one's.
    connack_ = -1;
    lost_ = false;
    in_flight_.clear();
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_disconnect_callback_set(client_, on_disconnect);
    mosquitto_publish_callback_set(client_, on_publish);
    mosquitto_message_callback_set(client_, on_message);
    // Four times has_room()'s limit, 32 against 8, so messages sent without asking has_room() are
    // not held back at 8 by the library.
    mosquitto_max_inflight_messages_set(client_, kMaxInFlight * 4);
    // The will travels in the connection request, so it has to be set before connecting.
    mosquitto_will_set(client_, will_topic_.c_str(), static_cast<int>(will_payload_.size()),
                       will_payload_.data(), settings_.qos, true);
    if (!settings_.username.empty()) {
        mosquitto_username_pw_set(client_, settings_.username.c_str(), or_null(settings_.password));
    }
    if (!settings_.ca_file.empty()) {
        const int rc =
            mosquitto_tls_set(client_, settings_.ca_file.c_str(), nullptr,
                              or_null(settings_.cert_file), or_null(settings_.key_file), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            drop("cannot set up TLS with " + settings_.ca_file + ": " + reason(rc));
            return;
        }
    }
    // Covers the connect and the wait for the broker's answer together.
    attempt_deadline_ = Clock::now() + kConnectTimeout;
    // With TLS the certificate is checked against the name, which
    // libmosquitto takes from what it connects to: it gets the name, and its
    // look-up runs on the connect's own thread.
    if (!settings_.ca_file.empty()) {
        auto pending = std::make_shared<PendingConnect>();
        pending->client = client_;
        try {
            // The thread may outlive the link, so it takes copies of the settings and nothing that
            // points to the link.
            std::thread([pending, host = settings_.host, port = settings_.port,
                         keepalive = settings_.keepalive_s] {
                const int rc =
                    mosquitto_connect_async(pending->client, host.c_str(), port, keepalive);
                // Saved at once, before locking can change it.
                const int error_number = errno;
                std::lock_guard<std::mutex> lock(pending->mutex);
                pending->rc = rc;
                pending->error_number = error_number;
                pending->done = true;
                if (pending->abandoned) {
                    mosquitto_destroy(pending->client);
                }
            }).detach();
        } catch (const std::system_error &e) {
            // pending_ is not set yet, so drop() destroys the client here, as no thread has it.
            drop(std::string("cannot start a connection attempt: ") + e.what());
            return;
        }
        // From here the client belongs to the thread until `done` is set.
        pending_ = std::move(pending);
        return;
    }
    // Otherwise the numeric address the look-up gave, so libmosquitto does
    // none of its own on this thread.
    const std::string &address = addresses_[next_address_++];
    const int rc =
        mosquitto_connect_async(client_, address.c_str(), settings_.port, settings_.keepalive_s);
    // Its socket and wake-up pair are opened without close-on-exec.
    core::mark_descriptors_close_on_exec();
    if (rc != MOSQ_ERR_SUCCESS) {
        drop("cannot connect: " + reason(rc));
    }
}

// Leaves client_ null, so callers must return without using it again.
void BrokerLink::drop(const std::string &why) {
    release_client();
    connected_ = false;
    connected_flag_ = false;
    ++failures_;
    next_attempt_ = Clock::now() + retry_delay_;
    // Repeats of one failure are said once, so a broker away for a day
    // does not fill the log.
    if (why != last_failure_) {
        std::string said = why;
        if (!said.empty() && said.back() == '.') {
            said.pop_back();  // libmosquitto's texts end in a full stop
        }
        log_("mqtt: " + settings_.host + ":" + std::to_string(settings_.port) + ": " + said +
             "; trying again in " + seconds(retry_delay_) + " and then with growing pauses");
        last_failure_ = why;
    }
    // Doubled after use, so the pauses run 0.5, 1, 2, 4, 8, 16 and then 30 s until a connection is
    // accepted.
    retry_delay_ = std::min(retry_delay_ * 2, kLongestRetry);
}

bool BrokerLink::step(std::chrono::milliseconds timeout) {
    if (client_ == nullptr) {
        const bool tls = !settings_.ca_file.empty();
        // Returns at once during the pause or a look-up, without sleeping for `timeout`, so the
        // caller has to pace itself.
        if (Clock::now() < next_attempt_ || (!tls && !resolve_broker())) {
            return false;
        }
        begin_attempt();
        if (client_ == nullptr) {
            return false;
        }
    }
    if (!connect_finished()) {
        // False from connect_finished() means still running or just failed; in the second case
        // client_ is already null.
        if (client_ != nullptr && Clock::now() > attempt_deadline_) {
            drop("no answer to the connection request");
        } else {
            std::this_thread::sleep_for(timeout);  // the connect's thread is at it
        }
        return false;
    }
    if (client_ == nullptr) {
        return false;  // it failed
    }
    // The callbacks run in here, on this thread, so connack_ and lost_ are up to date for the
    // checks below.
    const int rc = mosquitto_loop(client_, static_cast<int>(timeout.count()), 1);
    // Checked before the loop's result, because a broker closes the connection after refusing it
    // and the plain loss would hide the reason.
    if (!connected_ && connack_ > 0) {
        drop(std::string("the broker refused the connection: ") +
             mosquitto_connack_string(connack_));
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS || lost_) {
        drop(connected_ ? "connection lost" : "cannot connect: " + reason(rc));
        return false;
    }
    if (!connected_ && connack_ == 0) {
        connected_ = true;
        connected_flag_ = true;
        ++connections_;
        retry_delay_ = kFirstRetry;
        // Lets the next failure be logged even if it reads like the last one.
        last_failure_.clear();
        next_address_ = addresses_.size();  // after a loss, the name is looked up again
        // A clean session starts without subscriptions, so they are repeated for each connection.
        for (const auto &filter : subscriptions_) {
            mosquitto_subscribe(client_, nullptr, filter.c_str(), 1);
        }
        log_("mqtt: connected to " + settings_.host + ":" + std::to_string(settings_.port));
        return true;
    }
    if (!connected_ && Clock::now() > attempt_deadline_) {
        drop("no answer to the connection request");
    }
    return false;
}

// Bytes still waiting mean the socket is not keeping up. With QoS 1, seven unacknowledged messages
// leave room and eight do not.
bool BrokerLink::has_room(int qos) const {
    return connected_ && !mosquitto_want_write(client_) &&
           (qos == 0 || static_cast<int>(in_flight_.size()) < kMaxInFlight);
}

bool BrokerLink::publish(const std::string &topic, const std::string &payload, int qos,
                         bool retain) {
    if (!connected_) {
        return false;
    }
    int mid = 0;
    const int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // Acknowledgements are handled in the network loop, so none can arrive before the id is stored
    // here.
    if (qos > 0) {
        in_flight_.insert(mid);
    }
    // Counts messages handed over, not those acknowledged.
    ++published_;
    return true;
}

void BrokerLink::close(std::chrono::milliseconds patience) {
    if (client_ == nullptr || pending_) {
        release_client();  // nothing said yet; a connect under way keeps its client
        connected_ = false;
        connected_flag_ = false;
        return;
    }
    if (connected_) {
        const auto deadline = Clock::now() + patience;
        // The will only fires on an unclean end, so a clean one says it itself.
        publish(will_topic_, will_payload_, 1, true);
        // Waits for all unacknowledged messages, not just the will's, and gives up on a loss, an
        // error or the deadline.
        while (!in_flight_.empty() && !lost_ && Clock::now() < deadline) {
            if (mosquitto_loop(client_, 10, 1) != MOSQ_ERR_SUCCESS) {
                break;
            }
        }
        mosquitto_disconnect(client_);
        // Gives the disconnect message up to five rounds of 10 ms to leave, beyond `patience`.
        for (int i = 0; i < 5 && mosquitto_want_write(client_); ++i) {
            mosquitto_loop(client_, 10, 1);
        }
    }
    mosquitto_destroy(client_);
    // Keeps the destructor from destroying the client a second time.
    client_ = nullptr;
    connected_ = false;
    connected_flag_ = false;
}

// Each value is read on its own, so the four may stem from slightly different moments.
// connected_flag_ mirrors connected_ for readers on other threads.
LinkStats BrokerLink::stats() const {
    LinkStats s;
    s.connections = connections_;
    s.failures = failures_;
    s.published = published_;
    s.connected = connected_flag_;
    return s;
}

}  // namespace calvendra::service::mqtt
