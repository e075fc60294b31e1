// What the share tests have in common: a scripted record feed in place of the
// service's frame hub, records that look like the sensor's, a scratch folder
// for sockets, and a subscriber that reads the stream with the recording reader.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>

#include "recording/recording_reader.h"
#include "share/share_server.h"

namespace calvendra::service::share {

namespace rec = calvendra::recording;

// Control register 1 as the service sets it: refresh code 7, 18 bits, chess.
constexpr std::uint16_t kControl1 = 0x1B81;

// Keeps every record, numbered from 1, so nothing is lost on the feed's side.
class ScriptedFeed final : public RecordFeed {
  public:
    void set_header(const rec::Header &header) {
        std::lock_guard<std::mutex> lock(mutex_);
        header_ = std::make_shared<const rec::Header>(header);
    }
    void publish(const rec::SubPageRecord &record) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            records_.push_back(record);
        }
        published_.notify_all();
    }
    std::shared_ptr<const rec::Header> header() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return header_;
    }
    std::optional<rec::SubPageRecord> next(std::uint64_t after, std::uint64_t &number,
                                           std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!published_.wait_for(lock, timeout, [&] { return records_.size() > after; })) {
            return std::nullopt;
        }
        number = after + 1;
        return records_[after];
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable published_;
    std::shared_ptr<const rec::Header> header_;
    std::deque<rec::SubPageRecord> records_;
};

inline rec::Header make_header(std::uint16_t seed) {
    rec::Header header;
    header.settings.start_unix_ns = 1'700'000'000'000'000'000 + seed;
    for (int i = 0; i < rec::kEepromWords; ++i) {
        header.eeprom[i] = static_cast<std::uint16_t>(seed * 31 + i * 7);
    }
    return header;
}

// Pixel and auxiliary words from a seed, never the invalid marker 0x7FFF.
inline rec::SubPageRecord make_record(std::uint32_t seed, int sub_page) {
    std::mt19937 random(seed);
    rec::SubPageRecord record;
    record.timestamp_ns = 15'625'000ull * seed;
    record.status = sub_page;
    for (int i = 0; i < rec::kFrameWords - 2; ++i) {
        record.frame[i] = static_cast<std::uint16_t>(random() % 0x7FFF);
    }
    record.frame[rec::kFrameWords - 2] = kControl1;
    record.frame[rec::kFrameWords - 1] = static_cast<std::uint16_t>(sub_page);
    return record;
}

// A folder of its own under TMPDIR (or /tmp), removed with what is in it.
class ScratchDir {
  public:
    ScratchDir() {
        const char *base = std::getenv("TMPDIR");
        path_ = std::string(base && *base ? base : "/tmp") + "/calvendra-share-XXXXXX";
        if (mkdtemp(path_.data()) == nullptr) {
            path_.clear();
        }
    }
    ~ScratchDir() {
        if (!path_.empty()) {
            const std::string command = "rm -rf '" + path_ + "'";
            [[maybe_unused]] const int status = std::system(command.c_str());
        }
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// -1 when nobody accepts at `path`.
inline int connect_to(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    timeval patience{5, 0};  // a test that waits longer has failed
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return fd;
}

class SocketInput final : public rec::ByteInput {
  public:
    explicit SocketInput(int fd) : fd_(fd) {}
    std::size_t read(std::uint8_t *into, std::size_t size) override {
        const ssize_t got = recv(fd_, into, size, 0);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

  private:
    int fd_;
};

// A subscriber reading the stream as a recording.
class Subscriber {
  public:
    explicit Subscriber(const std::string &path)
        : fd_(connect_to(path)), input_(fd_), reader_(input_) {}
    ~Subscriber() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool connected() const { return fd_ >= 0; }
    bool read_header(rec::Header &header) { return reader_.read_header(header); }
    // Headers sent mid-stream go to `taken`.
    void take_headers(std::function<void(const rec::Header &)> taken) {
        reader_.take_headers(std::move(taken));
    }
    int fd() const { return fd_; }
    // The next intact record; false at the end of the stream.
    bool next(rec::SubPageRecord &record) { return reader_.next_record(record); }

  private:
    int fd_;
    SocketInput input_;
    rec::RecordingReader reader_;
};

}  // namespace calvendra::service::share
