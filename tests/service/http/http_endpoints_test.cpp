// The endpoints for programs and the server's defences, over real loopback
// sockets with a scripted sensor: query checking, shared encodings, the MJPEG
// stream, access control, the per-address limit and the header deadline
// against a slow-header attack from another loopback address.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "decoded_picture.h"
#include "eventually.h"
#include "http/web_server.h"
#include "http_request.h"
#include "loopback_client.h"
#include "scripted_sensor.h"
#include "server_fixture.h"

namespace calvendra::service::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using calvendra::test_support::eventually;

// "correct horse", hashed by mkpasswd (yescrypt and SHA-512).
constexpr const char kYescryptHash[] =
    "$y$j9T$JOn7S1Z6frtsX/Gls53mD0$/PGQTQSmEA09w0dUD2.2sCN7mrBf8qcodMBKZV/xe0.";
constexpr const char kSha512Hash[] =
    "$6$rounds=5000$kq.EV8hueeL7f0c9$fUiMRmHISqmY/ZDZpOgvG8LUWM8DJmf6F0Z22/"
    ".8w9mMPmhIEgMez2ihuRfFiBm3hw/3kVaGSTeUaLazYZyLv0";
constexpr const char kToken[] = "3f9c1b7e5a2d4c6f8e0a1b2c3d4e5f60";

// The value of an unlabelled sample in exposition text; -1 when absent.
double metric_value(const std::string &text, const std::string &name) {
    const std::size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::atof(text.c_str() + at + name.size() + 2);
}

class HttpEndpointsTest : public ServerFixture {
  protected:
    void start(ServerOptions options = ServerOptions()) {
        sensor.read_time = std::chrono::microseconds(5000);
        ASSERT_NO_FATAL_FAILURE(start_server(options));
        ASSERT_TRUE(eventually([&] { return hub.latest_seq() > 2; }));
    }

    // The sensor stops delivering: the latest frame stays the same.
    void hold_still() {
        sensor.stalled = true;
        const std::uint64_t seq = hub.latest_seq();
        std::this_thread::sleep_for(milliseconds(50));
        ASSERT_TRUE(eventually([&] {
            const std::uint64_t now = hub.latest_seq();
            std::this_thread::sleep_for(milliseconds(30));
            return now == hub.latest_seq() && now >= seq;
        }));
    }
};

// Width and height from a PNG's header chunk.
std::pair<int, int> png_size(const std::string &png) {
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) {
        return {0, 0};
    }
    auto word = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    return {word(16), word(20)};
}

TEST_F(HttpEndpointsTest, PictureOptionsShapeTheImage) {
    start();
    const struct {
        const char *target;
        const char *type;
        int width, height;
    } cases[] = {
        {"/snapshot.png", "image/png", 240, 320},
        {"/snapshot.png?scale=3&rotate=0", "image/png", 96, 72},
        {"/snapshot.png?scale=1&rotate=270&palette=iron&range=auto", "image/png", 24, 32},
        {"/snapshot.png?scale=20&smooth=1&rotate=180&range=-5.5:40", "image/png", 640, 480},
        {"/snapshot.png?palette=high-contrast&smooth&range=fixed", "image/png", 240, 320},
        {"/snapshot.jpg?quality=40&scale=2&rotate=0", "image/jpeg", 64, 48},
        {"/snapshot.jpg?palette=grey&smooth=0", "image/jpeg", 240, 320},
    };
    for (const auto &c : cases) {
        const auto reply = http_get(port, c.target);
        ASSERT_TRUE(reply) << c.target;
        ASSERT_EQ(reply->status, 200) << c.target << "\n" << reply->body;
        EXPECT_EQ(header_value(*reply, "Content-Type"), c.type) << c.target;
        int width = 0;
        int height = 0;
        if (std::string(c.type) == "image/png") {
            std::tie(width, height) = png_size(reply->body);
        } else {
            const auto decoded = test::decode_jpeg(reply->body.data(), reply->body.size());
            width = decoded.width;
            height = decoded.height;
        }
        EXPECT_EQ(width, c.width) << c.target;
        EXPECT_EQ(height, c.height) << c.target;
    }
}

TEST_F(HttpEndpointsTest, BadOptionsAreRefusedWithAMessage) {
    start();
    const struct {
        const char *target;
        const char *says;
    } cases[] = {
        {"/snapshot.png?scale=0", "scale takes a whole number from 1 to 20"},
        {"/snapshot.png?scale=21", "from 1 to 20"},
        {"/snapshot.png?scale=100000000000", "from 1 to 20"},
        {"/snapshot.png?scale=-2", "from 1 to 20"},
        {"/snapshot.png?scale=2.5", "from 1 to 20"},
        {"/snapshot.png?scale=", "from 1 to 20"},
        {"/snapshot.png?scale", "scale needs a value"},
        {"/snapshot.png?palette=sepia", "no palette 'sepia'; there are viewer, iron"},
        {"/snapshot.png?range=10", "range takes fixed, auto or MIN:MAX"},
        {"/snapshot.png?range=30:10", "MIN below MAX"},
        {"/snapshot.png?range=20:20", "MIN below MAX"},
        {"/snapshot.png?range=nan:5", "range takes"},
        {"/snapshot.png?range=-inf:5", "range takes"},
        {"/snapshot.png?range=0x10:0x20", "range takes"},
        {"/snapshot.png?range=1:1e300", "range takes"},
        {"/snapshot.png?rotate=45", "rotate takes 0, 90, 180 or 270"},
        {"/snapshot.png?rotate=360", "rotate takes"},
        {"/snapshot.png?smooth=maybe", "smooth takes"},
        {"/snapshot.png?quality=50", "unknown option 'quality'"},
        {"/snapshot.jpg?quality=0", "quality takes a whole number from 1 to 100"},
        {"/snapshot.jpg?fps=5", "unknown option 'fps'"},
        {"/stream.mjpg?fps=0", "fps takes a number above 0 and at most 64"},
        {"/stream.mjpg?fps=65", "at most 64"},
        {"/stream.mjpg?fps=1e999", "fps takes"},
        {"/snapshot.png?colour=red", "unknown option 'colour'"},
        {"/snapshot.png?scale=2&scale=3", "option 'scale' given twice"},
        {"/snapshot.png?palette=%zz", "malformed query"},
        {"/snapshot.png?palette=%00", "malformed query"},
        {"/frame.json?pretty=1", "unknown option 'pretty'; this resource takes raw"},
        {"/frame.csv?x", "unknown option 'x'"},
        {"/frame.json?raw=maybe", "raw takes 1 or 0"},
        {"/frame.csv?raw=1&raw=0", "option 'raw' given twice"},
        {"/stream?raw=2", "raw takes 1 or 0"},
        {"/stream?seq=1", "unknown option 'seq'"},
        {"/snapshot.png?raw=yes&raw=no", "option 'raw' given twice"},
        {"/metrics?name=y", "unknown option 'name'"},
    };
    for (const auto &c : cases) {
        const auto reply = http_get(port, c.target);
        ASSERT_TRUE(reply) << c.target;
        EXPECT_EQ(reply->status, 400) << c.target;
        EXPECT_NE(reply->body.find(c.says), std::string::npos) << c.target << ": " << reply->body;
    }
    const auto fine = http_get(port, "/snapshot.png");
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->status, 200);
}

TEST_F(HttpEndpointsTest, ClientsAskingForOneFrameShareOneEncoding) {
    // Connections of one round may still be closing when the next opens: room
    // for both under the per-address limit.
    ServerOptions options;
    options.per_address_limit = 32;
    start(options);
    hold_still();
    const std::uint64_t png_before = server->pictures().png_encodes();
    const std::uint64_t jpeg_before = server->pictures().jpeg_encodes();
    std::vector<std::thread> clients;
    std::vector<std::string> bodies(8);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        clients.emplace_back([&, i] {
            const auto reply = http_get(port, "/snapshot.png?scale=20&smooth=1");
            bodies[i] = reply && reply->status == 200 ? reply->body : "";
        });
    }
    for (auto &t : clients) {
        t.join();
    }
    for (const std::string &body : bodies) {
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(body, bodies[0]);
    }
    EXPECT_EQ(server->pictures().png_encodes(), png_before + 1);
    // Other options are another picture; the MJPEG stream's parts are the
    // snapshot's JPEG bytes.
    const auto other = http_get(port, "/snapshot.png?scale=19&smooth=1");
    ASSERT_TRUE(other);
    ASSERT_EQ(other->status, 200);
    EXPECT_EQ(server->pictures().png_encodes(), png_before + 2);
    const auto jpeg = http_get(port, "/snapshot.jpg");
    ASSERT_TRUE(jpeg);
    ASSERT_EQ(jpeg->status, 200);
    LoopbackConnection mjpeg;
    ASSERT_TRUE(mjpeg.connect(port));
    ASSERT_TRUE(mjpeg.send_all(get("/stream.mjpg")));
    std::string raw;
    ASSERT_TRUE(eventually([&] {
        mjpeg.receive(raw, milliseconds(20));
        return raw.find(jpeg->body) != std::string::npos;
    })) << "the stream's part is not the snapshot's JPEG";
    EXPECT_EQ(server->pictures().jpeg_encodes(), jpeg_before + 1);
}

// The parts of a multipart/x-mixed-replace body received so far.
std::vector<std::string> mjpeg_parts(const std::string &raw) {
    std::vector<std::string> parts;
    std::size_t at = raw.find("\r\n\r\n");  // end of the response head
    while (at != std::string::npos) {
        const std::size_t length_at = raw.find("Content-Length: ", at);
        if (length_at == std::string::npos) {
            break;
        }
        const std::size_t body = raw.find("\r\n\r\n", length_at);
        const std::size_t size = std::stoul(raw.substr(length_at + 16));
        if (body == std::string::npos || body + 4 + size > raw.size()) {
            break;
        }
        parts.push_back(raw.substr(body + 4, size));
        at = body + 4 + size;
    }
    return parts;
}

TEST_F(HttpEndpointsTest, MjpegSendsDecodableFramesAtMostAtTheAskedRate) {
    start();
    LoopbackConnection full;
    LoopbackConnection slow;
    ASSERT_TRUE(full.connect(port));
    ASSERT_TRUE(slow.connect(port));
    ASSERT_TRUE(full.send_all(get("/stream.mjpg?scale=4&rotate=0")));
    ASSERT_TRUE(slow.send_all(get("/stream.mjpg?fps=4")));
    std::string full_raw;
    std::string slow_raw;
    const auto begin = Clock::now();
    while (Clock::now() - begin < milliseconds(1000)) {
        full.receive(full_raw, milliseconds(10));
        slow.receive(slow_raw, milliseconds(10));
    }
    EXPECT_NE(full_raw.find("Content-Type: multipart/x-mixed-replace;boundary=calvendraframe"),
              std::string::npos);
    const auto parts = mjpeg_parts(full_raw);
    ASSERT_GE(parts.size(), 5u) << "frames arrive every 5 ms";
    const auto decoded = test::decode_jpeg(parts.back().data(), parts.back().size());
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, 128);
    EXPECT_EQ(decoded.height, 96);
    // Four a second, plus the first at once: never more, whatever the load.
    const auto slow_parts = mjpeg_parts(slow_raw);
    EXPECT_GE(slow_parts.size(), 1u);
    EXPECT_LE(slow_parts.size(), 6u);
}

TEST_F(HttpEndpointsTest, FrameJsonAndCsvCarryTheLatestFrame) {
    start();
    hold_still();
    const auto frame = hub.latest();
    const auto json = http_get(port, "/frame.json");
    const auto csv = http_get(port, "/frame.csv");
    ASSERT_TRUE(json && csv);
    ASSERT_EQ(json->status, 200);
    ASSERT_EQ(csv->status, 200);
    EXPECT_EQ(header_value(*json, "Content-Type"), "application/json");
    EXPECT_NE(json->body.find("\"seq\":" + std::to_string(frame->seq) + ","), std::string::npos);
    EXPECT_NE(csv->body.find("# seq=" + std::to_string(frame->seq) + " "), std::string::npos);
    // The scripted sensor's checkerboard halves: row 0 starts with the even
    // sub-page's value, which its last even read wrote.
    char first[32];
    std::snprintf(first, sizeof first, "[[%g,", static_cast<double>(frame->to[0]));
    EXPECT_NE(json->body.find(first), std::string::npos) << json->body.substr(0, 300);
}

TEST_F(HttpEndpointsTest, NoFrameYetIsServiceUnavailable) {
    sensor.set_up_results.assign(1000, -1);  // the sensor never answers
    ASSERT_NO_FATAL_FAILURE(start_server(ServerOptions()));
    for (const char *target : {"/snapshot.png", "/snapshot.jpg", "/frame.json", "/frame.csv"}) {
        const auto reply = http_get(port, target);
        ASSERT_TRUE(reply) << target;
        EXPECT_EQ(reply->status, 503) << target;
    }
    // Liveness says so too, with the reason, once the stall time (1 s) is over.
    std::optional<HttpReply> health;
    for (int i = 0; i < 100 && !(health && health->status == 503); ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        health = http_get(port, "/healthz");
    }
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503) << "within 5 s";
    EXPECT_EQ(health->body.rfind("not_set_up: the sensor is not set up after ", 0), 0u)
        << health->body;
    const auto metrics = http_get(port, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metric_value(metrics->body, "calvendra_sensor_ready"), 0);
}

std::string basic(const std::string &user_password) {
    return "Authorization: " + basic_credentials(user_password) + "\r\n";
}

TEST_F(HttpEndpointsTest, AccessControlWithATokenOrAHashedPassword) {
    for (const char *hash : {kYescryptHash, kSha512Hash}) {
        SCOPED_TRACE(hash);
        ServerOptions options;
        options.auth.bearer_token = kToken;
        options.auth.basic_user = "viewer";
        options.auth.password_hash = hash;
        start(options);
        const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
        const struct {
            const char *name;
            std::string target;
            std::string headers;
            int status;
        } cases[] = {
            {"no credentials", "/snapshot.png", "", 401},
            {"no credentials, page", "/", "", 401},
            {"no credentials, liveness", "/healthz", "", 200},
            {"token", "/snapshot.png", bearer, 200},
            {"token, metrics", "/metrics", bearer, 200},
            {"wrong token", "/frame.json",
             "Authorization: Bearer 3f9c1b7e5a2d4c6f8e0a1b2c3d4e5f61\r\n", 401},
            {"token prefix", "/frame.json", "Authorization: Bearer 3f9c1b7e\r\n", 401},
            {"password", "/frame.csv", basic("viewer:correct horse"), 200},
            {"password again (remembered)", "/", basic("viewer:correct horse"), 200},
            {"scheme names in any case", "/frame.csv",
             std::string("Authorization: bEARER ") + kToken + "\r\n", 200},
            {"basic in lower case", "/frame.csv",
             "authorization: basic " + basic("viewer:correct horse").substr(21), 200},
            {"two headers, right then wrong", "/frame.csv", bearer + basic("viewer:correct horsf"),
             400},
            {"two headers, wrong then right", "/frame.csv", basic("viewer:correct horsf") + bearer,
             400},
            {"password cut by a NUL", "/frame.csv",
             basic(std::string("viewer:correct horse\0junk", 25)), 401},
            {"wrong password", "/frame.csv", basic("viewer:correct horsf"), 401},
            {"wrong user", "/frame.csv", basic("admin:correct horse"), 401},
            {"no colon", "/frame.csv", basic("viewercorrect horse"), 401},
            {"not base64", "/frame.csv", "Authorization: Basic ***\r\n", 401},
            {"other scheme", "/frame.csv", "Authorization: Digest x\r\n", 401},
        };
        for (const auto &c : cases) {
            const auto reply = http_exchange(port, get(c.target, c.headers));
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(reply->status, c.status) << c.name;
            if (c.status == 401) {
                EXPECT_EQ(header_value(*reply, "WWW-Authenticate"),
                          "Basic realm=\"calvendra\", charset=\"UTF-8\"")
                    << c.name;
            }
        }
        const auto metrics = http_exchange(port, get("/metrics", bearer));
        ASSERT_TRUE(metrics);
        EXPECT_EQ(metric_value(metrics->body, "calvendra_http_auth_refusals_total"), 10);

        // Five wrong passwords in a row from this address: the next waits,
        // and is answered at once; one already remembered is not held.
        const auto held = http_exchange(port, get("/frame.csv", basic("viewer:correct horsf")));
        ASSERT_TRUE(held);
        EXPECT_EQ(held->status, 429);
        EXPECT_EQ(header_value(*held, "Retry-After"), "1");
        const auto known = http_exchange(port, get("/frame.csv", basic("viewer:correct horse")));
        ASSERT_TRUE(known);
        EXPECT_EQ(known->status, 200);
        TearDown();
        server.reset();
        loop.reset();
    }
}

// A slow-header attack: connections from `source` that send a request line and
// then one header byte every `pace`, for as long as the server keeps them.
class SlowClients {
  public:
    SlowClients(int port, const char *source, int count, milliseconds pace) {
        for (int i = 0; i < count; ++i) {
            LoopbackConnection c;
            if (c.connect(port, 0, source)) {
                connections_.push_back(std::move(c));
            }
        }
        thread_ = std::thread([this, pace] {
            while (!stop_) {
                for (auto &c : connections_) {
                    if (c.is_open() && !c.send_all(first_ ? "GET / HTTP/1.1\r\nX-Slow: " : "a",
                                                   milliseconds(50))) {
                        c.close();
                    }
                }
                first_ = false;
                std::this_thread::sleep_for(pace);
                for (auto &c : connections_) {
                    std::string ignored;
                    if (c.is_open() && !c.receive(ignored, milliseconds(0))) {
                        c.close();  // the server closed it
                    }
                }
            }
        });
    }
    ~SlowClients() {
        stop_ = true;
        thread_.join();
    }
    std::size_t open() {
        std::size_t n = 0;
        for (auto &c : connections_) {
            n += c.is_open() ? 1 : 0;
        }
        return n;
    }

  private:
    std::vector<LoopbackConnection> connections_;
    std::atomic<bool> stop_{false};
    bool first_ = true;
    std::thread thread_;
};

// Idle connections held open (and reopened when cut) from a few addresses,
// then from many: a new address is still served, and a stream at work is
// never the one closed to make room.
TEST_F(HttpEndpointsTest, AFewAddressesOrManyCannotLockOutANewOne) {
    start();  // 16 streams + 16 spare: 32 connections, 8 an address, 8 in reserve
    StreamReader events;
    ASSERT_TRUE(events.open(port, 0, "127.0.0.9"));
    ASSERT_TRUE(events.pump(milliseconds(500)));
    std::vector<LoopbackConnection> idle;
    auto hold = [&](const std::string &source) {
        LoopbackConnection c;
        if (c.connect(port, 0, source.c_str())) {
            idle.push_back(std::move(c));
        }
    };
    auto still_open = [&] {
        std::size_t n = 0;
        for (auto &c : idle) {
            std::string ignored;
            if (c.is_open() && c.receive(ignored, milliseconds(0))) {
                ++n;
            } else {
                c.close();
            }
        }
        return n;
    };
    for (int address = 1; address <= 4; ++address) {
        for (int i = 0; i < 8; ++i) {
            hold("127.0.1." + std::to_string(address));
        }
    }
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_LE(still_open(), 24u) << "four addresses took the reserve";
    auto served = [&](const char *source) {
        const auto reply = http_exchange(port, get("/healthz"), milliseconds(2000), source);
        return reply ? reply->status : 0;
    };
    EXPECT_EQ(served("127.0.2.1"), 200) << "a fifth address was locked out";

    for (int address = 1; address <= 40; ++address) {
        hold("127.0.3." + std::to_string(address));
    }
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_LE(still_open(), 31u);
    EXPECT_EQ(served("127.0.2.2"), 200) << "forty addresses locked out a new one";
    const std::size_t before = events.seqs().size();
    for (int i = 0; i < 10 && events.seqs().size() < before + 3; ++i) {
        ASSERT_TRUE(events.pump(milliseconds(200))) << "the working stream was closed";
    }
    EXPECT_GE(events.seqs().size(), before + 3) << "the stream stopped delivering";
}

TEST_F(HttpEndpointsTest, ASlowHeaderAttackFromOneAddressLeavesOthersServed) {
    ServerOptions options;
    options.per_address_limit = 8;
    options.header_timeout_seconds = 2;
    start(options);
    StreamReader events;
    ASSERT_TRUE(events.open(port, 0, "127.0.0.3"));
    LoopbackConnection mjpeg;
    ASSERT_TRUE(mjpeg.connect(port, 0, "127.0.0.3"));
    ASSERT_TRUE(mjpeg.send_all(get("/stream.mjpg?scale=2")));

    SlowClients attack(port, "127.0.0.2", 200, milliseconds(300));
    std::string mjpeg_raw;
    int pages = 0;
    const auto begin = Clock::now();
    while (Clock::now() - begin < milliseconds(3500)) {
        const auto page = http_exchange(port, get("/"), milliseconds(2000), "127.0.0.3");
        ASSERT_TRUE(page) << "the page did not load during the attack";
        ASSERT_EQ(page->status, 200);
        ++pages;
        events.pump(milliseconds(100));
        mjpeg.receive(mjpeg_raw, milliseconds(100));
    }
    EXPECT_GE(pages, 5);
    EXPECT_GE(events.seqs().size(), 20u) << "the event stream stalled";
    EXPECT_GE(mjpeg_parts(mjpeg_raw).size(), 5u) << "the MJPEG stream stalled";
    // Only the per-address limit was ever let in, and the deadline ended those
    // although they kept sending.
    EXPECT_EQ(attack.open(), 0u);
    const auto metrics = http_exchange(port, get("/metrics"), milliseconds(2000), "127.0.0.3");
    ASSERT_TRUE(metrics);
    const double cut = metric_value(metrics->body, "calvendra_http_header_timeouts_total");
    EXPECT_GE(cut, 8);
    EXPECT_LE(cut, 8 * 3) << "more attackers got in than one address may hold";
}

TEST_F(HttpEndpointsTest, OneAddressHoldsAtMostItsLimit) {
    ServerOptions options;
    options.per_address_limit = 4;
    start(options);
    std::vector<LoopbackConnection> idle(4);
    for (auto &c : idle) {
        ASSERT_TRUE(c.connect(port, 0, "127.0.0.4"));
    }
    // Let the server take them all before the next one knocks.
    ASSERT_TRUE(eventually([&] {
        const auto m = http_exchange(port, get("/metrics"), milliseconds(2000), "127.0.0.5");
        return m && metric_value(m->body, "calvendra_http_connections") == 5;
    }));
    const auto refused = http_exchange(port, get("/healthz"), milliseconds(1000), "127.0.0.4");
    EXPECT_FALSE(refused && refused->status == 200) << "a fifth connection was served";
    const auto other = http_exchange(port, get("/healthz"), milliseconds(2000), "127.0.0.5");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
    idle[0].close();
    ASSERT_TRUE(eventually([&] {
        const auto again = http_exchange(port, get("/healthz"), milliseconds(1000), "127.0.0.4");
        return again && again->status == 200;
    })) << "a freed slot was not given back";
}

TEST_F(HttpEndpointsTest, IdleAndTricklingConnectionsAreClosedAtTheDeadline) {
    ServerOptions options;
    options.header_timeout_seconds = 1;
    start(options);
    LoopbackConnection idle;
    ASSERT_TRUE(idle.connect(port));
    ASSERT_TRUE(idle.send_all("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n"));  // keep-alive
    LoopbackConnection trickle;
    ASSERT_TRUE(trickle.connect(port));
    ASSERT_TRUE(trickle.send_all("GET / HTTP/1.1\r\n"));
    std::string idle_raw;
    bool idle_open = true;
    bool trickle_open = true;
    const auto begin = Clock::now();
    while ((idle_open || trickle_open) && Clock::now() - begin < milliseconds(6000)) {
        if (idle_open) {
            idle_open = idle.receive(idle_raw, milliseconds(50));
        }
        if (trickle_open) {
            std::string ignored;
            trickle_open = trickle.send_all("X", milliseconds(50)) &&
                           trickle.receive(ignored, milliseconds(50));
        }
    }
    EXPECT_NE(idle_raw.find("200 OK"), std::string::npos) << "the first request was answered";
    EXPECT_FALSE(idle_open) << "an idle keep-alive connection stayed open";
    EXPECT_FALSE(trickle_open) << "a connection trickling its headers stayed open";
}

}  // namespace
}  // namespace calvendra::service::http
