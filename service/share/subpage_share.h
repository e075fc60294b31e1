// The service's side of sharing: the frame hub's raw records and session
// header on the share socket, as one consumer of the hub.
#pragma once

#include <memory>
#include <string>

#include "core/frame_hub.h"
#include "core/metrics.h"
#include "share/share_server.h"

namespace calvendra::service::share {

// The hub as the share server's record feed.
class HubFeed final : public RecordFeed {
  public:
    // Keeps only a reference, so the hub must outlive the feed and the server reading from it.
    explicit HubFeed(const core::FrameHub &hub) : hub_(hub) {}
    std::shared_ptr<const recording::Header> header() const override { return hub_.header(); }
    std::optional<recording::SubPageRecord> next(std::uint64_t after, std::uint64_t &number,
                                                 std::chrono::milliseconds timeout) override {
        // Blocks the calling thread for at most `timeout`. When no frame comes, `number` is left
        // untouched, so a caller can ask again with the same `after`.
        const auto frame = hub_.wait_next(after, timeout);
        if (!frame) {
            return std::nullopt;
        }
        // The hub's own sequence number goes out as the record's number; passed back as `after`,
        // it asks for what follows this record.
        number = frame->seq;
        return frame->record;
    }

  private:
    const core::FrameHub &hub_;
};

class SubpageShare {
  public:
    // The members are built in the order they are declared: the feed, then the server that refers
    // to it, then the metrics registration. The callback captures `this` and reads the server, so
    // it may be registered only once the server exists, and the object has to stay at one address.
    SubpageShare(const core::FrameHub &hub, ShareOptions options, core::MetricsRegistry &metrics)
        : feed_(hub),
          server_(feed_, std::move(options)),
          metrics_(metrics.add([this](std::vector<core::MetricFamily> &out) { collect(out); })) {}

    // Makes the socket, before the sensor is touched; false with a message.
    bool listen(std::string &error) { return server_.listen(error); }
    void start() { server_.start(); }
    void stop() { server_.stop(); }
    ShareStats stats() const { return server_.stats(); }

  private:
    void collect(std::vector<core::MetricFamily> &out) const {
        // One copy of the statistics serves every family below, so the figures of one collection
        // belong to the same moment.
        const ShareStats s = stats();
        auto family = [&out](const char *name, const char *help, core::MetricType type,
                             double value) {
            out.push_back(core::MetricFamily{name, help, type, {{{}, value}}});
        };
        // The only gauge, because the number of connected viewers falls again when they leave; the
        // totals below are running counts.
        family("calvendra_share_subscribers", "Viewers following the share socket now.",
               core::MetricType::gauge, static_cast<double>(s.subscribers));
        family("calvendra_share_subscriptions_total", "Viewers taken on the share socket.",
               core::MetricType::counter, static_cast<double>(s.accepted));
        family("calvendra_share_turned_away_total",
               "Connections to the share socket closed at once: over the limit, or before the "
               "sensor was set up.",
               core::MetricType::counter, static_cast<double>(s.turned_away));
        family("calvendra_share_records_sent_total", "Sub-page records written to viewers.",
               core::MetricType::counter, static_cast<double>(s.records_sent));
        family("calvendra_share_records_dropped_total",
               "Sub-page records a viewer that fell behind lost, oldest first.",
               core::MetricType::counter, static_cast<double>(s.records_dropped));
        family("calvendra_share_headers_resent_total",
               "Headers sent to viewers because the sensor session started again.",
               core::MetricType::counter, static_cast<double>(s.headers_resent));
        family("calvendra_share_flooders_dropped_total",
               "Viewers cut off for sending more than their small input budget.",
               core::MetricType::counter, static_cast<double>(s.flooders_dropped));
    }

    // Declared before the server, which holds a reference to it, and therefore destroyed after it.
    HubFeed feed_;
    ShareServer server_;
    core::MetricsRegistry::Registration metrics_;  // last: gone before what it reads
};

}  // namespace calvendra::service::share
