/*
 * Serves embedded page files, a status report, controls, program endpoints and live event streams
 * through libmicrohttpd. start() launches the daemon, whose callbacks enter through Access with
 * the server as their closure; handle() then refuses the request or passes it to one serving
 * method. A live stream holds a slot in streams_ while Stream::read supplies its bytes, parks on
 * feed_ when it has nothing to send, and gives the slot back in Stream::release. stop() has to
 * raise stopping_ and wake parked streams before it stops the daemon.
 */
#include "http/web_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "core/service_metrics.h"
#include "http/http_response.h"
#include "http/request_checks.h"
#include "http/request_path.h"
#include "http/web_assets.h"

namespace calvendra::service::http {
namespace {

constexpr const char kStreamPath[] = "/stream";
constexpr const char kStatusPath[] = "/status";
constexpr const char kControlPath[] = "/control";
// Running totals over one request's headers, filled by tally_header and compared with the limits
// in handle().
struct HeaderTally {
    std::size_t count = 0;
    std::size_t bytes = 0;
};

MHD_Result tally_header(void *cls, MHD_ValueKind, const char *key, const char *value) {
    auto &tally = *static_cast<HeaderTally *>(cls);
    ++tally.count;
    // Only names and values count, not separators or line breaks: "Host: a" adds 4 + 1 = 5 bytes.
    // A header may come without a value, hence the null check. Returning MHD_YES keeps the
    // iteration going.
    tally.bytes += std::strlen(key) + (value != nullptr ? std::strlen(value) : 0);
    return MHD_YES;
}

// Leaves the target as the client sent it; request_path decodes it strictly.
size_t keep_escaped(void *, MHD_Connection *, char *s) {
    // The library takes the returned length as the length of the unescaped string, so an untouched
    // string reports its full length.
    return std::strlen(s);
}

// Judges the declared length only, before any body is read. With a limit of 1000, "1001" gives
// true, while "12x" sets malformed and gives false, so the caller must look at both results. A
// request without the header passes.
bool body_too_large(MHD_Connection *connection, std::size_t limit, bool &malformed) {
    const char *length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    malformed = false;
    if (length == nullptr) {
        return false;
    }
    // strtoull reports overflow only through errno, which therefore has to be cleared first. It
    // also accepts a minus sign and wraps the value around, so a leading '-' is rejected
    // separately.
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(length, &end, 10);
    if (end == length || *end != '\0' || errno != 0 || length[0] == '-') {
        malformed = true;
        return false;
    }
    return value > limit;
}

// The total covers clients plus spare connections, and a quarter of it, rounded down, becomes the
// reserve: 20 clients and 10 spare give a total of 30 and a reserve of 7.
AdmissionLimits admission_limits(const ServerOptions &options, const ServerLimits &limits) {
    AdmissionLimits admission;
    admission.total = static_cast<std::size_t>(options.max_clients + limits.spare_connections);
    admission.per_address = static_cast<std::size_t>(options.per_address_limit);
    admission.reserve = admission.total / 4;
    return admission;
}

}  // namespace

void WebServer::limit_send_buffer(MHD_Connection *connection) {
    // The kernel would grow a stream's send buffer to megabytes for a client
    // that stops reading, and the server would keep encoding for it until
    // that is full; a fixed buffer bounds both, and the idle time-out then
    // drops the client soon.
    const MHD_ConnectionInfo *info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) {
        const int bytes = kStreamSendBuffer;
        ::setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
}

// One live stream: the message being sent and how far it has gone out. Its
// reader runs on the server's event loop and never waits: with nothing to
// send it parks the connection until the feed wakes it.
struct WebServer::Stream {
    Stream(WebServer *owner, MHD_Connection *its_connection, bool raw_temperatures)
        : server(owner), connection(its_connection), raw(raw_temperatures) {}

    WebServer *server;
    MHD_Connection *connection;
    bool raw;                    // the library's temperatures rather than the cleaned picture
    // This and the two strings below own the bytes that `message` views. Each may be replaced only
    // once the message is fully sent, and `message` must be pointed at the new bytes afterwards.
    EncodedEvent frame_message;  // keeps `message` alive while it is a frame's
    std::string control = "retry: 1000\n\n";  // reconnect soon after a drop
    // Declared after `control` because members are initialised in declaration order and this view
    // needs the string to exist. The retry line is thus the first thing a client receives.
    std::string_view message{control};
    std::size_t sent = 0;
    std::uint64_t last_seq = 0;
    // Starting at the newest event means that a new stream does not begin by replaying earlier
    // ones.
    std::uint64_t last_event = server->events_ ? server->events_->latest_seq() : 0;
    std::string events;  // event messages waiting to go out
    std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::now();

    // Event messages that arrived since the last look, ahead of the next frame.
    bool next_event() {
        // Comparing sequence numbers first avoids fetching and joining messages when nothing has
        // changed.
        if (server->events_ == nullptr || server->events_->latest_seq() == last_event) {
            return false;
        }
        events.clear();
        // All waiting events are joined into one message, so they go out together before another
        // frame is chosen.
        for (const std::string &m : server->events_->since(last_event)) {
            events += m;
        }
        message = events;
        return !events.empty();
    }

    // The next message if there is one now: alarm events, the next frame, or
    // a keep-alive after kKeepAliveSeconds of nothing.
    bool next_message() {
        // The order sets the priority: events go before frames, and a keep-alive is considered
        // only when neither is waiting.
        if (next_event()) {
            return true;
        }
        const auto frame = server->hub_.next_after(last_seq);
        if (frame) {
            last_seq = frame->seq;
            // The encoded form comes from a cache shared by the server's streams, chosen by frame
            // and by the raw setting.
            frame_message = server->events_cache_.get(*frame, raw);
            message = *frame_message;
            return true;
        }
        if (std::chrono::steady_clock::now() - last_sent >=
            std::chrono::seconds(kKeepAliveSeconds)) {
            control = ": keep-alive\n\n";
            message = control;
            return true;
        }
        return false;
    }

    // The library calls this whenever it can take more bytes. A message longer than `max` goes out
    // in pieces: 40000 bytes with a max of 16384 take three calls of 16384, 16384 and 7232 bytes.
    // A new message is chosen only after the last piece.
    static ssize_t read(void *cls, std::uint64_t, char *buffer, std::size_t max) {
        auto &stream = *static_cast<Stream *>(cls);
        if (stream.sent >= stream.message.size()) {
            // The stop is checked between messages, so one already begun is still supplied in
            // full.
            if (stream.server->stopping_ || stream.server->hub_.closed()) {
                return MHD_CONTENT_READER_END_OF_STREAM;
            }
            if (!stream.next_message()) {
                // A successful park returns 0, meaning no data yet, and the library asks again
                // once the connection is resumed. If parking is refused, the stream ends, as
                // nothing would be left to wake it.
                return stream.server->feed_.park(stream.connection)
                           ? 0
                           : MHD_CONTENT_READER_END_OF_STREAM;
            }
            stream.sent = 0;
            stream.last_sent = std::chrono::steady_clock::now();
        }
        const std::size_t n = std::min(max, stream.message.size() - stream.sent);
        std::memcpy(buffer, stream.message.data() + stream.sent, n);
        stream.sent += n;
        return static_cast<ssize_t>(n);
    }

    // The library calls this when it destroys the response, however the stream ended. It is the
    // one place that frees the Stream and returns its slot.
    static void release(void *cls) {
        auto *stream = static_cast<Stream *>(cls);
        stream->server->end_stream(StreamKind::events);
        delete stream;
    }
};

// Static functions with the signatures the library expects. Each casts the closure back to the
// server, so the server must outlive the daemon.
struct WebServer::Access {
    static MHD_Result on_request(void *cls, MHD_Connection *connection, const char *url,
                                 const char *method, const char *, const char *, std::size_t *,
                                 void **) {
        auto *server = static_cast<WebServer *>(cls);
        // The headers are complete: the header deadline no longer applies.
        server->connections_.request_began(connection);
        // Every answer is decided on the first call, before any body is read.
        const int queued = server->handle(connection, url, method);
        // MHD_NO makes the library close the connection without an answer.
        return queued == MHD_YES ? MHD_YES : MHD_NO;
    }

    // Runs for a new connection before any request is read; MHD_NO turns it away.
    static MHD_Result admit(void *cls, const sockaddr *address, socklen_t) {
        return static_cast<WebServer *>(cls)->admission_.admit(address) ? MHD_YES : MHD_NO;
    }

    static void on_connection(void *cls, MHD_Connection *connection, void **,
                              MHD_ConnectionNotificationCode code) {
        auto &connections = static_cast<WebServer *>(cls)->connections_;
        // The socket is registered when the connection starts and removed on the closing
        // notification, so connections_ follows each connection rather than each request.
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo *info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            if (info != nullptr) {
                connections.opened(connection, info->connect_fd);
            }
        } else {
            connections.closed(connection);
        }
    }

    static void on_completed(void *cls, MHD_Connection *connection, void **,
                             MHD_RequestTerminationCode) {
        static_cast<WebServer *>(cls)->connections_.request_ended(connection);
    }
};

// Later initialisers read options_ and stats_, not the parameters, which have been moved from.
// Members are initialised in declaration order, so those two must be declared before the members
// built from them. Without a registry from the caller, own_metrics_ is used.
WebServer::WebServer(core::FrameHub &hub, StatsSource stats, ServerOptions options,
                     ServerLimits limits, core::MetricsRegistry *metrics)
    : hub_(hub),
      stats_(std::move(stats)),
      options_(std::move(options)),
      limits_(limits),
      streams_(options_.max_clients),
      metrics_(metrics != nullptr ? metrics : &own_metrics_),
      auth_(options_.auth),
      header_deadline_(std::chrono::seconds(options_.header_timeout_seconds), connections_),
      admission_(admission_limits(options_, limits_), connections_),
      feed_(hub_),
      sensor_metrics_(core::register_sensor_metrics(*metrics_, stats_, hub_)),
      server_metrics_(register_server_metrics()) {}

WebServer::~WebServer() {
    stop();
}

bool WebServer::start(std::string &error) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr *address = nullptr;
    // A fixed number of event-loop threads, whatever the number of clients;
    // streams are suspended between frames rather than holding a thread.
    unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME;
    // IPv4 is tried first, then IPv6. Host names are not resolved, so "localhost" is refused with
    // an error.
    if (inet_pton(AF_INET, options_.address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(options_.port));
        address = reinterpret_cast<const sockaddr *>(&v4);
    } else if (inet_pton(AF_INET6, options_.address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(options_.port));
        address = reinterpret_cast<const sockaddr *>(&v6);
        // "::" takes IPv4 too where the system lets it, as people expect.
        flags |= MHD_USE_DUAL_STACK;
    } else {
        error = "not a numeric address: " + options_.address;
        return false;
    }
    // Both helpers start before the daemon, whose threads may call back before MHD_start_daemon
    // returns. The failure path below stops them again.
    stopping_ = false;
    header_deadline_.start();
    feed_.start();
    // Cleared so that the error text cannot quote a failure left over from an earlier call.
    errno = 0;
    daemon_ = MHD_start_daemon(
        flags, static_cast<std::uint16_t>(options_.port), &Access::admit, this, &Access::on_request,
        this, MHD_OPTION_SOCK_ADDR, address, MHD_OPTION_CONNECTION_LIMIT,
        // Admission keeps to the total; this leaves room for connections
        // it is closing to make room.
        static_cast<unsigned>(options_.max_clients + limits_.spare_connections +
                              Admission::kReclaimMargin),
        // One address cannot take every connection, however it behaves.
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(options_.per_address_limit),
        MHD_OPTION_NOTIFY_CONNECTION, &Access::on_connection, this, MHD_OPTION_NOTIFY_COMPLETED,
        &Access::on_completed, this, MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_timeout_seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connection_memory, MHD_OPTION_UNESCAPE_CALLBACK,
        &keep_escaped, nullptr,
        // Strict parsing: Host required, no spaces in targets or header names.
        MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_THREAD_POOL_SIZE,
        static_cast<unsigned>(limits_.event_threads), MHD_OPTION_END);
    if (daemon_ == nullptr) {
        feed_.stop();
        header_deadline_.stop();
        error = "cannot listen on " + options_.address + " port " + std::to_string(options_.port) +
                (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    // With a configured port of 0 the system picks one, so the real port is asked from the daemon.
    port_ = info != nullptr ? info->port : options_.port;
    return true;
}

bool WebServer::takes_ipv4_too() const {
    const MHD_DaemonInfo *info =
        daemon_ ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_LISTEN_FD) : nullptr;
    // Starting at 1 makes the answer false unless the socket itself reports otherwise. An IPv4
    // listener fails the IPv6 query and gives false too.
    int v6_only = 1;
    socklen_t size = sizeof v6_only;
    return info != nullptr &&
           getsockopt(info->listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, &size) == 0 &&
           v6_only == 0;
}

// Does nothing when the server is not running, so the destructor can call it after an explicit
// stop.
void WebServer::stop() {
    if (daemon_ == nullptr) {
        return;
    }
    // Set before the streams are woken; a reader woken earlier could miss the stop and try to park
    // again.
    stopping_ = true;
    // Every stream wakes, sees the stop and ends; no connection may stay
    // suspended when the daemon stops.
    feed_.stop();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    header_deadline_.stop();
}

// Cheap limits on size and framing come first, then the path, the method and the credentials, and
// only then is content produced. The first failed check decides the answer, so an unknown path
// gets 404 without credentials, and a wrong method on a known path gets 405.
int WebServer::handle(MHD_Connection *connection, const std::string &target,
                      const std::string &method) {
    // One limit for the path and its query together.
    if (request_target_bytes(connection, target) > limits_.max_target_bytes) {
        return queue_error(connection, MHD_HTTP_URI_TOO_LONG);
    }
    if (const unsigned framing = body_framing_error(connection)) {
        return queue_error(connection, framing);
    }
    HeaderTally tally;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &tally_header, &tally);
    if (tally.count > limits_.max_header_count || tally.bytes > limits_.max_header_bytes) {
        return queue_error(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE);
    }
    bool malformed_length = false;
    if (body_too_large(connection, limits_.max_body_bytes, malformed_length)) {
        return queue_error(connection, MHD_HTTP_CONTENT_TOO_LARGE);
    }
    const std::optional<std::string> path = decode_request_path(target);
    // A malformed length passed the size check above as false, so it is caught here and answered
    // with 400 like an undecodable path.
    if (malformed_length || !path) {
        return queue_error(connection, MHD_HTTP_BAD_REQUEST);
    }
    const WebAsset *asset = find_web_asset(*path);
    // The control path counts only when a controls source is set. POST is accepted there alone.
    const bool control = *path == kControlPath && controls_json_;
    const bool known = asset != nullptr || *path == kStreamPath || *path == kStatusPath ||
                       control || is_program_endpoint(*path);
    if (!known) {
        return queue_error(connection, MHD_HTTP_NOT_FOUND);
    }
    const bool head = method == MHD_HTTP_METHOD_HEAD;
    const bool post = control && method == MHD_HTTP_METHOD_POST;
    if (method != MHD_HTTP_METHOD_GET && !head && !post) {
        return queue_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED);
    }
    // When authorisation fails, `refused` carries the result to hand back to the library.
    // raw_option below uses the same pattern.
    int refused = MHD_NO;
    if (!authorised(connection, *path, refused)) {
        return refused;
    }
    if (control) {
        return serve_control(connection, post, head);
    }
    if (is_program_endpoint(*path)) {
        return serve_program_endpoint(connection, *path, head);
    }
    if (*path == kStreamPath) {
        int refused_option = MHD_NO;
        const auto raw = raw_option(connection, refused_option);
        return raw ? serve_stream(connection, *raw, head) : refused_option;
    }
    if (*path == kStatusPath) {
        return serve_status(connection);
    }
    // The other known paths have returned by now, so asset cannot be null here. The data is
    // compiled in and outlives the response, so the library may use it without copying.
    MHD_Response *response = MHD_create_response_from_buffer(
        asset->size, const_cast<unsigned char *>(asset->data), MHD_RESPMEM_PERSISTENT);
    add_common_headers(response, asset->content_type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    return queue(connection, MHD_HTTP_OK, response);
}

int WebServer::serve_stream(MHD_Connection *connection, bool raw, bool head) {
    // The Stream is created inside the callback, so a HEAD request or a full server never
    // allocates one.
    return queue_stream(connection, StreamKind::events, "text/event-stream; charset=utf-8", head,
                        [this, connection, raw] {
                            return MHD_create_response_from_callback(
                                MHD_SIZE_UNKNOWN, 16 * 1024, &Stream::read,
                                new Stream(this, connection, raw), &Stream::release);
                        });
}

int WebServer::queue_stream(MHD_Connection *connection, StreamKind kind, const char *content_type,
                            bool head, const std::function<MHD_Response *()> &open_stream) {
    MHD_Response *response = nullptr;
    // HEAD gets the same headers with an empty body and takes no slot.
    if (head) {
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else {
        // The slot taken here is returned by end_stream when the response is released. Both calls
        // must be given the same kind, or the mjpeg count drifts.
        if (!streams_.take()) {
            return queue_error(connection, MHD_HTTP_SERVICE_UNAVAILABLE);
        }
        limit_send_buffer(connection);
        if (kind == StreamKind::mjpeg) {
            ++mjpeg_streams_;
        }
        response = open_stream();
    }
    add_common_headers(response, content_type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return queue(connection, MHD_HTTP_OK, response);
}

void WebServer::end_stream(StreamKind kind) {
    if (kind == StreamKind::mjpeg) {
        --mjpeg_streams_;
    }
    streams_.give_back();
}

int WebServer::serve_status(MHD_Connection *connection) {
    const std::string json = status_json();
    // The JSON is a local string that dies on return, so the library has to copy it.
    MHD_Response *response = MHD_create_response_from_buffer(
        json.size(), const_cast<char *>(json.data()), MHD_RESPMEM_MUST_COPY);
    add_common_headers(response, "application/json");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return queue(connection, MHD_HTTP_OK, response);
}

std::string WebServer::status_json() const {
    // Without a stats source, default values are reported, and before the first frame the age is
    // the JSON word null.
    const core::SensorStats s = stats_ ? stats_() : core::SensorStats();
    const core::SensorHealth health = core::sensor_health(s);
    const auto frame = hub_.latest();
    const std::string age = frame ? std::to_string(frame_age_ms(*frame)) : "null";
    char text[400];
    std::snprintf(text, sizeof text,
                  "{\"seq\":%llu,\"sensorReady\":%s,\"sensorFrames\":%llu,"
                  "\"sensorFailures\":%llu,\"sensorStatus\":\"%s\",\"sensorLastResult\":%d,"
                  "\"frameAgeMs\":%s,\"sensorFps\":%.2f,"
                  "\"streams\":%d,\"maxStreams\":%d,\"alarms\":",
                  static_cast<unsigned long long>(hub_.latest_seq()), s.ready ? "true" : "false",
                  static_cast<unsigned long long>(s.frames),
                  static_cast<unsigned long long>(s.failures), health.status, s.last_status,
                  age.c_str(), s.frames_per_second, streams_.taken(), options_.max_clients);
    // The text ends in an open "alarms" key, which must be followed by a value: the source's JSON
    // or an empty array. The longer parts are joined outside the fixed buffer, so its 400 bytes do
    // not bound them. Recording and controls keys appear only when their sources are set.
    return text + (alarms_json_ ? alarms_json_() : std::string("[]")) +
           (recording_json_ ? ",\"recording\":" + recording_json_() : std::string()) +
           (controls_json_ ? ",\"controls\":" + controls_json_() : std::string()) + "}";
}

}  // namespace calvendra::service::http
