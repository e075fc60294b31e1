// HTTP front end: the embedded page, a status read-out and the live stream of
// frames (Server-Sent Events), over libmicrohttpd with one thread per
// connection so that a stalled client stalls only itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include "event_log.h"
#include "frame_hub.h"
#include "sensor_loop.h"
#include "server_options.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace calvendra::web {

struct ServerLimits {
    std::size_t max_target_bytes = 2048;    // longer request targets: 414
    std::size_t max_header_bytes = 8192;    // all header names and values: 431
    std::size_t max_header_count = 64;      // more header fields: 431
    std::size_t max_body_bytes = 1024;      // no resource takes a body: 413 above this
    unsigned idle_timeout_seconds = 10;     // a connection without progress is closed
    std::size_t connection_memory = 32768;  // request and write buffer per connection
    int spare_connections = 16;             // beyond the streams, for page and status loads
};

class WebServer {
  public:
    using StatsSource = std::function<SensorStats()>;

    WebServer(FrameHub &hub, StatsSource stats, ServerOptions options,
              ServerLimits limits = ServerLimits());
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Alarms: /status carries `alarms_json()` as its "alarms" list, and every
    // stream sends the messages `events` gains. Set before start().
    void set_alarms(std::function<std::string()> alarms_json, const EventLog *events) {
        alarms_json_ = std::move(alarms_json);
        events_ = events;
    }

    // Binds and starts serving. False, with `error` set, when it cannot.
    bool start(std::string &error);
    // Ends every stream and connection, then returns.
    void stop();

    int port() const { return port_; }
    int active_streams() const { return streams_; }

    // Server-Sent Events sent every so often on an idle stream, so that a
    // vanished client is noticed even when no frames arrive.
    static constexpr int kKeepAliveSeconds = 2;

  private:
    struct Stream;
    struct Access;
    // MHD_YES or MHD_NO.
    int handle(MHD_Connection *connection, const std::string &target, const std::string &method);
    int serve_stream(MHD_Connection *connection, bool head);
    int serve_status(MHD_Connection *connection);
    std::string status_json() const;

    FrameHub &hub_;
    StatsSource stats_;
    std::function<std::string()> alarms_json_;
    const EventLog *events_ = nullptr;
    ServerOptions options_;
    ServerLimits limits_;
    MHD_Daemon *daemon_ = nullptr;
    int port_ = 0;
    std::atomic<int> streams_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace calvendra::web
