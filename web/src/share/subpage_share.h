// The service's side of sharing: the frame hub's raw records and session
// header on the share socket, as one consumer of the hub.
#pragma once

#include <memory>
#include <string>

#include "frame_hub.h"
#include "share_server.h"

namespace calvendra::web {

// The hub as the share server's record feed.
class HubFeed final : public RecordFeed {
  public:
    explicit HubFeed(const FrameHub &hub) : hub_(hub) {}
    std::shared_ptr<const recording::Header> header() const override { return hub_.header(); }
    std::optional<recording::SubPageRecord> next(std::uint64_t after, std::uint64_t &number,
                                                 std::chrono::milliseconds timeout) override {
        const auto frame = hub_.wait_next(after, timeout);
        if (!frame) {
            return std::nullopt;
        }
        number = frame->seq;
        return frame->record;
    }

  private:
    const FrameHub &hub_;
};

class SubpageShare {
  public:
    SubpageShare(const FrameHub &hub, ShareOptions options)
        : feed_(hub), server_(feed_, std::move(options)) {}

    // Makes the socket, before the sensor is touched; false with a message.
    bool listen(std::string &error) { return server_.listen(error); }
    void start() { server_.start(); }
    void stop() { server_.stop(); }
    ShareStats stats() const { return server_.stats(); }

  private:
    HubFeed feed_;
    ShareServer server_;
};

}  // namespace calvendra::web
