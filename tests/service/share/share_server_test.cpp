// The share socket over real Unix sockets: what a subscriber receives, what
// a slow one loses, who is turned away, and the socket file's life.
#include <grp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "share/subpage_share.h"
#include "share_fixture.h"

namespace calvendra::service::share {
namespace {

using share::ShareOptions;
using share::ShareServer;

// Polls a condition for up to five seconds, every 50 µs: records pass fast.
template <typename Condition>
bool eventually(Condition condition) {
    return test_support::eventually(condition, std::chrono::milliseconds(5000),
                                    std::chrono::microseconds(50));
}

// Each test builds its servers and subscribers as locals, which go before the fixture's members,
// so the feed a server is given and the folder its socket lives in outlast it. googletest makes a
// fresh fixture for every test, so no socket file or record carries over.
class ShareServerTest : public ::testing::Test {
  protected:
    ShareOptions options(std::size_t queued = 16, std::size_t subscribers = 8) {
        ShareOptions o;
        o.path = scratch.file("share.sock");
        o.queued_records = queued;
        o.max_subscribers = subscribers;
        return o;
    }
    std::string server_path() const { return scratch.file("share.sock"); }
    // A connect succeeds as soon as the kernel has queued it, before the server has accepted
    // anybody, so tests wait for the server's own count before they rely on a subscriber. The
    // ASSERT here leaves only this helper; the calling test goes on.
    void wait_for_subscribers(const ShareServer &server, std::uint64_t count) {
        ASSERT_TRUE(eventually([&] { return server.stats().subscribers == count; }))
            << server.stats().subscribers << " subscribers, expected " << count;
    }

    ScratchDir scratch;
    ScriptedFeed feed;
};

TEST_F(ShareServerTest, SubscriberGetsTheHeaderThenEveryRecordInOrder) {
    const rec::Header header = make_header(3);
    feed.set_header(header);
    ShareServer server(feed, options());
    std::string error;
    ASSERT_TRUE(server.listen(error)) << error;
    server.start();
    Subscriber subscriber(server_path());
    ASSERT_TRUE(subscriber.connected());
    wait_for_subscribers(server, 1);
    // All five are published before any is read. They fit the default queue of 16, so none has to
    // be dropped even if the subscriber's socket took nothing.
    for (std::uint32_t i = 1; i <= 5; ++i) {
        feed.publish(make_record(i, i % 2));
    }
    rec::Header got;
    ASSERT_TRUE(subscriber.read_header(got));
    EXPECT_EQ(got.eeprom, header.eeprom);
    EXPECT_EQ(got.settings.start_unix_ns, header.settings.start_unix_ns);
    for (std::uint32_t i = 1; i <= 5; ++i) {
        rec::SubPageRecord record;
        ASSERT_TRUE(subscriber.next(record)) << "record " << i;
        // make_record leaves the sequence alone, so the number checked here was given along the
        // way: the feed counts from 1, as i does.
        EXPECT_EQ(record.sequence, i);
        EXPECT_EQ(record.frame, make_record(i, i % 2).frame) << "record " << i;
        EXPECT_EQ(record.timestamp_ns, make_record(i, i % 2).timestamp_ns);
    }
}

TEST_F(ShareServerTest, SlowSubscriberLosesItsOldestRecordsAndNobodyElseAny) {
    feed.set_header(make_header(1));
    ShareServer server(feed, options(/*queued=*/128));
    std::string error;
    ASSERT_TRUE(server.listen(error)) << error;
    server.start();
    Subscriber fast(server_path()), slow(server_path());
    wait_for_subscribers(server, 2);

    constexpr std::uint32_t kRecords = 1000;  // far more than a socket buffer and the queue
    std::vector<std::uint32_t> fast_got;
    std::atomic<std::size_t> fast_count{0};
    // Only this thread touches fast_got until the join. The main thread follows its progress
    // through the atomic fast_count, which is set after the push, so a count of i means i records
    // are already stored.
    std::thread reader([&] {
        rec::Header header;
        rec::SubPageRecord record;
        if (!fast.read_header(header)) {
            return;
        }
        while (fast_got.size() < kRecords && fast.next(record)) {
            fast_got.push_back(record.sequence);
            fast_count = fast_got.size();
        }
    });
    // In step with the fast subscriber, so that it can lose nothing however
    // slow this machine is, while the slow one's queue overflows.
    for (std::uint32_t i = 1; i <= kRecords; ++i) {
        feed.publish(make_record(i, i % 2));
        // Leaves the loop rather than the test, because the reader thread must be joined first.
        // The join still ends: a read that gets nothing for five seconds counts as the end of the
        // stream.
        if (!eventually([&] { return fast_count >= i; })) {
            break;
        }
    }
    reader.join();
    ASSERT_EQ(fast_got.size(), kRecords);
    for (std::uint32_t i = 0; i < kRecords; ++i) {
        ASSERT_EQ(fast_got[i], i + 1);
    }

    // The slow one now reads what it was left: in order, up to the newest.
    rec::Header header;
    ASSERT_TRUE(slow.read_header(header));
    std::vector<std::uint32_t> slow_got;
    rec::SubPageRecord record;
    // Stops at the newest record, since the stream stays open and one more read would sit out the
    // five-second timeout.
    while ((slow_got.empty() || slow_got.back() < kRecords) && slow.next(record)) {
        slow_got.push_back(record.sequence);
    }
    ASSERT_FALSE(slow_got.empty());
    EXPECT_EQ(slow_got.back(), kRecords) << "the newest record reaches the slow subscriber";
    EXPECT_LT(slow_got.size(), kRecords);
    for (std::size_t i = 1; i < slow_got.size(); ++i) {
        ASSERT_LT(slow_got[i - 1], slow_got[i]);
    }
    // The drop counter has to explain every gap: if the slow subscriber read 300 of the 1000, it
    // must stand at 700. The fast one read all of its own, so it adds nothing.
    EXPECT_EQ(server.stats().records_dropped, kRecords - slow_got.size());
}

// Peers that write junk as fast as they can, and reconnect when cut off,
// cost a viewer not one record, and each is cut off after its small budget.
TEST_F(ShareServerTest, FloodingPeersAreCutOffAndDelayNobodysRecords) {
    feed.set_header(make_header(1));
    ShareServer server(feed, options());
    std::string error;
    ASSERT_TRUE(server.listen(error)) << error;
    server.start();
    std::atomic<bool> flooding{true};
    std::vector<std::thread> flooders;
    for (int f = 0; f < 3; ++f) {
        flooders.emplace_back([&] {
            const std::vector<std::uint8_t> junk(65536, 0xA5);
            while (flooding) {
                const int fd = connect_to(server_path());
                // MSG_NOSIGNAL turns a write to a closed connection into an error; without it
                // SIGPIPE would end the whole test program. The error ends the inner loop, and the
                // outer one connects again for as long as flooding is set.
                while (flooding && fd >= 0 &&
                       send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) > 0) {
                }
                if (fd >= 0) {
                    close(fd);
                }
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return server.stats().flooders_dropped >= 3; }))
        << "no flooding peer was cut off";
    Subscriber viewer(server_path());
    ASSERT_TRUE(viewer.connected());
    rec::Header header;
    ASSERT_TRUE(viewer.read_header(header)) << "the header did not reach the viewer";
    constexpr std::uint32_t kRecords = 200;
    std::uint32_t got = 0;
    for (std::uint32_t i = 1; i <= kRecords; ++i) {
        feed.publish(make_record(i, i % 2));
        rec::SubPageRecord record;
        // Each record is read before the next is published, so the viewer never has a backlog of
        // its own: a missing record could not be put down to a slow reader or a full queue.
        ASSERT_TRUE(viewer.next(record)) << "record " << i << " did not come";
        ASSERT_EQ(record.sequence, i);
        ++got;
    }
    flooding = false;
    for (auto &t : flooders) {
        t.join();
    }
    EXPECT_EQ(got, kRecords);  // every one, in order (the flooders lose theirs)
}

// The sensor set up again: the new header reaches every subscriber before the
// new session's first record, and no record of the old one comes after it.
TEST_F(ShareServerTest, NewSessionsHeaderComesBeforeItsFirstRecord) {
    feed.set_header(make_header(1));
    ShareServer server(feed, options());
    std::string error;
    ASSERT_TRUE(server.listen(error)) << error;
    server.start();
    Subscriber a(server_path()), b(server_path());
    wait_for_subscribers(server, 2);
    feed.publish(make_record(1, 1));
    feed.publish(make_record(2, 0));
    // Two records to two subscribers make four sends. Waiting for them puts the change of header
    // after record 2 has gone out to both, so its place in the stream is known.
    ASSERT_TRUE(eventually([&] { return server.stats().records_sent == 4; }));
    feed.set_header(make_header(2));
    feed.publish(make_record(3, 1));
    for (Subscriber *s : {&a, &b}) {
        std::vector<std::string> events;
        // The handler can only run inside a read, ahead of the record that follows the header, so
        // events holds both in stream order. The opening header is taken by read_header and does
        // not show up there.
        s->take_headers([&](const rec::Header &h) {
            events.push_back(h.eeprom == make_header(2).eeprom ? "new header" : "old header");
        });
        rec::Header first;
        ASSERT_TRUE(s->read_header(first));
        EXPECT_EQ(first.eeprom, make_header(1).eeprom);
        rec::SubPageRecord record;
        for (int i = 0; i < 3 && s->next(record); ++i) {
            events.push_back("record " + std::to_string(record.sequence));
        }
        EXPECT_EQ(events,
                  (std::vector<std::string>{"record 1", "record 2", "new header", "record 3"}));
    }
    // Counted per subscriber: one new header to two of them makes 2; the opening headers are left
    // out.
    EXPECT_EQ(server.stats().headers_resent, 2u);
}

TEST_F(ShareServerTest, TurnsAwaySubscribersBeyondTheLimitAndBeforeTheSensorIsSetUp) {
    ShareServer server(feed, options(16, /*subscribers=*/2));
    std::string error;
    ASSERT_TRUE(server.listen(error)) << error;
    server.start();
    {
        Subscriber early(server_path());
        rec::Header header;
        EXPECT_FALSE(early.read_header(header)) << "no header before the sensor is set up";
    }
    feed.set_header(make_header(2));
    Subscriber first(server_path()), second(server_path());
    // Both places must be taken before the third connects, or it might get one of them.
    wait_for_subscribers(server, 2);
    Subscriber third(server_path());
    rec::Header header;
    // Being turned away shows as a stream without a header; the connect itself may well succeed.
    EXPECT_FALSE(third.read_header(header)) << "a third subscriber over the limit of two";
    EXPECT_TRUE(first.read_header(header));
    // The early one and the third. Neither is counted among the subscribers, which stay at two.
    EXPECT_EQ(server.stats().turned_away, 2u);
    EXPECT_EQ(server.stats().subscribers, 2u);
}

TEST_F(ShareServerTest, SocketFileHasTheModeAndGroupAndGoesAtStop) {
    feed.set_header(make_header(1));
    ShareOptions o = options();
    o.mode = 0640;
    // Root may give the socket any group; anyone else only one of their own.
    const gid_t gid = geteuid() == 0 ? 1 : getegid();
    const group *entry = getgrgid(gid);
    ASSERT_NE(entry, nullptr);
    o.group = entry->gr_name;
    ShareServer server(feed, o);
    std::string error;
    ASSERT_TRUE(server.listen(error)) << error;
    server.start();
    struct stat info;
    ASSERT_EQ(stat(o.path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_gid, gid);
    server.stop();
    EXPECT_NE(stat(o.path.c_str(), &info), 0) << "the socket file is removed at stop";
}

TEST_F(ShareServerTest, ReplacesAStaleSocketButNeitherALiveOneNorAnotherFile) {
    feed.set_header(make_header(1));
    const std::string path = server_path();
    {
        // What a killed service leaves: the file, nobody listening.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // Closing a bound Unix socket leaves its file in place, and nobody ever listened on it, so
        // a connect there is refused.
        close(fd);
    }
    ShareServer first(feed, options());
    std::string error;
    ASSERT_TRUE(first.listen(error)) << error;
    first.start();

    ShareServer second(feed, options());
    EXPECT_FALSE(second.listen(error));
    EXPECT_NE(error.find("another program"), std::string::npos) << error;
    // A refused listen must not have removed or replaced the file: a client still gets through to
    // the first server.
    EXPECT_TRUE(Subscriber(path).connected()) << "the running one keeps its socket";
    // The socket file has to go before a plain file can be written under the same name.
    first.stop();

    std::ofstream(path) << "not a socket";
    ShareServer third(feed, options());
    EXPECT_FALSE(third.listen(error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    std::ifstream kept(path);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "not a socket");
}

// The service's side: records from the frame hub, the hub's header, and the
// counts on /metrics.
TEST_F(ShareServerTest, ServiceSharesTheHubsRecordsAndCountsItsViewers) {
    core::FrameHub hub;
    hub.set_header(std::make_shared<const rec::Header>(make_header(4)));
    core::MetricsRegistry metrics;
    SubpageShare share(hub, options(), metrics);
    std::string error;
    ASSERT_TRUE(share.listen(error)) << error;
    share.start();
    Subscriber subscriber(server_path());
    ASSERT_TRUE(eventually([&] { return share.stats().subscribers == 1; }));
    core::ThermalFrame frame;
    frame.record = make_record(9, 1);
    hub.publish(frame);

    rec::Header header;
    ASSERT_TRUE(subscriber.read_header(header));
    EXPECT_EQ(header.eeprom, make_header(4).eeprom);
    rec::SubPageRecord record;
    ASSERT_TRUE(subscriber.next(record));
    EXPECT_EQ(record.frame, make_record(9, 1).frame);
    EXPECT_EQ(record.sequence, hub.latest_seq()) << "numbered as the hub numbers its frames";

    std::vector<std::string> rejected;
    // Having read the record does not prove that the counter has moved yet, so it is polled. A
    // family that is absent gives false and ends in the timeout.
    ASSERT_TRUE(eventually([&] {
        for (const auto &family : metrics.collect(&rejected)) {
            if (family.name == "calvendra_share_records_sent_total") {
                return family.samples.at(0).value == 1;
            }
        }
        return false;
    }));
    for (const auto &family : metrics.collect(&rejected)) {
        if (family.name == "calvendra_share_subscribers") {
            EXPECT_EQ(family.samples.at(0).value, 1);
        }
    }
    // The message is built only when the check fails, so front() is not called on an empty vector.
    EXPECT_TRUE(rejected.empty()) << rejected.front();
}

TEST(ShareOptions, RefusesValuesThatCannotWork) {
    struct Case {
        const char *what;
        ShareOptions options;
    };
    // Starts from the defaults with a usable path and changes one thing, so a refusal can only
    // come from that change.
    auto with = [](auto change) {
        ShareOptions o;
        o.path = "/run/calvendra/share.sock";
        change(o);
        return o;
    };
    const Case cases[] = {
        {"empty path", with([](ShareOptions &o) { o.path.clear(); })},
        {"path beyond a socket address", with([](ShareOptions &o) { o.path.assign(120, 'x'); })},
        {"mode with the sticky bit", with([](ShareOptions &o) { o.mode = 01660; })},
        {"no subscriber allowed", with([](ShareOptions &o) { o.max_subscribers = 0; })},
        {"no record queued", with([](ShareOptions &o) { o.queued_records = 0; })},
    };
    std::string error;
    EXPECT_TRUE(check_share_options(with([](ShareOptions &) {}), error)) << error;
    for (const Case &c : cases) {
        // Cleared so that a message left by the case before cannot pass for this one's.
        error.clear();
        EXPECT_FALSE(check_share_options(c.options, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

}  // namespace
}  // namespace calvendra::service::share
