/*
 * Answers HTTP requests through libmicrohttpd with embedded assets, a JSON status and an
 * open-ended event stream. start() gives the daemon this object as context; each request reaches
 * handle(), which applies the size limits, decodes the path, picks the resource and queues a
 * response. A stream response then pulls its bytes from a Stream object, which waits on the frame
 * hub and looks at the event log. Connection threads share streams_, the count of live streams,
 * and stopping_, which stop() sets before it shuts the daemon down. The alarm members have no
 * lock, hence their setting before start().
 */
#include "web_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "request_path.h"
#include "web_assets.h"

namespace calvendra::web {
namespace {

constexpr const char kStreamPath[] = "/stream";
constexpr const char kStatusPath[] = "/status";
constexpr const char kAllowed[] = "GET, HEAD";

// Returns string literals, which live as long as the program; queue_error hands them over without
// a copy and depends on that.
const char *reason_text(unsigned status) {
    switch (status) {
        case MHD_HTTP_BAD_REQUEST:
            return "400 Bad Request\n";
        case MHD_HTTP_NOT_FOUND:
            return "404 Not Found\n";
        case MHD_HTTP_METHOD_NOT_ALLOWED:
            return "405 Method Not Allowed\n";
        case MHD_HTTP_CONTENT_TOO_LARGE:
            return "413 Payload Too Large\n";
        case MHD_HTTP_URI_TOO_LONG:
            return "414 URI Too Long\n";
        case MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE:
            return "431 Request Header Fields Too Large\n";
        case MHD_HTTP_SERVICE_UNAVAILABLE:
            return "503 Service Unavailable\n";
        default:
            return "error\n";
    }
}

void add_common_headers(MHD_Response *response, const char *content_type) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
}

int queue(MHD_Connection *connection, unsigned status, MHD_Response *response) {
    const int result = MHD_queue_response(connection, status, response);
    // The daemon holds its own reference to a queued response, so this drops only ours. If queuing
    // failed, ours was the last one and the content is freed here, through release() for a stream.
    MHD_destroy_response(response);
    return result;
}

int queue_error(MHD_Connection *connection, unsigned status) {
    const char *text = reason_text(status);
    MHD_Response *response = MHD_create_response_from_buffer(
        std::strlen(text), const_cast<char *>(text), MHD_RESPMEM_PERSISTENT);
    add_common_headers(response, "text/plain; charset=utf-8");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, kAllowed);
    }
    if (status == MHD_HTTP_SERVICE_UNAVAILABLE) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "5");
    }
    // An error ends the connection: whatever the client sends next is suspect.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    return queue(connection, status, response);
}

struct HeaderTally {
    std::size_t count = 0;
    std::size_t bytes = 0;
};

MHD_Result tally_header(void *cls, MHD_ValueKind, const char *key, const char *value) {
    auto &tally = *static_cast<HeaderTally *>(cls);
    ++tally.count;
    tally.bytes += std::strlen(key) + (value != nullptr ? std::strlen(value) : 0);
    return MHD_YES;
}

// Leaves the target as the client sent it; request_path decodes it strictly.
size_t keep_escaped(void *, MHD_Connection *, char *s) {
    // The return value is the length of the text after unescaping. Decoding here as well would
    // turn %2541 into %41 and the later decoding would make that an A.
    return std::strlen(s);
}

// True means a declared length over the limit; an unreadable one returns false with malformed set,
// so the caller must look at both. With a limit of 1024, 1024 passes, 1025 is too large and 12x is
// malformed.
bool body_too_large(MHD_Connection *connection, std::size_t limit, bool &malformed) {
    const char *length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    malformed = false;
    if (length == nullptr) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(length, &end, 10);
    // strtoull accepts a minus sign and wraps the value around, so a leading one is refused by
    // hand. A number too big for the type sets errno and counts as malformed, not as too large.
    if (end == length || *end != '\0' || errno != 0 || length[0] == '-') {
        malformed = true;
        return false;
    }
    return value > limit;
}

}  // namespace

// One live stream: the frame being sent and how far it has gone out.
struct WebServer::Stream {
    explicit Stream(WebServer *owner) : server(owner) {}

    WebServer *server;
    std::shared_ptr<const ThermalFrame> frame;  // keeps `message` alive
    std::string control = "retry: 1000\n\n";    // reconnect soon after a drop
    // Views the bytes of control, events or the current frame; their holder must not change until
    // sent reaches the end. Members initialise in declaration order, so control has to stand above
    // this.
    std::string_view message{control};
    std::size_t sent = 0;
    std::uint64_t last_seq = 0;
    // Starts at the newest event, so a new stream skips those logged before it opened. The
    // initialiser uses server, which must therefore be declared earlier.
    std::uint64_t last_event = server->events_ ? server->events_->latest_seq() : 0;
    std::string events;  // event messages waiting to go out

    // Event messages that arrived since the last look, ahead of the next frame.
    bool next_event() {
        if (server->events_ == nullptr || server->events_->latest_seq() == last_event) {
            return false;
        }
        events.clear();
        for (const std::string &m : server->events_->since(last_event)) {
            events += m;
        }
        message = events;
        sent = 0;
        return !events.empty();
    }

    // Picks what to send next: pending events, then a frame after last_seq, then a keep-alive if
    // neither comes. Eight waits of 250 ms make up the 2 seconds; waiting in short steps lets a
    // stop or a new event be noticed in between. False ends the stream.
    bool next_message() {
        const auto wait = std::chrono::milliseconds(250);
        for (int waited = 0; waited < kKeepAliveSeconds * 4; ++waited) {
            if (server->stopping_) {
                return false;
            }
            if (next_event()) {
                return true;
            }
            frame = server->hub_.wait_next(last_seq, wait);
            if (frame) {
                last_seq = frame->seq;
                message = frame->event;
                sent = 0;
                return true;
            }
            if (server->hub_.closed()) {
                return false;
            }
        }
        control = ": keep-alive\n\n";
        message = control;
        sent = 0;
        return true;
    }

    // The daemon calls this for more bytes, and it may block in next_message(), which holds up
    // this connection's thread only. With max at 16384, a message of 40000 bytes goes out as
    // 16384, 16384 and 7232; the call after that fetches a new message.
    static ssize_t read(void *cls, std::uint64_t, char *buffer, std::size_t max) {
        auto &stream = *static_cast<Stream *>(cls);
        if (stream.sent >= stream.message.size() && !stream.next_message()) {
            return MHD_CONTENT_READER_END_OF_STREAM;
        }
        const std::size_t n = std::min(max, stream.message.size() - stream.sent);
        std::memcpy(buffer, stream.message.data() + stream.sent, n);
        stream.sent += n;
        return static_cast<ssize_t>(n);
    }

    // Runs when the response is freed, and gives back the slot that serve_stream() took. The count
    // goes down before the delete because the server pointer lives in the stream.
    static void release(void *cls) {
        auto *stream = static_cast<Stream *>(cls);
        --stream->server->streams_;
        delete stream;
    }
};

struct WebServer::Access {
    static MHD_Result on_request(void *cls, MHD_Connection *connection, const char *url,
                                 const char *method, const char *, const char *, std::size_t *,
                                 void **) {
        // Every answer is decided on the first call, before any body is read.
        const int queued = static_cast<WebServer *>(cls)->handle(connection, url, method);
        return queued == MHD_YES ? MHD_YES : MHD_NO;
    }
};

WebServer::WebServer(FrameHub &hub, StatsSource stats, ServerOptions options, ServerLimits limits)
    : hub_(hub), stats_(std::move(stats)), options_(std::move(options)), limits_(limits) {}

WebServer::~WebServer() {
    stop();
}

bool WebServer::start(std::string &error) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr *address = nullptr;
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD |
                     MHD_USE_POLL | MHD_USE_ITC;
    if (inet_pton(AF_INET, options_.address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(options_.port));
        address = reinterpret_cast<const sockaddr *>(&v4);
    } else if (inet_pton(AF_INET6, options_.address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(options_.port));
        address = reinterpret_cast<const sockaddr *>(&v6);
        flags |= MHD_USE_IPv6;
    } else {
        error = "not a numeric address: " + options_.address;
        return false;
    }
    stopping_ = false;
    errno = 0;
    daemon_ = MHD_start_daemon(
        flags, static_cast<std::uint16_t>(options_.port), nullptr, nullptr, &Access::on_request,
        this, MHD_OPTION_SOCK_ADDR, address, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(options_.max_clients + limits_.spare_connections),
        MHD_OPTION_CONNECTION_TIMEOUT, limits_.idle_timeout_seconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits_.connection_memory, MHD_OPTION_UNESCAPE_CALLBACK,
        &keep_escaped, nullptr,
        // Strict parsing: Host required, no spaces in targets or header names.
        MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_END);
    if (daemon_ == nullptr) {
        error = "cannot listen on " + options_.address + " port " + std::to_string(options_.port) +
                (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    // With port 0 the system picks the port, so the daemon is asked which one it got.
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : options_.port;
    return true;
}

void WebServer::stop() {
    if (daemon_ == nullptr) {
        return;
    }
    // Set before the daemon stops, which waits for the connection threads: an idle stream would
    // otherwise go on sending keep-alives.
    stopping_ = true;
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

// The order of the checks decides which error wins. Size limits come before the path is decoded,
// and an unknown path gives 404 whatever the method: POST to /status gets 405, POST to /nothing
// 404.
int WebServer::handle(MHD_Connection *connection, const std::string &target,
                      const std::string &method) {
    if (target.size() > limits_.max_target_bytes) {
        return queue_error(connection, MHD_HTTP_URI_TOO_LONG);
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
    if (malformed_length || !path) {
        return queue_error(connection, MHD_HTTP_BAD_REQUEST);
    }
    const WebAsset *asset = find_web_asset(*path);
    const bool known = asset != nullptr || *path == kStreamPath || *path == kStatusPath;
    if (!known) {
        return queue_error(connection, MHD_HTTP_NOT_FOUND);
    }
    const bool head = method == MHD_HTTP_METHOD_HEAD;
    if (method != MHD_HTTP_METHOD_GET && !head) {
        return queue_error(connection, MHD_HTTP_METHOD_NOT_ALLOWED);
    }
    if (*path == kStreamPath) {
        return serve_stream(connection, head);
    }
    if (*path == kStatusPath) {
        return serve_status(connection);
    }
    MHD_Response *response = MHD_create_response_from_buffer(
        asset->size, const_cast<unsigned char *>(asset->data), MHD_RESPMEM_PERSISTENT);
    add_common_headers(response, asset->content_type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    return queue(connection, MHD_HTTP_OK, response);
}

int WebServer::serve_stream(MHD_Connection *connection, bool head) {
    MHD_Response *response = nullptr;
    // HEAD needs only the headers, so it takes no stream slot.
    if (head) {
        response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else {
        // fetch_add returns the count before this stream. With max_clients at 16, the sixteenth
        // sees 15 and passes; the seventeenth sees 16, takes its increment back and gets 503.
        // Testing and counting in one atomic step keeps two threads from both taking the last
        // slot.
        if (streams_.fetch_add(1) >= options_.max_clients) {
            --streams_;
            return queue_error(connection, MHD_HTTP_SERVICE_UNAVAILABLE);
        }
        auto *stream = new Stream(this);
        // The length is unknown, so data flows until read() reports the end. The response now owns
        // stream, and release() deletes it.
        response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &Stream::read,
                                                     stream, &Stream::release);
    }
    add_common_headers(response, "text/event-stream; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return queue(connection, MHD_HTTP_OK, response);
}

int WebServer::serve_status(MHD_Connection *connection) {
    const std::string json = status_json();
    // json is destroyed when this function returns, so the daemon needs its own copy to send from.
    MHD_Response *response = MHD_create_response_from_buffer(
        json.size(), const_cast<char *>(json.data()), MHD_RESPMEM_MUST_COPY);
    add_common_headers(response, "application/json");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return queue(connection, MHD_HTTP_OK, response);
}

// Formats the fixed fields up to the alarms key, then appends the list and the closing brace as
// strings, so the length of the list is not tied to the 320 bytes of text. Without a stats source
// the sensor fields are zero and false; without an alarm source the list is [].
std::string WebServer::status_json() const {
    const SensorStats s = stats_ ? stats_() : SensorStats();
    char text[320];
    std::snprintf(text, sizeof text,
                  "{\"seq\":%llu,\"sensorReady\":%s,\"sensorFrames\":%llu,"
                  "\"sensorFailures\":%llu,\"sensorStatus\":%d,\"sensorFps\":%.2f,"
                  "\"streams\":%d,\"maxStreams\":%d,\"alarms\":",
                  static_cast<unsigned long long>(hub_.latest_seq()), s.ready ? "true" : "false",
                  static_cast<unsigned long long>(s.frames),
                  static_cast<unsigned long long>(s.failures), s.last_status, s.frames_per_second,
                  streams_.load(), options_.max_clients);
    return text + (alarms_json_ ? alarms_json_() : std::string("[]")) + "}";
}

}  // namespace calvendra::web
