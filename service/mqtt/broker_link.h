// One connection to the broker over libmosquitto, driven step by step from
// the publisher's thread: connects in the background, retries with back-off
// while the broker is away, and says whether a message would go out now or
// only pile up. Each connection gets a fresh client, so nothing queued for a
// lost one is ever sent late.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "mqtt/mqtt_settings.h"

struct mosquitto;
struct mosquitto_message;

namespace calvendra::service::mqtt {

// A message from a subscription. Payloads beyond kMaxIncomingPayload are
// cut to nothing and marked, so a large one costs no more than a small one.
struct Incoming {
    std::string topic;
    std::string payload;
    bool retained = false;
    bool oversized = false;
};

class NameLookup;
struct PendingConnect;

struct LinkStats {
    std::uint64_t connections = 0;  // CONNACKs accepted
    std::uint64_t failures = 0;     // attempts refused, timed out or lost
    std::uint64_t published = 0;    // messages handed to the connection
    bool connected = false;
};

class BrokerLink {
  public:
    using Clock = std::chrono::steady_clock;
    using Log = std::function<void(const std::string &)>;

    static constexpr std::chrono::milliseconds kFirstRetry{500};
    static constexpr std::chrono::milliseconds kLongestRetry{30000};
    static constexpr std::chrono::milliseconds kConnectTimeout{10000};
    // QoS 1 messages sent and not yet acknowledged; beyond this the periodic
    // messages wait (and the newest replaces the waiting one).
    static constexpr int kMaxInFlight = 8;
    // Messages from subscriptions waiting for take_incoming(); beyond this
    // the newest are dropped (and counted).
    static constexpr std::size_t kMaxIncoming = 64;
    static constexpr std::size_t kMaxIncomingPayload = 1024;

    // `will_payload` on `will_topic` (retained) is the last will, and what
    // close() says itself.
    BrokerLink(const MqttSettings &settings, std::string client_id, std::string will_topic,
               std::string will_payload, Log log);
    ~BrokerLink();
    BrokerLink(const BrokerLink &) = delete;
    BrokerLink &operator=(const BrokerLink &) = delete;

    // Starts an attempt when one is due, runs the network for up to `timeout`
    // and notices a refusal or a lost connection. True when the connection
    // was accepted during this step: the caller then sends its retained messages.
    bool step(std::chrono::milliseconds timeout);
    // Topic filters subscribed to (QoS 1) after each accepted connection;
    // set before the first step().
    void set_subscriptions(std::vector<std::string> filters) {
        subscriptions_ = std::move(filters);
    }
    // What the subscriptions brought since the last call, oldest first.
    std::deque<Incoming> take_incoming();
    // Whether there is a client (connecting or connected) for step() to drive.
    bool attempting() const { return client_ != nullptr; }
    bool connected() const { return connected_; }
    // Whether a message with this QoS would be written now rather than queued.
    bool has_room(int qos) const;
    bool publish(const std::string &topic, const std::string &payload, int qos, bool retain);
    // Publishes the will's payload (retained) on the will topic, disconnects
    // cleanly and drops the client, within about `patience`.
    void close(std::chrono::milliseconds patience);

    LinkStats stats() const;

  private:
    void begin_attempt();
    void drop(const std::string &why);
    static void on_connect(mosquitto *, void *self, int rc);
    static void on_disconnect(mosquitto *, void *self, int rc);
    static void on_publish(mosquitto *, void *self, int mid);
    static void on_message(mosquitto *, void *self, const ::mosquitto_message *message);
    bool resolve_broker();
    bool connect_finished();
    void release_client();

    const MqttSettings settings_;
    const std::string client_id_;
    const std::string will_topic_;
    const std::string will_payload_;
    Log log_;
    mosquitto *client_ = nullptr;
    bool connected_ = false;
    int connack_ = -1;  // -1 while none has come for this client
    bool lost_ = false;
    std::vector<std::string> subscriptions_;
    std::deque<Incoming> incoming_;
    std::uint64_t incoming_dropped_ = 0;
    // The broker's name resolved off this thread, so a look-up that hangs
    // never holds up a stop; the numeric address it gave is what connects.
    std::shared_ptr<NameLookup> lookup_;
    // With TLS, libmosquitto connects to the name (the certificate is checked
    // against it) and so looks it up itself: that connect runs on a thread
    // of its own, which is left the client if it is still at it when the
    // attempt is given up.
    std::shared_ptr<PendingConnect> pending_;
    std::vector<std::string> addresses_;
    std::size_t next_address_ = 0;
    std::unordered_set<int> in_flight_;  // message ids of unacknowledged QoS 1 messages
    std::string last_failure_;
    Clock::time_point next_attempt_{};
    Clock::time_point attempt_deadline_{};
    std::chrono::milliseconds retry_delay_ = kFirstRetry;
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<std::uint64_t> published_{0};
    std::atomic<bool> connected_flag_{false};
};

}  // namespace calvendra::service::mqtt
