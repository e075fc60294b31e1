/*
 * A background thread connects to the service's socket, reads the header and then the records, and
 * keeps only the newest reading. The device side collects that reading through arrival(), a
 * changed EEPROM through new_eeprom(), and sleeps in wait_for_arrival() between them. Both sides
 * meet in a few fields under one mutex, with a condition variable announcing changes. When a
 * stream ends, the thread marks the source as not answering and connects again until the
 * destructor stops it. The free functions at the end open the socket, probe it for a header, and
 * build the source.
 */
#include "live_source.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "recording/recording_reader.h"
#include "replay_source.h"

namespace calvendra::sim {
namespace {

namespace rec = calvendra::recording;

// The stream of the share socket as the recording reader sees it: what recv
// delivers, and 0 once the service has closed it or it failed.
class SocketInput final : public rec::ByteInput {
  public:
    explicit SocketInput(int fd) : fd_(fd) {}
    std::size_t read(std::uint8_t *into, std::size_t size) override {
        for (;;) {
            const ssize_t got = recv(fd_, into, size, 0);
            if (got >= 0) {
                return static_cast<std::size_t>(got);
            }
            // A signal only interrupts the call, so it is retried. Other errors, including an
            // expired receive timeout, look like the end of the stream to the reader.
            if (errno != EINTR) {
                return 0;
            }
        }
    }

  private:
    int fd_;
};

bool socket_address(const std::string &path, sockaddr_un &address, std::string &error) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    // The array must also hold the terminating zero, so a path exactly as long as sun_path is
    // refused: with 108 bytes, 107 characters is the longest that fits.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = "the share socket path must have 1 to " +
                std::to_string(sizeof address.sun_path - 1) + " characters";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

class LiveSource final : public MeasurementSource {
  public:
    LiveSource(const LiveOptions &options, Logger logger)
        : options_(options), log_(std::move(logger)) {
        // Started in the body rather than the initializer list, because run() uses the mutex and
        // condition variable, which are declared after thread_ and would not be constructed yet.
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        // Waiting releases the mutex, so accept_header() can fill in the EEPROM meanwhile.
        // Construction goes on after the limit even if no header came.
        changed_.wait_for(lock, std::chrono::nanoseconds(options_.first_header_wait),
                          [this] { return answering_.load(); });
    }

    ~LiveSource() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the same mutex that run() holds to publish fd_: either the thread sees the
            // flag before reading, or the descriptor is visible here and gets shut down. Closing
            // it stays the thread's job.
            stopping_ = true;
            if (fd_ >= 0) {
                shutdown(fd_, SHUT_RDWR);  // wakes the thread's recv
            }
        }
        changed_.notify_all();
        // The lock must be released by now, since the thread takes it on its way out.
        thread_.join();
    }

    EepromImage eeprom() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return eeprom_;
    }

    // Never called: a fed source's measurements arrive, the clock takes none.
    Measurement measure(const MeasurementRequest &request) override {
        Measurement m{};
        m.sub_page = request.sub_page;
        return m;
    }

    bool fed() const override { return true; }
    bool answering() const override { return answering_; }

    std::optional<Arrival> arrival() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (served_ == received_) {
            return std::nullopt;
        }
        // Jumps to the newest count, so records that were overwritten between calls are skipped:
        // with served_ at 5 and received_ at 8, one call returns the eighth and the next returns
        // nothing.
        served_ = received_;
        return latest_;
    }

    std::optional<EepromImage> new_eeprom() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!eeprom_changed_) {
            return std::nullopt;
        }
        // Several headers between two calls count as one change, and the latest image is returned.
        eeprom_changed_ = false;
        return eeprom_;
    }

    void wait_for_arrival(Nanoseconds limit) override {
        std::unique_lock<std::mutex> lock(mutex_);
        // Also returns at once when the service is gone or the source is stopping, so a caller
        // does not sit out the limit for a reading that cannot come.
        changed_.wait_for(lock, std::chrono::nanoseconds(limit),
                          [this] { return stopping_ || !answering_ || served_ != received_; });
    }

  private:
    void run() {
        Nanoseconds pause = options_.shortest_pause;
        while (!stopping()) {
            std::string error;
            const int fd = connect_share_socket(options_.socket_path, error);
            if (fd < 0) {
                say(error + "; the sensor does not answer until the service is back");
                sleep_unless_stopping(pause);
                // With the default options the pauses run 100, 200, 400, 800 and 1600 ms, then
                // stay at 2 s.
                pause = std::min(2 * pause, options_.longest_pause);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) {
                    close(fd);
                    return;
                }
                fd_ = fd;
            }
            if (follow(fd)) {
                pause = options_.shortest_pause;  // it was there and went: try again soon
            } else {
                sleep_unless_stopping(pause);
                pause = std::min(2 * pause, options_.longest_pause);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Cleared before the close, so the destructor cannot shut down a descriptor number
                // that has since been reused elsewhere.
                fd_ = -1;
            }
            close(fd);
        }
    }

    // Each state is told once, not at every attempt.
    void say(const std::string &message) {
        if (message != last_said_ && !stopping()) {
            log_(message);
            last_said_ = message;
        }
    }

    // Reads the header and then records until the stream ends. False when
    // not even a header came.
    bool follow(int fd) {
        SocketInput input(fd);
        rec::RecordingReader reader(input);
        rec::Header header;
        if (!reader.read_header(header)) {
            say(options_.socket_path +
                ": the service sent no header (its sensor is not set up, or it serves enough "
                "viewers already); the sensor does not answer until it does");
            return false;
        }
        accept_header(header);
        // The service set its sensor up again (a bus fault, a replugged
        // sensor): the device answers with the new EEPROM from the next
        // transfer on, before any record of the new session.
        reader.take_headers([this](const rec::Header &again) { accept_header(again); });
        say("following the service's sensor at " + options_.socket_path);
        // Damage events only report the sequence jumps of records the service
        // dropped for this reader; the records around them are intact.
        reader.read_to_end([this](const rec::SubPageRecord &record) { accept_record(record); });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answering_ = false;
        }
        changed_.notify_all();
        say("the service at " + options_.socket_path +
            " went away; the sensor does not answer until it is back");
        return true;
    }

    void accept_header(const rec::Header &header) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A service started anew numbers its records from the start again.
            if (header.settings.start_unix_ns != stream_start_) {
                stream_start_ = header.settings.start_unix_ns;
                // Otherwise, after a stream that reached 500, a new one's records would be dropped
                // until their numbers passed 500.
                have_sequence_ = false;
            }
            std::copy(header.eeprom.begin(), header.eeprom.end(), eeprom_.begin());
            eeprom_changed_ = true;
            // Set after the image is in place, because answering() reads this flag without the
            // mutex.
            answering_ = true;
        }
        changed_.notify_all();
    }

    void accept_record(const rec::SubPageRecord &record) {
        // A record turned down here leaves the last sequence number and the latest reading
        // untouched.
        if (!servable(record)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // After a reconnection to the same service, nothing it already
            // sent counts as new again.
            if (have_sequence_ && record.sequence <= last_sequence_) {
                return;
            }
            have_sequence_ = true;
            last_sequence_ = record.sequence;
            latest_.measurement = measurement_of(record);
            // The frame's second-last word carries the control register 1 value that goes with
            // these pixels.
            latest_.control1 = record.frame[rec::kFrameWords - 2];
            ++received_;
        }
        changed_.notify_all();
    }

    bool stopping() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    void sleep_unless_stopping(Nanoseconds pause) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Other notifications only recheck the condition; stopping alone ends the pause early.
        changed_.wait_for(lock, std::chrono::nanoseconds(pause), [this] { return stopping_; });
    }

    const LiveOptions options_;
    Logger log_;
    std::string last_said_;  // only the thread touches it
    std::thread thread_;
    mutable std::mutex mutex_;
    // Shared by waits with different conditions, hence notify_all throughout.
    std::condition_variable changed_;
    bool stopping_ = false;
    int fd_ = -1;
    std::atomic<bool> answering_{false};
    EepromImage eeprom_{};
    bool eeprom_changed_ = false;
    std::int64_t stream_start_ = 0;
    bool have_sequence_ = false;
    std::uint32_t last_sequence_ = 0;
    Arrival latest_{};
    std::uint64_t received_ = 0;  // records taken from the stream
    std::uint64_t served_ = 0;    // the value of received_ at the last arrival()
};

}  // namespace

// The caller owns the returned descriptor and must close it.
int connect_share_socket(const std::string &path, std::string &error) {
    sockaddr_un address;
    if (!socket_address(path, address, error)) {
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // The message is built before close(), which may overwrite errno.
        error = path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool share_answers(const std::string &path, Nanoseconds patience, rec::Header &header,
                   std::string &error) {
    const int fd = connect_share_socket(path, error);
    if (fd < 0) {
        return false;
    }
    // Splits nanoseconds into seconds and microseconds: 1,500,000,000 becomes 1 s and 500,000 µs.
    const timeval limit{static_cast<time_t>(patience / kNanosecondsPerSecond),
                        static_cast<suseconds_t>(patience % kNanosecondsPerSecond / 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SocketInput input(fd);
    rec::RecordingReader reader(input);
    const bool answered = reader.read_header(header);
    if (!answered) {
        error = path + ": no recording header from the service (" + reader.error() + ")";
    }
    close(fd);
    return answered;
}

std::shared_ptr<MeasurementSource> make_live_source(const LiveOptions &options, Logger logger,
                                                    std::string &error) {
    sockaddr_un address;
    // Checked up front so that an unusable path fails here, instead of being retried by the thread
    // forever.
    if (!socket_address(options.socket_path, address, error)) {
        error = "CALVENDRA_SIM_LIVE: " + error;
        return nullptr;
    }
    return std::make_shared<LiveSource>(options, std::move(logger));
}

}  // namespace calvendra::sim
