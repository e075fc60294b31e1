#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace calvendra::service::http {

LoopbackConnection::~LoopbackConnection() {
    close();
}

// Ownership of the descriptor moves with the object. The source is left at -1, so its destructor
// does not close the socket that now belongs here.
LoopbackConnection::LoopbackConnection(LoopbackConnection &&other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

LoopbackConnection &LoopbackConnection::operator=(LoopbackConnection &&other) noexcept {
    // The socket already held is closed first, or it would leak. Without the self-check, assigning
    // an object to itself would close its own live connection.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool LoopbackConnection::connect(int port, int receive_buffer_bytes, const char *source) {
    // Any earlier connection is dropped, so one object can connect repeatedly.
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return false;
    }
    // The size is set before connecting because TCP settles its window scaling during the
    // handshake.
    if (receive_buffer_bytes > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes,
                     sizeof receive_buffer_bytes);
    }
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            (ntohl(from.sin_addr.s_addr) >> 24) != 127 ||
            ::bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            close();
            return false;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    return true;
}

bool LoopbackConnection::send_all(const std::string &bytes, Millis timeout) {
    std::size_t sent = 0;
    // One deadline covers the whole string, however many partial sends it takes.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (sent < bytes.size()) {
        const auto left =
            std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t n =
            ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        // A full buffer or an interrupted call adds nothing to sent and goes round again until the
        // deadline. MSG_NOSIGNAL turns a closed peer into an error return here instead of a
        // SIGPIPE that would end the process.
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return true;
}

bool LoopbackConnection::receive(std::string &out, Millis timeout) {
    if (fd_ < 0) {
        return false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) {
        // Silence within the timeout counts as success with nothing appended, so callers can poll
        // in short slices; only a poll error gives false.
        return ready == 0;
    }
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
        out.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // A recv of 0 means the peer closed and gives false. A wake-up without data keeps the
    // connection usable.
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

void LoopbackConnection::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace {

// For "HTTP/1.1 200 OK" the first space is at index 8 and atoi reads 200, stopping at the next
// space. Text that does not begin with "HTTP/" gives 0.
int parse_status(const std::string &text) {
    // "HTTP/1.1 200 OK"
    const std::size_t space = text.find(' ');
    if (text.compare(0, 5, "HTTP/") != 0 || space == std::string::npos) {
        return 0;
    }
    return std::atoi(text.c_str() + space + 1);
}

}  // namespace

std::optional<HttpReply> http_exchange(int port, const std::string &request, Millis timeout,
                                       const char *source) {
    LoopbackConnection connection;
    if (!connection.connect(port, 0, source)) {
        return std::nullopt;
    }
    // A refused request may be answered and closed before all of it is sent.
    connection.send_all(request, timeout);
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Short slices let the loop check the deadline again while the peer is silent.
    while (std::chrono::steady_clock::now() < deadline) {
        if (!connection.receive(raw, Millis(50))) {
            break;
        }
    }
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        return std::nullopt;
    }
    HttpReply reply;
    // The head keeps the line break of its last header and drops the blank line. With the match at
    // index 21, the head is the first 23 bytes and the body starts at 25.
    reply.head = raw.substr(0, end + 2);
    reply.body = raw.substr(end + 4);
    reply.status = parse_status(reply.head);
    return reply;
}

std::optional<HttpReply> http_get(int port, const std::string &target, Millis timeout) {
    return http_exchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        timeout);
}

bool StreamReader::open(int port, int receive_buffer_bytes, const char *source) {
    return connection_.connect(port, receive_buffer_bytes, source) &&
           connection_.send_all(
               "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
}

bool StreamReader::pump(Millis timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool open = true;
    while (open && std::chrono::steady_clock::now() < deadline) {
        open = connection_.receive(buffer_, Millis(20));
        parse();
    }
    return open;
}

void StreamReader::parse() {
    // The head is handled once per reader; until its blank line has arrived, nothing is
    // de-chunked.
    if (!head_done_) {
        const std::size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
            return;
        }
        status_ = parse_status(buffer_);
        buffer_.erase(0, end + 4);
        head_done_ = true;
    }
    dechunk();
    for (;;) {
        const std::size_t line_end = events_.find('\n');
        if (line_end == std::string::npos) {
            return;
        }
        const std::string line = events_.substr(0, line_end);
        events_.erase(0, line_end + 1);
        if (line.compare(0, 4, "id: ") == 0) {
            seqs_.push_back(std::strtoull(line.c_str() + 4, nullptr, 10));
        } else if (line.compare(0, 7, "event: ") == 0) {
            // The name is held until the next data line, which is stored with it and clears it.
            // Data without a pending name replaces last_data_ instead.
            event_name_ = line.substr(7);
        } else if (line.compare(0, 6, "data: ") == 0 && !event_name_.empty()) {
            named_.push_back({event_name_, line.substr(6)});
            event_name_.clear();
        } else if (line.compare(0, 6, "data: ") == 0) {
            last_data_ = line.substr(6);
        }
    }
}

// Moves the payload of every complete chunk from buffer_ to events_.
void StreamReader::dechunk() {
    for (;;) {
        const std::size_t size_end = buffer_.find("\r\n");
        if (size_end == std::string::npos) {
            return;
        }
        const std::size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
        // A chunk is taken only when its size line, payload and closing line break are all
        // present. For "5\r\nhello\r\n", size_end is 1 and 1 + 2 + 5 + 2 = 10 bytes are needed;
        // the payload starts at index 3.
        if (buffer_.size() < size_end + 2 + size + 2) {
            return;
        }
        events_.append(buffer_, size_end + 2, size);
        buffer_.erase(0, size_end + 2 + size + 2);
        // A chunk of size zero marks the end of a chunked body.
        if (size == 0) {
            ended_ = true;
        }
    }
}
}  // namespace calvendra::service::http
