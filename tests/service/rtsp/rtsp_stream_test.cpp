// The RTSP server read by the real tools: ffprobe sees H.264 at the
// configured size and rate, ffmpeg's decoded pictures have the picture
// library's colours, access control refuses a wrong password, the encoder
// runs only while someone watches, and a client that stops reading costs the
// producer nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bare_client.h"
#include "eventually.h"
#include "running_server.h"

namespace calvendra::service::rtsp::testing {
namespace {

using calvendra::test_support::eventually;

// A command's standard output; the tools get a time limit of their own.
std::string output_of(const std::string &command, int *status = nullptr) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> buffer;
    std::size_t read = 0;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), read);
    }
    const int result = pclose(pipe);
    if (status) {
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }
    return out;
}

std::string probe(const std::string &url, int *status = nullptr) {
    return output_of(
        "timeout 20 ffprobe -v error -rtsp_transport tcp -select_streams v:0 "
        "-show_entries stream=codec_name,width,height,r_frame_rate -of csv=p=0 '" +
            url + "' 2>/dev/null",
        status);
}

TEST(RtspStream, FfprobeSeesH264AtTheConfiguredSizeAndRate) {
    struct Case {
        int scale;
        int quarter_turns;
        double subpages_per_second;
        const char *expected;
    };
    const Case cases[] = {
        {1, 1, 16, "h264,240,320,8/1"},
        {2, 0, 32, "h264,640,480,16/1"},
        {3, 1, 16, "h264,720,960,8/1"},
    };
    for (const Case &c : cases) {
        RtspSettings settings = enabled(c.scale);
        settings.quarter_turns = c.quarter_turns;
        Running running(settings, c.subpages_per_second);
        std::string error;
        ASSERT_TRUE(running.server.start(error)) << error;
        EXPECT_EQ(running.server.encoder(), "x264enc");
        std::string seen = probe(running.url());
        seen.erase(std::remove(seen.begin(), seen.end(), '\n'), seen.end());
        EXPECT_EQ(seen, c.expected) << "scale " << c.scale;
    }
}

TEST(RtspStream, DecodedPicturesHaveThePictureLibrarysColours) {
    const RtspSettings settings = enabled(2);
    Running running(settings, 16);
    std::string error;
    ASSERT_TRUE(running.server.start(error)) << error;
    // Named for this process: runs side by side (two builds' tests) must not
    // write one file.
    const std::string file =
        ::testing::TempDir() + "rtsp-colours-" + std::to_string(::getpid()) + ".rgb";
    int status = -1;
    output_of("timeout 30 ffmpeg -v error -y -rtsp_transport tcp -i '" + running.url() +
                  "' -t 3 -fps_mode passthrough -f rawvideo -pix_fmt rgb24 '" + file + "'",
              &status);
    ASSERT_EQ(status, 0) << "ffmpeg did not record the stream";
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    std::remove(file.c_str());
    const auto temperatures = pattern_temperatures();
    const imaging::Picture expected =
        imaging::render(temperatures.data(), picture_options(settings));
    const std::size_t frame_size = expected.rgb.size();
    ASSERT_GE(bytes.size(), 2 * frame_size) << "fewer than two frames decoded";
    EXPECT_EQ(bytes.size() % frame_size, 0u) << "frames of another size than 480x640";
    // The last whole frame against the picture drawn here: H.264 at this bit
    // rate keeps smooth gradients within a few levels.
    const std::uint8_t *last = bytes.data() + (bytes.size() / frame_size - 1) * frame_size;
    double total = 0;
    int worst = 0;
    for (std::size_t i = 0; i < frame_size; ++i) {
        const int difference = std::abs(int(last[i]) - int(expected.rgb[i]));
        total += difference;
        worst = std::max(worst, difference);
    }
    EXPECT_LT(total / frame_size, 4.0) << "mean difference per channel";
    EXPECT_LT(worst, 80) << "largest difference of one channel";
}

TEST(RtspStream, AccessControlRefusesAWrongPasswordAndTakesTheTokenQuery) {
    Running running(enabled(1), 16, viewer_or_token());
    std::string error;
    ASSERT_TRUE(running.server.start(error)) << error;
    struct Case {
        std::string credentials, query;
        bool allowed;
    };
    const Case cases[] = {
        {"", "", false},
        {"viewer:wrong@", "", false},
        {"other:secret@", "", false},
        {"", "?token=0123456789abcdee", false},
        {"viewer:secret@", "", true},
        {"", "?token=0123456789abcdef", true},
    };
    for (const Case &c : cases) {
        int status = -1;
        const std::string seen = probe(running.url(c.credentials, c.query), &status);
        EXPECT_EQ(status == 0 && seen.rfind("h264,", 0) == 0, c.allowed)
            << c.credentials << c.query << ": " << seen;
    }
}

TEST(RtspStream, EncodesOnlyWhileSomeoneWatches) {
    Running running(enabled(1), 16);
    std::string error;
    ASSERT_TRUE(running.server.start(error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(running.server.stats().streams, 0);
    EXPECT_EQ(running.server.stats().frames_drawn, 0u) << "drew frames for nobody";
    ASSERT_EQ(probe(running.url()).rfind("h264,", 0), 0u);
    EXPECT_TRUE(
        eventually([&] { return running.server.stats().streams == 0; }, std::chrono::seconds(5)))
        << "the pipeline still runs 5 s after its only client left";
    const auto drawn = running.server.stats().frames_drawn;
    EXPECT_GT(drawn, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(running.server.stats().frames_drawn, drawn) << "still drawing after the client left";
}

TEST(RtspStream, AClientThatStopsReadingCostsTheProducerNothing) {
    constexpr double kRate = 64;
    Running running(enabled(3), kRate);
    std::string error;
    ASSERT_TRUE(running.server.start(error)) << error;
    // It plays and then reads nothing, into a small receive buffer.
    BareRtspClient stalled(running.server.port(), "/thermal", 4096);
    ASSERT_EQ(stalled.play(), "RTSP/1.0 200 OK");
    const auto first = running.source.latest_seq();
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // Another player still gets the stream beside the stalled one.
    EXPECT_EQ(probe(running.url()).rfind("h264,", 0), 0u) << "a second client got nothing";
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double rate = (running.source.latest_seq() - first) / seconds;
    EXPECT_GT(rate, 0.9 * kRate) << "the producer slowed down";
    // A producer held up by the stalled client would wait for seconds; a busy
    // machine's scheduling takes milliseconds at most.
    EXPECT_LT(running.source.slowest_publish(), std::chrono::milliseconds(250))
        << "a publish waited";
    EXPECT_GT(running.server.stats().frames_drawn, 0u);
}

// A plain TCP connection to the server; whether the server has closed it.
struct Connection {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    explicit Connection(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        timeval wait{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Connection() { close(fd); }
    bool closed_by_server() {
        char c;
        return recv(fd, &c, 1, 0) == 0;
    }
};

TEST(RtspStream, ConnectionsAreBoundedInNumberAndInIdleTime) {
    RtspServerSetup setup = setup_of(enabled(1), 16, nullptr);
    setup.max_clients = 3;
    setup.per_address_limit = 2;
    setup.setup_timeout = std::chrono::milliseconds(1500);
    Running running(std::move(setup), 16);
    std::string error;
    ASSERT_TRUE(running.server.start(error)) << error;
    Connection first(running.server.port());
    Connection second(running.server.port());
    Connection third(running.server.port());
    EXPECT_TRUE(eventually([&] { return third.closed_by_server(); }, std::chrono::seconds(2)))
        << "a third connection from one address was kept";
    EXPECT_FALSE(first.closed_by_server());
    EXPECT_EQ(running.server.stats().clients_refused, 1u);
    // Neither set a stream up: both go at the time-out, and the port serves again.
    EXPECT_TRUE(eventually([&] { return first.closed_by_server() && second.closed_by_server(); },
                           std::chrono::seconds(4)))
        << "idle connections outlived the set-up time-out";
    EXPECT_TRUE(
        eventually([&] { return running.server.stats().clients == 0; }, std::chrono::seconds(2)));
    EXPECT_EQ(probe(running.url()).rfind("h264,", 0), 0u);
}

}  // namespace
}  // namespace calvendra::service::rtsp::testing
