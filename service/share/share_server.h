// The service's sub-pages on a local stream socket: every subscriber gets the
// recording header (settings and EEPROM copy) and then each raw frame record
// as the sensor delivered it, in the recording format, so that a display
// viewer elsewhere on the board computes what it would on the sensor itself.
// File-system permissions on the socket decide who may subscribe.
//
// One thread takes records from the feed and queues their bytes for every
// subscriber; another writes them out without ever blocking. A subscriber
// that does not keep up loses its oldest queued records, never anyone else's.
// When the sensor session starts again (a bus fault, a replugged sensor), its
// new header goes to every subscriber before the session's first record.
// What a subscriber sends is read and dropped, a little at a time, and one
// that sends more than a small budget is disconnected.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recording/recording_format.h"

namespace calvendra::service::share {

struct ShareOptions {
    std::string path;      // the socket; empty: no sharing
    unsigned mode = 0660;  // permission bits of the socket file
    std::string group;     // group of the socket file; empty: the service's own
    std::size_t max_subscribers = 8;
    std::size_t queued_records = 16;  // per subscriber, 250 ms at 64 sub-pages/s
    // Bytes a subscriber may send over its whole connection (it has nothing
    // to say); beyond them it is disconnected.
    std::size_t input_budget = 4096;
};

// Where the records come from: the frame hub in the service, a script in tests.
class RecordFeed {
  public:
    virtual ~RecordFeed() = default;
    // The sensor session's header; null until the sensor is set up.
    virtual std::shared_ptr<const recording::Header> header() const = 0;
    // The record published after number `after`, with its number in `number`;
    // waits up to `timeout`, nullopt on time-out or once the feed is closed.
    virtual std::optional<recording::SubPageRecord> next(std::uint64_t after, std::uint64_t &number,
                                                         std::chrono::milliseconds timeout) = 0;
};

struct ShareStats {
    std::uint64_t subscribers = 0;  // connected now
    std::uint64_t accepted = 0;
    std::uint64_t turned_away = 0;  // over the limit, or before the sensor was set up
    std::uint64_t records_sent = 0;
    std::uint64_t records_dropped = 0;   // oldest queued records of slow subscribers
    std::uint64_t headers_resent = 0;    // to subscribers, when the session started again
    std::uint64_t flooders_dropped = 0;  // subscribers that sent more than their budget
};

class ShareServer {
  public:
    ShareServer(RecordFeed &feed, ShareOptions options);
    ~ShareServer();
    ShareServer(const ShareServer &) = delete;
    ShareServer &operator=(const ShareServer &) = delete;

    // Creates the socket with its owner and mode; connections wait until
    // start(). A socket file left by a service that is gone is replaced; one
    // that answers is not. False with a message.
    bool listen(std::string &error);
    // Starts serving on the socket listen() made.
    void start();
    // Ends both threads, closes every subscriber and removes the socket file.
    void stop();

    ShareStats stats() const;

  private:
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    struct Subscriber {
        int fd;
        std::deque<Bytes> queue;                           // oldest first
        Bytes header;                                      // a new session's, sent before the queue
        std::shared_ptr<const recording::Header> session;  // the header it has or will have
        Bytes sending;  // partly written, finished before the next
        std::size_t offset = 0;
        std::size_t received = 0;  // bytes the subscriber sent
    };

    void pump();
    void serve();
    void accept_subscriber();
    bool write_out(Subscriber &subscriber);
    bool drain_input(Subscriber &subscriber);
    Bytes encoded_header(const recording::Header &header) const;
    void queue_header(Subscriber &subscriber,
                      const std::shared_ptr<const recording::Header> &header);
    void wake();
    void close_all();

    RecordFeed &feed_;
    const ShareOptions options_;
    std::int64_t started_unix_ns_ = 0;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    dev_t socket_device_ = 0;
    ino_t socket_inode_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread pump_thread_, serve_thread_;

    mutable std::mutex mutex_;  // subscribers_ and stats_
    std::vector<std::unique_ptr<Subscriber>> subscribers_;
    ShareStats stats_;
};

// Checks the options: a path that fits a socket address, permission bits
// only, limits of at least one. False with a message naming the value.
bool check_share_options(const ShareOptions &options, std::string &error);

}  // namespace calvendra::service::share
