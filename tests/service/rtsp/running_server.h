// An RTSP server of the room's own, fed by the pattern source, for the tests
// that read it with a bare client or with the real tools.
#pragma once

#include <string>
#include <utility>

#include "pattern_source.h"
#include "rtsp/rtsp_server.h"

namespace calvendra::service::rtsp::testing {

// [rtsp] on, on a free port, with x264 whatever the machine has.
inline RtspSettings enabled(int scale, int quarter_turns = 1) {
    RtspSettings s;
    s.enabled = true;
    s.port = 0;
    s.scale = scale;
    s.quarter_turns = quarter_turns;
    s.encoder = EncoderChoice::x264;
    return s;
}

inline RtspServerSetup setup_of(const RtspSettings &settings, double subpages_per_second,
                                AccessCheck access) {
    RtspServerSetup setup;
    setup.settings = settings;
    setup.address = "127.0.0.1";
    setup.frames_per_second = subpages_per_second / 2;
    setup.access = std::move(access);
    return setup;
}

// Lets in the user "viewer" with the password "secret" (Basic), or the token
// 0123456789abcdef in the query, as the tests' players send them.
inline AccessCheck viewer_or_token() {
    return [](const char *authorization, const char *query, const sockaddr *) {
        return (authorization && std::string(authorization) == "Basic dmlld2VyOnNlY3JldA==") ||
               (query && std::string(query) == "token=0123456789abcdef");
    };
}

struct Running {
    PatternSource source;
    RtspServer server;
    Running(const RtspSettings &settings, double subpages_per_second, AccessCheck access = nullptr)
        : Running(setup_of(settings, subpages_per_second, std::move(access)), subpages_per_second) {
    }
    Running(RtspServerSetup setup, double subpages_per_second)
        : source(subpages_per_second), server(std::move(setup), source) {}
    std::string url(const std::string &credentials = "", const std::string &query = "") {
        return "rtsp://" + credentials + "127.0.0.1:" + std::to_string(server.port()) + "/thermal" +
               query;
    }
};

}  // namespace calvendra::service::rtsp::testing
