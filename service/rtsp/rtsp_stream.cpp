/*
 * Puts an RTSP server on the frame hub, with client limits, credentials and, by default, the
 * address taken from the HTTP server's options. The constructor gathers all of this into one
 * setup, access check included, and creates the server from it; listen() then starts it. Frames
 * are pulled through HubSource by sequence number rather than pushed. Metrics are read from the
 * server on demand by a registered callback, which has to go before the server does.
 */
#include "rtsp/rtsp_stream.h"

#include <cstring>

#include "http/http_auth.h"

namespace calvendra::service::rtsp {

// Asks the hub for a frame after the given sequence number; on false, frame keeps its old content.
bool HubSource::next(std::uint64_t after, bool raw, std::chrono::milliseconds timeout,
                     SourceFrame &frame) {
    const auto next = hub_.wait_next(after, timeout);
    if (!next) {
        return false;
    }
    frame.seq = next->seq;
    frame.subpage = next->subpage;
    frame.temperatures = core::temperatures_of(*next, raw);
    return true;
}

bool query_has_token(const char *query, const std::string &token) {
    if (query == nullptr || token.empty()) {
        return false;
    }
    const std::string text = query;
    // Each token= part is compared even after a match, so the time taken does not tell which one
    // matched; that is why the comparison stands left of the ||. Parts are compared as written,
    // without percent-decoding.
    bool found = false;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        // With no further '&' the part runs to the end of the text, and begin then passes size()
        // and ends the loop. "a=1&token=x" splits into characters 0 to 2 and 4 to 10.
        const std::size_t end = std::min(text.find('&', begin), text.size());
        const std::string part = text.substr(begin, end - begin);
        if (part.rfind("token=", 0) == 0) {
            found = http::constant_time_equal(part.substr(6), token) || found;
        }
        begin = end + 1;
    }
    return found;
}

namespace {

AccessCheck access_check(const http::AuthSettings &auth) {
    if (!auth.enabled()) {
        return nullptr;
    }
    auto authenticator = std::make_shared<http::Authenticator>(auth);
    const std::string token = auth.bearer_token;
    return [authenticator, token](const char *authorization, const char *query,
                                  const sockaddr *peer) {
        // The HTTP server's checks, its back-off for failed guesses by address
        // included (the crypt(3) workers make the RTSP loop wait meanwhile).
        if (authorization != nullptr &&
            authenticator->check(authorization, peer ? http::address_key(peer) : std::string()) ==
                http::Authenticator::Verdict::allowed) {
            return true;
        }
        return query_has_token(query, token);
    };
}

double full_frames_per_second(const sensor::SessionSettings &sensor) {
    const auto period = sensor::sub_page_period(sensor.refresh_rate);
    // The period is in microseconds and two sub-pages make a full frame: 125000 gives 8 sub-pages
    // and so 4 frames per second.
    return 1e6 / static_cast<double>(period.count()) / 2.0;
}

}  // namespace

RtspStream::RtspStream(const RtspSettings &settings, const http::ServerOptions &http,
                       const sensor::SessionSettings &sensor, core::FrameHub &hub,
                       core::MetricsRegistry &metrics, LogLine log)
    : source_(hub), address_(settings.listen.empty() ? http.address : settings.listen) {
    RtspServerSetup setup;
    setup.settings = settings;
    setup.address = address_;
    setup.frames_per_second = full_frames_per_second(sensor);
    setup.max_clients = http.max_clients;
    setup.per_address_limit = http.per_address_limit;
    setup.access = access_check(http.auth);
    setup.log = std::move(log);
    // Read before setup is moved away on the next line.
    access_controlled_ = static_cast<bool>(setup.access);
    server_ = std::make_unique<RtspServer>(std::move(setup), source_);
    metrics_ = metrics.add([server = server_.get()](std::vector<core::MetricFamily> &out) {
        const RtspStats s = server->stats();
        using core::MetricType;
        out.push_back({"calvendra_rtsp_clients",
                       "RTSP connections open.",
                       MetricType::gauge,
                       {{{}, double(s.clients)}}});
        out.push_back({"calvendra_rtsp_streams",
                       "RTSP pipelines encoding (one per watched path).",
                       MetricType::gauge,
                       {{{}, double(s.streams)}}});
        out.push_back({"calvendra_rtsp_frames_encoded_total",
                       "Full frames drawn and handed to the RTSP encoder.",
                       MetricType::counter,
                       {{{}, double(s.frames_drawn)}}});
        out.push_back({"calvendra_rtsp_frames_skipped_total",
                       "Full frames the RTSP feeder was too late for (newest wins).",
                       MetricType::counter,
                       {{{}, double(s.frames_skipped)}}});
        out.push_back({"calvendra_rtsp_clients_refused_total",
                       "RTSP connections closed for being over the client limit.",
                       MetricType::counter,
                       {{{}, double(s.clients_refused)}}});
    });
}

RtspStream::~RtspStream() {
    // The callback holds a bare pointer to the server, so it is unregistered before the server
    // stops and is destroyed.
    metrics_.reset();
    server_->stop();
}

bool RtspStream::listen(std::string &error) {
    return server_->start(error);
}

std::string RtspStream::url(const std::string &path) const {
    const bool wildcard = address_ == "0.0.0.0" || address_ == "::";
    // A colon appears only in an IPv6 address, which needs brackets in a URL to keep its colons
    // apart from the port's.
    const bool v6 = address_.find(':') != std::string::npos;
    const std::string host = wildcard ? "HOST" : v6 ? "[" + address_ + "]" : address_;
    return "rtsp://" + host + ":" + std::to_string(port()) + path;
}

}  // namespace calvendra::service::rtsp
