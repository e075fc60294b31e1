// The server over real loopback sockets, with a scripted sensor behind the loop.
#include "http/web_server.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "http/frame_codec.h"
#include "http_request.h"
#include "loopback_client.h"
#include "scripted_sensor.h"
#include "server_fixture.h"

namespace calvendra::service::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using calvendra::test_support::eventually;

class WebServerTest : public ServerFixture {
  protected:
    // The read time has to be set before start_server(), which starts the loop over the sensor.
    // The default of 5000 microseconds caps the pace at about 200 frames a second, the figure that
    // the stalled-client test uses to turn seconds into frames.
    void start(int max_clients = 16, ServerLimits limits = ServerLimits(),
               std::chrono::microseconds read_time = std::chrono::microseconds(5000)) {
        sensor.read_time = read_time;
        ServerOptions options;
        options.max_clients = max_clients;
        start_server(options, limits);
    }
};

TEST_F(WebServerTest, ServesThePageAndItsFiles) {
    start();
    struct Case {
        const char *target;
        const char *type;
        const char *contains;
    };
    // The text looked for tells the files apart where status and type cannot: app.js and
    // false_colour.js share a content type, so a route serving the wrong one of them would fail
    // only on this.
    for (const Case &c : {Case{"/", "text/html; charset=utf-8", "<canvas id=\"thermal\""},
                          Case{"/app.js", "text/javascript; charset=utf-8", "EventSource"},
                          Case{"/false_colour.js", "text/javascript; charset=utf-8", "fround"},
                          Case{"/style.css", "text/css; charset=utf-8", "#thermal"}}) {
        const auto reply = http_get(port, c.target);
        ASSERT_TRUE(reply) << c.target;
        EXPECT_EQ(reply->status, 200) << c.target;
        EXPECT_EQ(header_value(*reply, "Content-Type"), c.type) << c.target;
        EXPECT_EQ(header_value(*reply, "X-Content-Type-Options"), "nosniff") << c.target;
        EXPECT_NE(reply->body.find(c.contains), std::string::npos) << c.target;
    }
    // A HEAD request must get the status that GET gets but no body; the request is written out by
    // hand because http_get() is for GET.
    const auto head =
        http_exchange(port, "HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
}

TEST_F(WebServerTest, APortInUseIsAnErrorNotASilentStart) {
    start();
    ServerOptions options;
    // The port the fixture's server already holds, so the second server must fail to bind. start()
    // has to return false and name both address and port in its message, not come up without a
    // listener.
    options.port = port;
    WebServer second(hub, nullptr, options);
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.1 port " + std::to_string(port)),
              std::string::npos)
        << error;
}

TEST_F(WebServerTest, StatusReportsTheSensorAndStreams) {
    start();
    // Waits until a frame has passed through the loop, since right after start() the sensor may
    // not have delivered one and sensorReady could still be false.
    ASSERT_TRUE(eventually([&] { return hub.latest_seq() > 0; }));
    const auto reply = http_get(port, "/status");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(header_value(*reply, "Content-Type"), "application/json");
    EXPECT_NE(reply->body.find("\"sensorReady\":true"), std::string::npos) << reply->body;
    EXPECT_NE(reply->body.find("\"maxStreams\":16"), std::string::npos) << reply->body;
}

TEST_F(WebServerTest, AlarmsInTheStatusAndAsStreamEvents) {
    EventLog events;
    std::string alarms = "[]";
    std::mutex alarms_mutex;
    ServerOptions options;
    options.port = 0;
    // Built by hand, not through start_server(), so that no sensor loop runs and no frame can
    // carry the events along. With no stats callback either, /status must still answer. TearDown()
    // copes with the missing loop.
    server = std::make_unique<WebServer>(hub, nullptr, options);
    // Alarms reach the server by two ways: a callback that gives the current list as JSON text for
    // /status, and the event log whose entries go out on the streams. The callback may run on a
    // server thread while the test changes the text, hence the mutex on both sides.
    server->set_alarms(
        [&] {
            std::lock_guard<std::mutex> lock(alarms_mutex);
            return alarms;
        },
        &events);
    std::string error;
    ASSERT_TRUE(server->start(error)) << error;
    port = server->port();
    events.append("event: alarm\ndata: {\"before\":1}\n\n");  // before the client: not sent
    StreamReader reader;
    ASSERT_TRUE(reader.open(port));
    // Status 200 shows that the stream has been accepted. Events appended before that could count
    // as older than the client and stay unsent, like the one above, and the wait for two events
    // would then run out.
    ASSERT_TRUE(eventually([&] {
        reader.pump(milliseconds(20));
        return reader.status() == 200;
    }));
    {
        std::lock_guard<std::mutex> lock(alarms_mutex);
        alarms = "[{\"name\":\"a\"}]";
    }
    events.append("event: alarm\ndata: {\"name\":\"a\",\"active\":true}\n\n");
    events.append("event: alarm\ndata: {\"name\":\"a\",\"active\":false}\n\n");
    // No frames flow (no sensor loop): the events go out on their own.
    ASSERT_TRUE(eventually([&] {
        reader.pump(milliseconds(20));
        return reader.named_events().size() >= 2;
    }));
    const auto &named = reader.named_events();
    // The wait stops at two or more, so asking for exactly two here also catches the early event,
    // which would have made three and come first.
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0].first, "alarm");
    EXPECT_EQ(named[0].second, "{\"name\":\"a\",\"active\":true}");
    EXPECT_EQ(named[1].second, "{\"name\":\"a\",\"active\":false}");
    const auto status = http_get(port, "/status");
    ASSERT_TRUE(status);
    // The list must appear exactly as the callback gave it, as the last member of the status
    // object, which is why the closing brace is part of the text looked for.
    EXPECT_NE(status->body.find(",\"alarms\":[{\"name\":\"a\"}]}"), std::string::npos)
        << status->body;
}

// One row of the refusal table: name only labels a failure, request is the raw text put on the
// socket, and status is the code that must come back.
struct BadRequest {
    const char *name;
    std::string request;
    int status;
};

// With count 100 this gives X-Field-0 to X-Field-99, about 1500 bytes in all. That is far less
// than the 9000-byte single header in the table, so the 431 expected for it comes from the number
// of headers, not their size.
std::string many_headers(int count) {
    std::string headers;
    for (int i = 0; i < count; ++i) {
        headers += "X-Field-" + std::to_string(i) + ": v\r\n";
    }
    return headers;
}

TEST_F(WebServerTest, RefusesBadRequestsWithTheRightStatus) {
    start();
    // Paths that climb out of the served files get the same 404 as an unknown path, whether the
    // dots and slashes are plain, percent-encoded or backslashes. Malformed escapes and an encoded
    // NUL are 400. The size limits are tried a little and far over, 3000 and 100000 characters for
    // the target, because a client must get a readable status even when its request is much larger
    // than the server will take.
    const BadRequest cases[] = {
        {"unknown path", get("/nope"), 404},
        {"dot-dot", get("/../../etc/passwd"), 404},
        {"encoded dot-dot", get("/%2e%2e/%2e%2e/etc/passwd"), 404},
        {"encoded slashes", get("/..%2f..%2fetc%2fpasswd"), 404},
        {"backslashes", get("/..%5c..%5cetc%5cpasswd"), 404},
        {"through a folder", get("/static/../../CMakeLists.txt"), 404},
        {"double slash", get("//etc/passwd"), 404},
        {"source file", get("/web_server.cpp"), 404},
        {"NUL escape", get("/index.html%00.js"), 400},
        {"bad escape", get("/%zz"), 400},
        {"absolute form", get("http://127.0.0.1/"), 400},
        {"extra word in request line", "GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", 400},
        {"not HTTP", "GET / FOO/1.1\r\nHost: a\r\n\r\n", 400},
        {"no protocol", "GET /\r\n\r\n", 400},
        {"unknown version", "GET / HTTP/9.9\r\nHost: a\r\n\r\n", 505},
        {"no Host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        {"header without colon", get("/", "NoColonHere\r\n"), 400},
        {"bad length", get("/", "Content-Length: many\r\n"), 400},
        {"POST", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
         405},
        {"PUT stream", "PUT /stream HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 405},
        {"DELETE", "DELETE /app.js HTTP/1.1\r\nHost: a\r\n\r\n", 405},
        {"OPTIONS", "OPTIONS /status HTTP/1.1\r\nHost: a\r\n\r\n", 405},
        {"body too large", get("/", "Content-Length: 100000\r\n"), 413},
        {"long target", get("/" + std::string(3000, 'a')), 414},
        {"huge target", get("/" + std::string(100000, 'a')), 414},
        {"long header", get("/", "X-Big: " + std::string(9000, 'a') + "\r\n"), 431},
        {"huge header", get("/", "X-Big: " + std::string(100000, 'a') + "\r\n"), 431},
        {"many headers", get("/", many_headers(100)), 431},
    };
    for (const BadRequest &c : cases) {
        const auto reply = http_exchange(port, c.request);
        ASSERT_TRUE(reply) << c.name << ": no reply";
        EXPECT_EQ(reply->status, c.status) << c.name << "\n" << reply->head;
        // An /etc/passwd file normally starts with a root: entry, so this catches its contents in
        // a reply whatever status came with it.
        EXPECT_EQ(reply->body.find("root:"), std::string::npos) << c.name;
        // HTTP asks that a 405 reply list the methods the resource does take, and here those are
        // the same for each path tried.
        if (c.status == 405) {
            EXPECT_EQ(header_value(*reply, "Allow"), "GET, HEAD") << c.name;
        }
    }
    // The server is still fine afterwards.
    const auto page = http_get(port, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
}

// Temperatures that ScriptedSensor produced for frame `seq`.
void expect_scripted_frame(const std::string &data, std::uint64_t seq, float scene) {
    // The temperatures sit in the event data as an encoded string after this key. In {"to":"AB"}
    // the key is found at 1 and is 6 long, so the text starts at 7; the closing quote is at 9,
    // which gives a length of 9 - 1 - 6 = 2.
    const std::string key = "\"to\":\"";
    const std::size_t begin = data.find(key);
    ASSERT_NE(begin, std::string::npos) << data.substr(0, 80);
    const std::size_t end = data.find('"', begin + key.size());
    std::vector<float> to;
    ASSERT_TRUE(decode_temperatures(data.substr(begin + key.size(), end - begin - key.size()), to));
    ASSERT_EQ(to.size(), static_cast<std::size_t>(core::kPixelCount));
    // Odd frames renew subpage 0 and even frames subpage 1, in a chessboard pattern over rows of
    // 32 pixels. In frame 1 the pixels with an even row plus column read scene + 1 and the others
    // scene + 0; in frame 2 the odd ones read scene + 2 and the even ones keep scene + 1.
    const int subpage = static_cast<int>((seq - 1) % 2);
    for (int n = 0; n < core::kPixelCount; ++n) {
        const bool fresh = ((n / 32 + n % 32) % 2) == subpage;
        const float expected = scene + static_cast<float>(fresh ? seq : seq - 1);
        // Compared with == and not a tolerance, because the stream must carry each float without
        // loss. ASSERT stops at the first wrong pixel, so one bad frame does not print hundreds of
        // failures.
        ASSERT_EQ(to[n], expected) << "pixel " << n << " of frame " << seq;
    }
}

TEST_F(WebServerTest, StreamDeliversEveryFrameInOrderBitForBit) {
    start(16, ServerLimits(), std::chrono::microseconds(10000));
    StreamReader reader;
    ASSERT_TRUE(reader.open(port));
    // Twenty frames at 10 ms each need about 0.2 s; the 5 s deadline only keeps a stuck stream
    // from hanging the test, and the size check after the loop then reports it.
    const auto deadline = Clock::now() + milliseconds(5000);
    while (reader.seqs().size() < 20 && Clock::now() < deadline) {
        reader.pump(milliseconds(50));
    }
    EXPECT_EQ(reader.status(), 200);
    const auto &seqs = reader.seqs();
    ASSERT_GE(seqs.size(), 20u);
    // A client may join at any frame, so the first number is free and only the steps are checked:
    // 7, 8, 9 passes and 7, 9 fails.
    for (std::size_t i = 1; i < seqs.size(); ++i) {
        EXPECT_EQ(seqs[i], seqs[i - 1] + 1) << "a frame was skipped at " << i;
    }
    expect_scripted_frame(reader.last_data(), seqs.back(), sensor.scene);
}

TEST_F(WebServerTest, ManyClientsAllKeepUpAndTheLimitHolds) {
    constexpr int kClients = 10;
    start(kClients, ServerLimits(), std::chrono::microseconds(15000));  // about 64 frames/s
    std::vector<StreamReader> readers(kClients);
    // Each from an address of its own: one address may hold only a few connections.
    std::vector<std::string> sources;
    for (int c = 0; c < kClients; ++c) {
        sources.push_back("127.0.1." + std::to_string(c + 1));
    }
    for (int c = 0; c < kClients; ++c) {
        ASSERT_TRUE(readers[c].open(port, 0, sources[c].c_str()));
    }
    // All ten places must be taken before the extra client comes, or it might get one of them and
    // see 200 instead of 503.
    ASSERT_TRUE(eventually([&] { return server->active_streams() == kClients; }));

    StreamReader extra;
    ASSERT_TRUE(extra.open(port));
    extra.pump(milliseconds(500));
    EXPECT_EQ(extra.status(), 503) << "a client over the limit is turned away";

    const std::uint64_t first = hub.latest_seq();
    std::vector<std::thread> threads;
    for (auto &reader : readers) {
        // One thread for each reader, so that all of them read during the same 1.5 s. Read one
        // after another, the later ones would sit unread and look as if they had fallen behind.
        threads.emplace_back([&reader] { reader.pump(milliseconds(1500)); });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    const std::uint64_t produced = hub.latest_seq() - first;
    // At about 64 frames a second, 1.5 s should give some 96 frames; asking for more than 30
    // leaves room for a slow machine yet makes sure the checks below have frames to judge.
    ASSERT_GT(produced, 30u);
    for (int c = 0; c < kClients; ++c) {
        const auto &seqs = readers[c].seqs();
        ASSERT_FALSE(seqs.empty()) << "client " << c;
        // Every frame from the client's first on, in order, up to about the last
        // produced (the clients' reading windows start up to a few frames apart).
        EXPECT_GE(seqs.back() + 15, first + produced) << "client " << c << " fell behind";
        for (std::size_t i = 1; i < seqs.size(); ++i) {
            ASSERT_EQ(seqs[i], seqs[i - 1] + 1) << "client " << c << " skipped at " << i;
        }
    }

    // A client that goes away frees its place.
    readers[0].connection().close();
    // The server has to notice the closed socket first; only when the count is down from 10 to 9
    // is there a place for the late client.
    ASSERT_TRUE(eventually([&] { return server->active_streams() == kClients - 1; }));
    StreamReader late;
    ASSERT_TRUE(late.open(port));
    late.pump(milliseconds(300));
    EXPECT_EQ(late.status(), 200);
}

TEST_F(WebServerTest, ClientThatStopsReadingHoldsUpNobody) {
    ServerLimits limits;
    // Short, so that the stalled clients are dropped within the 8 s that the last check waits for
    // them.
    limits.idle_timeout_seconds = 2;
    limits.event_threads = 1;  // every connection on one loop thread, the stalled ones' too
    start(16, limits);
    // Neither stalled connection is read after its request is sent, so the server's output for it
    // backs up while the healthy client shares the same event thread.
    LoopbackConnection stalled;
    ASSERT_TRUE(stalled.connect(port, 4096));
    ASSERT_TRUE(stalled.send_all("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n"));
    LoopbackConnection stalled_mjpeg;
    ASSERT_TRUE(stalled_mjpeg.connect(port, 4096));
    // Small parts, so that the loop's few encodes for it stay short under an
    // emulator too, yet enough bytes a second to fill the kernel's buffers soon.
    ASSERT_TRUE(stalled_mjpeg.send_all("GET /stream.mjpg?scale=4 HTTP/1.1\r\nHost: a\r\n\r\n"));
    StreamReader healthy;
    ASSERT_TRUE(healthy.open(port));
    ASSERT_TRUE(eventually([&] { return server->active_streams() == 3; }));

    const std::uint64_t first = hub.latest_seq();
    const auto begin = Clock::now();
    healthy.pump(milliseconds(3000));
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // At 200 frames a second, 3 s should give about 600 frames. Half of that, 300, is the floor
    // for the sensor loop, and the healthy client must hold at least nine tenths of whatever was
    // really produced.
    const std::uint64_t produced = hub.latest_seq() - first;
    // The sensor reads every 5 ms; allow for a busy machine, not for a stall.
    EXPECT_GT(produced, static_cast<std::uint64_t>(seconds * 200 * 0.5))
        << "the sensor loop slowed";
    EXPECT_GE(healthy.seqs().size(), produced * 9 / 10);
    for (std::size_t i = 1; i < healthy.seqs().size(); ++i) {
        ASSERT_EQ(healthy.seqs()[i], healthy.seqs()[i - 1] + 1) << "the healthy client skipped";
    }
    // The stalled clients are dropped once they have made no progress for the idle time.
    EXPECT_TRUE(eventually([&] { return server->active_streams() == 1; }, milliseconds(8000)));
}

// Threads of this process now: the server's, the sensor loop's and the test's.
std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR *tasks = ::opendir("/proc/self/task")) {
        while (const dirent *entry = ::readdir(tasks)) {
            // Linux lists one numbered entry per thread here; the test leaves out the names that
            // begin with a dot, . and .., by adding 0 for them and 1 for the rest.
            count += entry->d_name[0] != '.';
        }
        ::closedir(tasks);
    }
    return count;
}

TEST_F(WebServerTest, ClientsComingAndGoingAddNoThreadsAndLeaveTheSensorAlone) {
    constexpr int kClients = 48;
    start(kClients);  // the sensor reads every 5 ms
    ASSERT_TRUE(eventually([&] { return hub.latest_seq() > 0; }));
    // Taken once a frame has arrived, when the server's threads and the sensor loop's are already
    // running, so that their own start is not mistaken for growth caused by clients.
    const std::size_t idle_threads = thread_count();
    // Gives the frames per second that the hub gained while during() ran. It divides by the
    // measured time, not the planned second, because a round that is under way when the second
    // ends is still finished.
    const auto rate = [&](auto &&during) {
        const std::uint64_t first = hub.latest_seq();
        const auto begin = Clock::now();
        during();
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        return static_cast<double>(hub.latest_seq() - first) / seconds;
    };
    const double quiet = rate([] { std::this_thread::sleep_for(milliseconds(1000)); });

    std::size_t most_threads = 0;
    int rounds = 0;
    const double busy = rate([&] {
        const auto until = Clock::now() + milliseconds(1000);
        while (Clock::now() < until) {
            // All from this thread: sockets only, so every new thread would be the server's.
            std::vector<StreamReader> readers(kClients);
            for (int c = 0; c < kClients; ++c) {
                const std::string source = "127.0.2." + std::to_string(c + 1);
                ASSERT_TRUE(readers[c].open(port, 0, source.c_str()));
            }
            ASSERT_TRUE(eventually([&] { return server->active_streams() == kClients; }))
                << "not every client got its stream in round " << rounds;
            for (auto &reader : readers) {
                reader.pump(milliseconds(5));
            }
            // Counted while all 48 streams are open, since threads made for clients could be gone
            // again once the sockets close.
            most_threads = std::max(most_threads, thread_count());
            for (auto &reader : readers) {
                reader.connection().close();
            }
            // The limit equals the number of clients, so a single stream left over from this round
            // would cost a client of the next round its place.
            ASSERT_TRUE(eventually([&] { return server->active_streams() == 0; }))
                << "the clients of round " << rounds << " were not let go";
            ++rounds;
        }
    });
    EXPECT_GE(rounds, 1);
    EXPECT_EQ(most_threads, idle_threads) << kClients << " open streams added threads";
    // The sensor's own pace (5 ms sleeps) both times; allow for a busy
    // machine (or an emulated one), not for the clients holding the sensor
    // thread up.
    EXPECT_GT(busy, quiet * 0.5) << "quiet " << quiet << " frames/s, with clients " << busy;
}

TEST_F(WebServerTest, EncodesEachMessageOnceAndOnlyWhileSomeoneAsks) {
    start();
    ASSERT_TRUE(eventually([&] { return hub.latest_seq() >= 10; }));
    // At least ten frames have gone through the hub by now, so a server that encoded on every
    // frame would show it here.
    EXPECT_EQ(server->events().encodes(), 0u) << "nobody asked, yet messages were encoded";

    std::vector<StreamReader> readers(3);
    for (auto &reader : readers) {
        ASSERT_TRUE(reader.open(port));
    }
    ASSERT_TRUE(eventually([&] { return server->active_streams() == 3; }));
    // The counter runs from the server's start, so its value is kept here and only the growth is
    // set against the frames of the same window.
    const std::uint64_t encoded_before = server->events().encodes();
    const std::uint64_t first = hub.latest_seq();
    for (int round = 0; round < 20; ++round) {
        for (auto &reader : readers) {
            reader.pump(milliseconds(10));
        }
    }
    std::uint64_t sent = 0;
    for (auto &reader : readers) {
        ASSERT_FALSE(reader.seqs().empty());
        sent += reader.seqs().size();
        reader.connection().close();
    }
    // The final count is read only after the last stream is gone, so that no message is still
    // being encoded for a client.
    ASSERT_TRUE(eventually([&] { return server->active_streams() == 0; }));
    const std::uint64_t encoded = server->events().encodes();
    const std::uint64_t frames = hub.latest_seq() - first;
    // Once per frame whatever the number of clients (a frame or two either
    // side of the window), not once per message sent.
    EXPECT_LE(encoded - encoded_before, frames + 2) << sent << " messages sent";
    // With three clients sharing, sent comes near three times encoded. If encoded is 100, more
    // than 150 messages must have gone out; one encode for each message sent would give no more
    // than 100.
    EXPECT_GT(sent, encoded + encoded / 2) << "the clients should have shared messages";

    // Ten more frames pass with no stream open, and the counter must stand exactly where it was.
    const std::uint64_t seq = hub.latest_seq();
    ASSERT_TRUE(eventually([&] { return hub.latest_seq() >= seq + 10; }));
    EXPECT_EQ(server->events().encodes(), encoded) << "encoding went on with nobody asking";
}

TEST_F(WebServerTest, StopEndsOpenStreamsPromptly) {
    start();
    std::vector<StreamReader> readers(3);
    for (auto &reader : readers) {
        ASSERT_TRUE(reader.open(port));
        reader.pump(milliseconds(100));
    }
    const auto begin = Clock::now();
    // Stopped while the hub is open and the loop still publishes, unlike TearDown(), which closes
    // the hub first. TearDown() then calls stop() a second time, so stop() has to bear being
    // repeated.
    server->stop();
    EXPECT_LT(Clock::now() - begin, milliseconds(2000));
    for (auto &reader : readers) {
        // Fails only if the read succeeds and the stream has still not ended; a failed read and a
        // noticed end both count as the stream being over.
        EXPECT_FALSE(reader.pump(milliseconds(500)) && !reader.ended())
            << "the stream should end with the server";
    }
}

}  // namespace
}  // namespace calvendra::service::http
