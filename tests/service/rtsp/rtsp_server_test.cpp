// The RTSP server read by a bare client in this process: H.264 RTP packets
// whose sequence parameters carry the configured size and whose time stamps
// step at the configured rate, access control per request, and the encoder
// running only while someone watches. No other process is started, so these
// run on the target under qemu as well as natively (the tools' view of the
// stream is rtsp_stream_test.cpp's, native only).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bare_client.h"
#include "eventually.h"
#include "running_server.h"

namespace calvendra::service::rtsp::testing {
namespace {

using calvendra::test_support::eventually;

// Reads the bits of an H.264 parameter set (emulation prevention removed).
class BitReader {
  public:
    explicit BitReader(const std::vector<std::uint8_t> &nal) {
        for (std::size_t i = 0; i < nal.size(); ++i) {
            if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) {
                continue;
            }
            bytes_.push_back(nal[i]);
        }
    }
    unsigned bit() {
        if (at_ >= 8 * bytes_.size()) {
            overrun_ = true;
            return 0;
        }
        const unsigned b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u;
        ++at_;
        return b;
    }
    unsigned bits(int n) {
        unsigned v = 0;
        while (n-- > 0) {
            v = (v << 1) | bit();
        }
        return v;
    }
    unsigned ue() {
        int zeros = 0;
        while (bit() == 0 && !overrun_ && zeros < 32) {
            ++zeros;
        }
        return (1u << zeros) - 1 + bits(zeros);
    }
    int se() {
        const unsigned k = ue();
        return (k & 1) ? static_cast<int>((k + 1) / 2) : -static_cast<int>(k / 2);
    }
    bool overrun() const { return overrun_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool overrun_ = false;
};

struct PictureSize {
    int width = 0, height = 0;
};

// The picture size that a sequence parameter set (NAL type 7, header byte
// included) gives; none for a form this reader does not follow.
std::optional<PictureSize> sps_picture_size(const std::vector<std::uint8_t> &nal) {
    BitReader r(nal);
    r.bits(8);  // NAL header
    const unsigned profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    r.ue();      // parameter set id
    unsigned chroma_format = 1;
    const std::set<unsigned> high = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    if (high.count(profile)) {
        chroma_format = r.ue();
        if (chroma_format == 3) {
            r.bit();
        }
        r.ue();  // bit depths
        r.ue();
        r.bit();
        if (r.bit()) {
            return std::nullopt;  // scaling matrices
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const unsigned order_type = r.ue();
    if (order_type == 0) {
        r.ue();
    } else if (order_type == 1) {
        r.bit();
        r.se();
        r.se();
        for (unsigned cycle = r.ue(); cycle > 0 && !r.overrun(); --cycle) {
            r.se();
        }
    }
    r.ue();  // reference frames
    r.bit();
    const unsigned width_in_macroblocks = r.ue() + 1;
    const unsigned height_in_map_units = r.ue() + 1;
    const unsigned frames_only = r.bit();
    if (!frames_only) {
        r.bit();
    }
    r.bit();  // direct_8x8_inference
    unsigned crop[4] = {0, 0, 0, 0};
    if (r.bit()) {
        for (unsigned &c : crop) {
            c = r.ue();
        }
    }
    if (r.overrun()) {
        return std::nullopt;
    }
    const unsigned crop_x = chroma_format == 0 || chroma_format == 3 ? 1 : 2;
    const unsigned crop_y = (chroma_format == 1 ? 2 : 1) * (2 - frames_only);
    return PictureSize{static_cast<int>(width_in_macroblocks * 16 - crop_x * (crop[0] + crop[1])),
                       static_cast<int>((2 - frames_only) * height_in_map_units * 16 -
                                        crop_y * (crop[2] + crop[3]))};
}

// What a played stream's first seconds showed.
struct Seen {
    std::set<int> payload_types;
    std::optional<PictureSize> size;                // from the first sequence parameter set
    bool key_frame = false;                         // an IDR slice, whole or as fragments
    std::vector<std::uint32_t> access_unit_stamps;  // time stamps of marked packets
    std::string ended;                              // why reading stopped early
    int rtp_packets = 0, rtcp_packets = 0;
    std::set<int> nal_types;

    std::string summary() const {
        std::string types;
        for (int type : nal_types) {
            types += " " + std::to_string(type);
        }
        return std::to_string(rtp_packets) + " RTP packets (NAL types" + types + "), " +
               std::to_string(rtcp_packets) + " RTCP, " +
               std::to_string(access_unit_stamps.size()) + " pictures";
    }
};

void note_nal(const std::vector<std::uint8_t> &nal, Seen &seen) {
    if (nal.empty()) {
        return;
    }
    const int type = nal[0] & 0x1f;
    if (type == 7 && !seen.size) {
        seen.size = sps_picture_size(nal);
    } else if (type == 5) {
        seen.key_frame = true;
    }
}

// H.264 over RTP: single NAL units, STAP-A aggregates and FU-A fragments.
void note_payload(const std::vector<std::uint8_t> &payload, Seen &seen) {
    if (payload.empty()) {
        return;
    }
    const int type = payload[0] & 0x1f;
    if (type == 24) {
        for (std::size_t at = 1; at + 2 <= payload.size();) {
            const std::size_t size = (payload[at] << 8) | payload[at + 1];
            at += 2;
            if (at + size > payload.size()) {
                break;
            }
            note_nal(std::vector<std::uint8_t>(payload.begin() + static_cast<long>(at),
                                               payload.begin() + static_cast<long>(at + size)),
                     seen);
            at += size;
        }
    } else if (type == 28 && payload.size() >= 2) {
        if ((payload[1] & 0x80) && (payload[1] & 0x1f) == 5) {
            seen.key_frame = true;
        }
    } else {
        note_nal(payload, seen);
    }
}

// Reads RTP packets until `access_units` whole pictures have come after the
// first sequence parameter set, or `bound` has passed.
Seen watch(BareRtspClient &client, int access_units, std::chrono::seconds bound) {
    Seen seen;
    const auto end = std::chrono::steady_clock::now() + bound;
    RtpPacket packet;
    while (static_cast<int>(seen.access_unit_stamps.size()) < access_units) {
        if (std::chrono::steady_clock::now() > end) {
            seen.ended = "time bound passed";
            break;
        }
        if (!client.next_packet(packet)) {
            seen.ended = "connection closed or silent for 10 s";
            break;
        }
        if (packet.channel != 0) {
            ++seen.rtcp_packets;
            continue;
        }
        ++seen.rtp_packets;
        if (!packet.payload.empty()) {
            seen.nal_types.insert(packet.payload[0] & 0x1f);
        }
        seen.payload_types.insert(packet.payload_type);
        note_payload(packet.payload, seen);
        if (packet.marker && seen.size) {
            seen.access_unit_stamps.push_back(packet.timestamp);
        }
    }
    return seen;
}

// The steps between the time stamps of successive pictures, in the 90 kHz
// RTP clock of H.264: whole frame periods (a frame the encoder was too slow
// for leaves a gap).
std::string steps_off_the_period(const std::vector<std::uint32_t> &stamps, std::uint32_t period) {
    std::string off;
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        const std::uint32_t step = stamps[i] - stamps[i - 1];
        if (step == 0 || step % period != 0) {
            off += " " + std::to_string(step);
        }
    }
    return off;
}

TEST(RtspServer, StreamsH264AtTheConfiguredSizeAndRate) {
    struct Case {
        int scale, quarter_turns;
        double subpages_per_second;
        PictureSize size;
    };
    const Case cases[] = {
        {1, 1, 32, {240, 320}},
        {2, 0, 16, {640, 480}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        Running running(enabled(c.scale, c.quarter_turns), c.subpages_per_second);
        std::string error;
        ASSERT_TRUE(running.server.start(error)) << error;
        EXPECT_EQ(running.server.encoder(), "x264enc");
        BareRtspClient client(running.server.port());
        ASSERT_EQ(client.play(), "RTSP/1.0 200 OK");
        EXPECT_NE(client.description().find("a=rtpmap:96 H264/90000"), std::string::npos)
            << client.description();
        const Seen seen = watch(client, 6, std::chrono::seconds(60));
        ASSERT_EQ(seen.ended, "") << seen.summary();
        EXPECT_EQ(seen.payload_types, std::set<int>{96});
        ASSERT_TRUE(seen.size) << "no sequence parameter set this reader follows";
        EXPECT_EQ(seen.size->width, c.size.width);
        EXPECT_EQ(seen.size->height, c.size.height);
        EXPECT_TRUE(seen.key_frame) << "no key frame for a client that just joined";
        const auto frames_per_second = c.subpages_per_second / 2;
        EXPECT_EQ(steps_off_the_period(seen.access_unit_stamps,
                                       static_cast<std::uint32_t>(90000 / frames_per_second)),
                  "");
    }
}

TEST(RtspServer, AccessControlDecidesEachRequest) {
    Running running(enabled(1), 16, viewer_or_token());
    std::string error;
    ASSERT_TRUE(running.server.start(error)) << error;
    struct Case {
        std::string query, headers, status;
    };
    const Case cases[] = {
        {"", "", "RTSP/1.0 401 Unauthorized"},
        {"", "Authorization: Basic dmlld2VyOndyb25n\r\n", "RTSP/1.0 401 Unauthorized"},
        {"?token=0123456789abcdee", "", "RTSP/1.0 401 Unauthorized"},
        {"", "Authorization: Basic dmlld2VyOnNlY3JldA==\r\n", "RTSP/1.0 200 OK"},
        {"?token=0123456789abcdef", "", "RTSP/1.0 200 OK"},
    };
    for (const Case &c : cases) {
        BareRtspClient client(running.server.port(), "/thermal" + c.query);
        const std::string answer =
            client.request("DESCRIBE", "", "Accept: application/sdp\r\n" + c.headers);
        EXPECT_EQ(BareRtspClient::status_line(answer), c.status) << c.query << c.headers;
        if (c.status != "RTSP/1.0 200 OK") {
            EXPECT_NE(answer.find("WWW-Authenticate: Basic realm=\"calvendra\""), std::string::npos)
                << answer;
        }
    }
}

TEST(RtspServer, EncodesOnlyWhileSomeoneWatches) {
    Running running(enabled(1), 16);
    std::string error;
    ASSERT_TRUE(running.server.start(error)) << error;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(running.server.stats().streams, 0);
    EXPECT_EQ(running.server.stats().frames_drawn, 0u) << "drew frames for nobody";
    {
        BareRtspClient client(running.server.port());
        ASSERT_EQ(client.play(), "RTSP/1.0 200 OK");
        const Seen seen = watch(client, 2, std::chrono::seconds(60));
        ASSERT_EQ(seen.ended, "") << seen.summary();
        EXPECT_EQ(running.server.stats().streams, 1);
    }
    EXPECT_TRUE(
        eventually([&] { return running.server.stats().streams == 0; }, std::chrono::seconds(10)))
        << "the pipeline still runs 10 s after its only client left";
    const auto drawn = running.server.stats().frames_drawn;
    EXPECT_GT(drawn, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(running.server.stats().frames_drawn, drawn) << "still drawing after the client left";
}

}  // namespace
}  // namespace calvendra::service::rtsp::testing
