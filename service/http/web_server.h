// HTTP front end: the embedded page, a status read-out and the live stream of
// frames (Server-Sent Events), over libmicrohttpd's epoll event loop on a
// fixed number of threads (one by default). Nothing on the loop waits: a stream with nothing to
// send is suspended until the next frame, and a client that stops reading
// only stops its own socket from being written.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/frame_hub.h"
#include "core/metrics.h"
#include "core/sensor_loop.h"
#include "http/admission.h"
#include "http/connection_guard.h"
#include "http/connection_table.h"
#include "http/event_cache.h"
#include "http/event_log.h"
#include "http/http_auth.h"
#include "http/picture_cache.h"
#include "http/picture_request.h"
#include "http/server_options.h"
#include "http/stream_feed.h"

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_Response;

namespace calvendra::service::http {

struct ServerLimits {
    std::size_t max_target_bytes = 2048;    // longer request targets: 414
    std::size_t max_header_bytes = 8192;    // all header names and values: 431
    std::size_t max_header_count = 64;      // more header fields: 431
    std::size_t max_body_bytes = 1024;      // no resource takes a body: 413 above this
    unsigned idle_timeout_seconds = 10;     // a connection without progress is closed
    std::size_t connection_memory = 32768;  // request and write buffer per connection
    int spare_connections = 16;             // beyond the streams, for page and status loads
    // The server's event-loop threads, whatever the clients. One: admission
    // then decides each accept in turn (with a pool, two workers accepting at
    // once could both take the last place).
    int event_threads = 1;
};

// A runtime control's answer (control/runtime_controls.h, kept apart so
// that this room does not depend on that one).
struct ControlAnswer {
    bool ok = false;
    std::string error;
};
using ControlSetter =
    std::function<ControlAnswer(const std::string &name, const std::string &value)>;

class WebServer {
  public:
    using StatsSource = std::function<core::SensorStats()>;

    // `metrics`: the registry /metrics shows, which other components add
    // their families to; the server's own when null.
    WebServer(core::FrameHub &hub, StatsSource stats, ServerOptions options,
              ServerLimits limits = ServerLimits(), core::MetricsRegistry *metrics = nullptr);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Alarms: /status carries `alarms_json()` as its "alarms" list, and every
    // stream sends the messages `events` gains. Set before start().
    void set_alarms(std::function<std::string()> alarms_json, const EventLog *events) {
        alarms_json_ = std::move(alarms_json);
        events_ = events;
    }

    // The recorder: /status carries `recording_json()` as its "recording"
    // object. Set before start().
    void set_recording(std::function<std::string()> recording_json) {
        recording_json_ = std::move(recording_json);
    }

    // Runtime controls: POST /control?name=N&value=V (with the header
    // X-Calvendra-Control: 1, which a page of another site cannot send
    // without asking first) sets one through `set`; GET /control and the
    // "controls" object of /status show `json()`. Behind the same access
    // control as everything else. Set before start().
    void set_controls(ControlSetter set, std::function<std::string()> json) {
        control_set_ = std::move(set);
        controls_json_ = std::move(json);
    }

    // Binds and starts serving. False, with `error` set, when it cannot.
    bool start(std::string &error);
    // Ends every stream and connection, then returns.
    void stop();

    int port() const { return port_; }
    // Whether an IPv6 listening socket also takes IPv4 (IPV6_V6ONLY off).
    bool takes_ipv4_too() const;
    int active_streams() const { return streams_.taken(); }
    core::MetricsRegistry &metrics() { return *metrics_; }
    const PictureCache &pictures() const { return pictures_; }
    const EventCache &events() const { return events_cache_; }

    // Server-Sent Events sent every so often on an idle stream, so that a
    // vanished client is noticed even when no frames arrive.
    static constexpr int kKeepAliveSeconds = 2;
    // A stream's socket send buffer (the kernel doubles it): enough for a
    // second of MJPEG at full rate over a slow link, little for a client that
    // stops reading.
    static constexpr int kStreamSendBuffer = 128 * 1024;

  private:
    struct Stream;
    struct MjpegStream;
    struct Access;
    // MHD_YES or MHD_NO.
    int handle(MHD_Connection *connection, const std::string &target, const std::string &method);
    int serve_stream(MHD_Connection *connection, bool raw, bool head);
    static void limit_send_buffer(MHD_Connection *connection);
    // Every stream's way in: HEAD gets the headers alone; otherwise the
    // stream is admitted within the client limit (503 beyond it) and
    // `open_stream` makes its response, whose release calls end_stream().
    enum class StreamKind { events, mjpeg };
    int queue_stream(MHD_Connection *connection, StreamKind kind, const char *content_type,
                     bool head, const std::function<MHD_Response *()> &open_stream);
    void end_stream(StreamKind kind);
    int serve_status(MHD_Connection *connection);
    int serve_control(MHD_Connection *connection, bool post, bool head);
    std::string status_json() const;

    // The endpoints for other programs (http_endpoints.cpp).
    static bool is_program_endpoint(const std::string &path);
    bool authorised(MHD_Connection *connection, const std::string &path, int &queued);
    int serve_program_endpoint(MHD_Connection *connection, const std::string &path, bool head);
    int serve_picture(MHD_Connection *connection, PictureFormat format, bool head);
    int serve_mjpeg(MHD_Connection *connection, bool head);
    int serve_frame_text(MHD_Connection *connection, bool json, bool raw, bool head);
    // The raw option of the frame and event resources; nothing, with a 400
    // answer queued in `queued`, for anything else in the query.
    std::optional<bool> raw_option(MHD_Connection *connection, int &queued);
    int serve_health(MHD_Connection *connection, bool head);
    int serve_metrics(MHD_Connection *connection, bool head);
    core::MetricsRegistry::Registration register_server_metrics();

    core::FrameHub &hub_;
    StatsSource stats_;
    std::function<std::string()> alarms_json_;
    std::function<std::string()> recording_json_;
    ControlSetter control_set_;
    std::function<std::string()> controls_json_;
    const EventLog *events_ = nullptr;
    ServerOptions options_;
    ServerLimits limits_;
    MHD_Daemon *daemon_ = nullptr;
    int port_ = 0;
    StreamSlots streams_;
    std::atomic<int> mjpeg_streams_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> auth_refusals_{0};
    std::atomic<std::uint64_t> auth_throttled_{0};
    std::atomic<std::uint64_t> auth_busy_{0};
    core::MetricsRegistry own_metrics_;
    core::MetricsRegistry *metrics_;
    Authenticator auth_;
    ConnectionTable connections_;  // read by the header deadline and admission
    HeaderDeadline header_deadline_;
    Admission admission_;
    PictureCache pictures_;
    EventCache events_cache_;
    StreamFeed feed_;
    core::MetricsRegistry::Registration sensor_metrics_;
    core::MetricsRegistry::Registration server_metrics_;
};

// Milliseconds between the frame's reading and now (wall clock), at least 0.
std::int64_t frame_age_ms(const core::ThermalFrame &frame);

}  // namespace calvendra::service::http
