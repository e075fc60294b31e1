// The RTSP server: the false-colour picture as H.264 for video recorders and
// players (GStreamer's RTSP server library on a main loop of its own).
//
// One shared pipeline per path, built when the first client asks and torn
// down when the last one leaves, so nothing is drawn or encoded while nobody
// watches. Its feeder thread takes frames from the FrameSource (never the
// sensor thread), draws each full frame and hands it to the encoder through a
// two-frame queue that drops the oldest: a slow encoder or client loses
// frames, the sensor never waits. A client joining a running stream gets a
// key frame at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct sockaddr;

#include "rtsp/frame_source.h"
#include "rtsp/rtsp_settings.h"

namespace calvendra::service::rtsp {

// Whether a request may watch: its Authorization header (null when absent),
// its URL's query (null when none) and the client's address (null when
// unknown), which failed guesses back off by. Null: everyone may.
using AccessCheck =
    std::function<bool(const char *authorization, const char *query, const sockaddr *peer)>;
using LogLine = std::function<void(const std::string &)>;

struct RtspStats {
    int clients = 0;                    // RTSP connections open
    int streams = 0;                    // pipelines running (one per watched path)
    std::uint64_t frames_drawn = 0;     // full frames drawn and handed to an encoder
    std::uint64_t frames_skipped = 0;   // full frames a feeder was too late for
    std::uint64_t clients_refused = 0;  // over the client limit
};

// The encoder element for a choice: v4l2h264enc when asked, or for `automatic`
// when GStreamer has it, else x264enc; empty, with `error` set, when the one
// asked for is missing.
std::string choose_encoder(EncoderChoice choice, std::string &error);

// The media pipeline, in gst-launch syntax: appsrc "source" to payloader "pay0".
std::string pipeline_description(const std::string &encoder, int bitrate_kbps, int key_interval);

struct RtspServerSetup {
    RtspSettings settings;
    std::string address;              // numeric, where to listen
    double frames_per_second = 32.0;  // full frames a second the sensor gives
    int max_clients = 8;              // RTSP connections at once
    int per_address_limit = 8;        // of them from one address
    // A connection that has set no stream up by then is closed.
    std::chrono::milliseconds setup_timeout{20000};
    AccessCheck access;  // null: no access control
    LogLine log;         // null: quiet
};

class RtspServer {
  public:
    RtspServer(RtspServerSetup setup, FrameSource &source);
    ~RtspServer();
    RtspServer(const RtspServer &) = delete;
    RtspServer &operator=(const RtspServer &) = delete;

    // Picks the encoder and listens; false, with `error` set, when either
    // fails. Clients are served from then on.
    bool start(std::string &error);
    // Closes every client and stops every pipeline; idempotent.
    void stop();

    int port() const;                    // the bound port, after start()
    const std::string &encoder() const;  // after start()
    RtspStats stats() const;

    struct Impl;  // GStreamer's callbacks reach it

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace calvendra::service::rtsp
