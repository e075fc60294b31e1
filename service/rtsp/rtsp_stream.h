// The RTSP server as one of the service's consumers: fed from the frame hub,
// let in by the HTTP server's access control, counted in /metrics.
#pragma once

#include <memory>
#include <string>

#include "core/frame_hub.h"
#include "core/metrics.h"
#include "http/server_options.h"
#include "rtsp/rtsp_server.h"
#include "sensor/session.h"

namespace calvendra::service::rtsp {

// The frame hub seen through the stream's narrow frame source.
class HubSource : public FrameSource {
  public:
    explicit HubSource(core::FrameHub &hub) : hub_(hub) {}
    bool next(std::uint64_t after, bool raw, std::chrono::milliseconds timeout,
              SourceFrame &frame) override;
    std::uint64_t latest_seq() const override { return hub_.latest_seq(); }

  private:
    core::FrameHub &hub_;
};

// Whether a query string ("a=1&token=...") carries `token`, compared in
// constant time.
bool query_has_token(const char *query, const std::string &token);

class RtspStream {
  public:
    RtspStream(const RtspSettings &settings, const http::ServerOptions &http,
               const sensor::SessionSettings &sensor, core::FrameHub &hub,
               core::MetricsRegistry &metrics, LogLine log);
    ~RtspStream();

    // Listens; false, with `error` set, when it cannot.
    bool listen(std::string &error);
    void start() {}
    void stop() { server_->stop(); }

    const std::string &address() const { return address_; }
    int port() const { return server_->port(); }
    // The stream's URL with this host's name in it ("HOST" for a wildcard).
    std::string url(const std::string &path) const;
    bool access_controlled() const { return access_controlled_; }

  private:
    HubSource source_;
    std::string address_;
    bool access_controlled_ = false;
    std::unique_ptr<RtspServer> server_;
    core::MetricsRegistry::Registration metrics_;
};

}  // namespace calvendra::service::rtsp
