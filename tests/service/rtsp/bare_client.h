// A bare RTSP client over TCP for the RTSP tests: requests and their answers,
// DESCRIBE/SETUP/PLAY with the media interleaved on the connection, and the
// RTP packets read from it. No other process: it runs under qemu too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace calvendra::service::rtsp::testing {

struct RtpPacket {
    int channel = -1;  // interleaved channel: 0 RTP, 1 RTCP
    bool marker = false;
    int payload_type = -1;
    std::uint32_t timestamp = 0;
    std::vector<std::uint8_t> payload;
};

class BareRtspClient {
  public:
    // receive_buffer: a small one makes the server's writes block soon.
    explicit BareRtspClient(int port, const std::string &path = "/thermal",
                            int receive_buffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        timeval wait{10, 0};  // no single read waits longer
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        base_ = "rtsp://127.0.0.1:" + std::to_string(port) + path;
    }
    ~BareRtspClient() { close(fd_); }
    BareRtspClient(const BareRtspClient &) = delete;
    BareRtspClient &operator=(const BareRtspClient &) = delete;

    // The answer to METHOD on the path (plus `suffix`, e.g. "/stream=0" or a
    // query), with `headers` ("Name: value\r\n" each): status line, headers
    // and body. Empty when the connection failed or closed.
    std::string request(const std::string &method, const std::string &suffix = "",
                        const std::string &headers = "") {
        const std::string whole = method + " " + base_ + suffix +
                                  " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n" +
                                  headers + "\r\n";
        if (!connected_ || send(fd_, whole.data(), whole.size(), MSG_NOSIGNAL) < 0) {
            return {};
        }
        std::string answer;
        char c;
        while (answer.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) {
            answer += c;
        }
        const auto length_at = answer.find("Content-Length: ");
        if (length_at != std::string::npos) {
            std::size_t body = std::stoul(answer.substr(length_at + 16));
            while (body-- > 0 && recv(fd_, &c, 1, 0) == 1) {
                answer += c;
            }
        }
        return answer;
    }

    static std::string status_line(const std::string &answer) {
        return answer.substr(0, answer.find("\r\n"));
    }

    // DESCRIBE, SETUP of the first stream interleaved, and PLAY; the first
    // status line that is not 200, else PLAY's.
    std::string play(const std::string &headers = "") {
        const std::string describe =
            request("DESCRIBE", "", "Accept: application/sdp\r\n" + headers);
        description_ = describe;
        if (status_line(describe) != "RTSP/1.0 200 OK") {
            return describe.empty() ? "no answer to DESCRIBE" : status_line(describe);
        }
        const std::string setup = request(
            "SETUP", "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" + headers);
        const auto at = setup.find("Session: ");
        if (at == std::string::npos) {
            return "no session in: " + setup;
        }
        session_ = setup.substr(at + 9, setup.find_first_of(";\r", at) - at - 9);
        return status_line(request("PLAY", "", "Session: " + session_ + "\r\n" + headers));
    }

    // DESCRIBE's answer in play().
    const std::string &description() const { return description_; }

    // The next interleaved packet after PLAY; false when the connection
    // closed or a read waited 10 s.
    bool next_packet(RtpPacket &packet) {
        std::uint8_t head[4];
        if (!read_exactly(head, 1) || head[0] != '$' || !read_exactly(head + 1, 3)) {
            return false;
        }
        packet.channel = head[1];
        std::vector<std::uint8_t> data((head[2] << 8) | head[3]);
        if (!read_exactly(data.data(), data.size())) {
            return false;
        }
        if (packet.channel != 0 || data.size() < 12) {
            packet.payload = std::move(data);
            return true;
        }
        packet.marker = (data[1] & 0x80) != 0;
        packet.payload_type = data[1] & 0x7f;
        packet.timestamp = (std::uint32_t(data[4]) << 24) | (std::uint32_t(data[5]) << 16) |
                           (std::uint32_t(data[6]) << 8) | data[7];
        const std::size_t header = 12 + 4 * (data[0] & 0x0f);
        packet.payload.assign(data.begin() + static_cast<long>(std::min(header, data.size())),
                              data.end());
        return true;
    }

  private:
    bool read_exactly(std::uint8_t *into, std::size_t size) {
        while (size > 0) {
            const ssize_t got = recv(fd_, into, size, 0);
            if (got <= 0) {
                return false;
            }
            into += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    int cseq_ = 0;
    std::string base_;
    std::string session_;
    std::string description_;
};

}  // namespace calvendra::service::rtsp::testing
