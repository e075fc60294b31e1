// Wakes the live streams. A stream with nothing to send parks its connection
// (suspended in the server's event loop, costing no thread); the feed's one
// thread resumes every parked connection when the hub has a new frame, and at
// least every kTick so that keep-alives, alarm messages and paced MJPEG parts
// go out on time. Streams are written from the event loop as frames arrive.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/frame_hub.h"

struct MHD_Connection;

namespace calvendra::service::http {

class StreamFeed {
  public:
    static constexpr std::chrono::milliseconds kTick{250};

    explicit StreamFeed(const core::FrameHub &hub) : hub_(hub) {}
    ~StreamFeed() { stop(); }
    StreamFeed(const StreamFeed &) = delete;
    StreamFeed &operator=(const StreamFeed &) = delete;

    void start();
    // Resumes every parked connection for good: later parks are refused, so
    // the server can end each stream and then stop.
    void stop();

    // From a stream's content reader, with nothing to send now: suspends the
    // connection until the next wake-up. False once the feed has stopped (the
    // stream should end).
    bool park(MHD_Connection *connection);

    std::size_t parked() const;

  private:
    void run();
    void resume_all();

    const core::FrameHub &hub_;
    mutable std::mutex mutex_;
    std::vector<MHD_Connection *> parked_;
    bool stopping_ = true;
    std::thread thread_;
};

}  // namespace calvendra::service::http
