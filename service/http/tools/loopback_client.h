// A small blocking HTTP/1.1 client for the loopback interface only, used by
// the server tests and the load generator. Every call has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace calvendra::service::http {

using Millis = std::chrono::milliseconds;

class LoopbackConnection {
  public:
    LoopbackConnection() = default;
    ~LoopbackConnection();
    LoopbackConnection(LoopbackConnection &&other) noexcept;
    LoopbackConnection &operator=(LoopbackConnection &&other) noexcept;
    LoopbackConnection(const LoopbackConnection &) = delete;
    LoopbackConnection &operator=(const LoopbackConnection &) = delete;

    // Connects to 127.0.0.1:port, from `source` (another loopback address,
    // e.g. "127.0.0.2") when given. A receive buffer size of 0 keeps the default.
    bool connect(int port, int receive_buffer_bytes = 0, const char *source = nullptr);
    bool send_all(const std::string &bytes, Millis timeout = Millis(2000));
    // Appends what arrives within `timeout` to `out`; false on end of stream or error.
    bool receive(std::string &out, Millis timeout);
    void close();
    bool is_open() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

struct HttpReply {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;  // as sent (chunked bodies are left encoded)
};

// Sends `request` verbatim and reads until the server closes or `timeout` passes.
std::optional<HttpReply> http_exchange(int port, const std::string &request,
                                       Millis timeout = Millis(3000), const char *source = nullptr);

// A plain GET with "Connection: close".
std::optional<HttpReply> http_get(int port, const std::string &target,
                                  Millis timeout = Millis(3000));

// Reads a live event stream, collecting the seq of each frame event.
class StreamReader {
  public:
    bool open(int port, int receive_buffer_bytes = 0, const char *source = nullptr);
    // Reads for up to `timeout` and returns whether the stream is still open.
    bool pump(Millis timeout);
    const std::vector<std::uint64_t> &seqs() const { return seqs_; }
    int status() const { return status_; }
    const std::string &last_data() const { return last_data_; }
    // Events with a name (e.g. "alarm"): name and data, in order.
    const std::vector<std::pair<std::string, std::string>> &named_events() const { return named_; }
    bool ended() const { return ended_; }
    LoopbackConnection &connection() { return connection_; }

  private:
    void parse();
    void dechunk();

    LoopbackConnection connection_;
    std::string buffer_;  // raw bytes after the head, still chunked
    std::string events_;  // de-chunked event text not yet parsed
    bool ended_ = false;  // the last chunk arrived
    bool head_done_ = false;
    int status_ = 0;
    std::vector<std::uint64_t> seqs_;
    std::string last_data_;
    std::string event_name_;
    std::vector<std::pair<std::string, std::string>> named_;
};

}  // namespace calvendra::service::http
