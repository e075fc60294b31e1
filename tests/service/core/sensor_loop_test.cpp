/*
 * Runs the sensor loop against a scripted sensor and checks what reaches the frame hub, then tests
 * the hub by itself. The loop sets the sensor up, reads sub-pages and publishes the good ones,
 * while the test thread polls the counters of the sensor, loop and hub until a condition holds.
 * Exact counts are compared after the loop has stopped, because they would otherwise go on moving.
 * The hub tests publish by hand to check frame order, closing and the cleaning of pictures.
 */
#include "core/sensor_loop.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <utility>

#include "eventually.h"
#include "scripted_sensor.h"

namespace calvendra::service::core {
namespace {

using std::chrono::milliseconds;

using calvendra::test_support::eventually;

TEST(SensorLoop, PublishesEverySubpageWithBothHalvesKept) {
    ScriptedSensor sensor;
    FrameHub hub;
    SensorLoop loop(sensor, hub);
    loop.start();
    ASSERT_TRUE(eventually([&] { return hub.latest_seq() >= 4; }));
    ASSERT_TRUE(loop.stop());
    const auto frame = hub.latest();
    ASSERT_TRUE(frame);
    // Frames count from 1 and the sensor counts its reads, so equal numbers mean that each read
    // was published once.
    EXPECT_EQ(static_cast<int>(frame->seq), sensor.reads.load());
    // The last read filled one sub-page; the other keeps the read before it.
    const float last = sensor.scene + static_cast<float>(sensor.reads);
    int fresh = 0;
    int kept = 0;
    for (float t : frame->to) {
        // Read k writes scene + k to its half of the pixels. After 5 reads, 384 pixels hold 25 and
        // the other 384 hold 24. These small whole numbers are exact in a float, so == is sound
        // here.
        fresh += t == last;
        kept += t == last - 1.0f;
    }
    EXPECT_EQ(fresh, kPixelCount / 2);
    EXPECT_EQ(kept, kPixelCount / 2);
    // The script alternates from sub-page 0, so read 1 brings 0, read 2 brings 1 and read 5 brings
    // 0 again.
    EXPECT_EQ(frame->subpage, (sensor.reads - 1) % 2);
}

TEST(SensorLoop, RetriesSetUpUntilTheSensorAnswers) {
    ScriptedSensor sensor;
    sensor.set_up_results = {-1, -1};
    FrameHub hub;
    SensorLoop loop(sensor, hub);
    loop.start();
    ASSERT_TRUE(eventually([&] { return hub.latest_seq() >= 1; }));
    loop.stop();
    // Two scripted failures and the default success after them make three tries, and the failed
    // tries show up in the same failures count as failed reads do.
    EXPECT_EQ(sensor.set_ups, 3);
    EXPECT_EQ(loop.stats().failures, 2u);
    EXPECT_TRUE(loop.stats().ready);
}

TEST(SensorLoop, FailedAndInvalidReadsPublishNothing) {
    ScriptedSensor sensor;
    sensor.read_results = {0, -1, -8, -8, 1};
    FrameHub hub;
    SensorLoop loop(sensor, hub);
    loop.start();
    ASSERT_TRUE(eventually([&] { return sensor.reads >= 5; }));
    loop.stop();
    const auto frame = hub.latest();
    // The sensor counts failed reads too, while seq moves on with published frames alone: after
    // exactly 5 reads, seq is 2.
    ASSERT_TRUE(frame);
    // Reads 1 and 5 (and any after them) published; the three failures did not.
    EXPECT_EQ(frame->seq, static_cast<std::uint64_t>(sensor.reads - 3));
    EXPECT_EQ(loop.stats().failures, 3u);
}

TEST(SensorLoop, StopEndsALoopThatWaitsForAMissingSensor) {
    ScriptedSensor sensor;
    // The script is long enough that set-up keeps failing until the loop is stopped; once it ran
    // out, set-up would succeed.
    sensor.set_up_results = std::deque<int>(1000, -1);
    FrameHub hub;
    SensorLoop loop(sensor, hub);
    loop.start();
    ASSERT_TRUE(eventually([&] { return sensor.set_ups >= 2; }));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(loop.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(1000));
    EXPECT_EQ(hub.latest_seq(), 0u);
}

TEST(SensorLoop, FramesCarryTheReadAndTheHubTheHeader) {
    ScriptedSensor sensor;
    FrameHub hub;
    EXPECT_EQ(hub.header(), nullptr);
    SensorLoop loop(sensor, hub);
    loop.start();
    ASSERT_TRUE(eventually([&] { return hub.latest_seq() >= 2; }));
    loop.stop();
    ASSERT_NE(hub.header(), nullptr) << "set-up hands its header to the hub";
    // Read number, record sequence and seq all start at 1 and rise together as long as no read
    // fails, which lets the checks below compare them directly.
    const auto frame = hub.latest();
    EXPECT_EQ(frame->record.status, frame->subpage);
    EXPECT_EQ(frame->record.sequence, frame->seq) << "no read was skipped";
    EXPECT_EQ(frame->vdd, 3.3f);
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Nanoseconds since 1970 are too large for a double to hold exactly, but the rounding is well
    // under a microsecond and the tolerance is 5 seconds.
    EXPECT_NEAR(static_cast<double>(frame->unix_ns), static_cast<double>(now_ns), 5e9);
}

// Transfers that fail for the stall time: the sensor is set up again once it
// answers, and the hub gets that session's header.
TEST(SensorLoop, ASensorGoneForTheStallTimeIsSetUpAgain) {
    ScriptedSensor sensor;
    FrameHub hub;
    SensorLoop loop(sensor, hub, milliseconds(300));
    loop.start();
    ASSERT_TRUE(eventually([&] { return hub.latest_seq() >= 2; }));
    const auto first = hub.header();
    sensor.set_up_results = {-1, -1};                            // still gone at the first tries
    sensor.read_results.assign(3, SensorLoop::kTransferFailed);  // 400 ms of failed reads
    ASSERT_TRUE(eventually([&] { return loop.stats().sessions == 2; }, milliseconds(5000)))
        << "not set up again";
    // A frame later than this one shows that publishing goes on in the second session.
    const auto seq = hub.latest_seq();
    ASSERT_TRUE(eventually([&] { return hub.latest_seq() > seq; }));
    loop.stop();
    ASSERT_NE(hub.header(), first) << "the hub kept the first session's header";
    // The scripted sensor writes its set-up count into this word. Set-up 1 opened the first
    // session, 2 and 3 failed, and 4 worked.
    EXPECT_EQ(hub.header()->eeprom[0], 4) << "the header of the set-up that worked";
    EXPECT_EQ(sensor.set_ups, 4);
}

TEST(SensorLoop, AStalledSensorCountsStallsAndStillStops) {
    ScriptedSensor sensor;
    FrameHub hub;
    SensorLoop loop(sensor, hub, milliseconds(150));
    loop.start();
    ASSERT_TRUE(eventually([&] { return hub.latest_seq() >= 1; }));
    EXPECT_TRUE(loop.delivering(milliseconds(1000)));
    // From here each read sleeps for the whole timeout it is given and then reports a time-out,
    // with no frame to publish.
    sensor.stalled = true;
    ASSERT_TRUE(eventually([&] { return loop.stats().stalls >= 2; }));
    EXPECT_FALSE(loop.delivering(milliseconds(100)));
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(loop.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(1000));
}

TEST(FrameHub, ClientsGetEveryFrameInOrderUntilTheyFallTooFarBehind) {
    FrameHub hub;
    float to[kPixelCount] = {};
    EXPECT_EQ(hub.wait_next(0, milliseconds(1)), nullptr);
    const int published = static_cast<int>(FrameHub::kHistory) + 4;
    for (int i = 1; i <= published; ++i) {
        // The first pixel carries the frame's own number, so the check below also shows that the
        // hub kept a separate copy of this reused array for each frame.
        to[0] = static_cast<float>(i);
        hub.publish(to, i % 2, 25.0f);
    }
    struct Case {
        std::uint64_t after;
        std::uint64_t expected;
    };
    const std::uint64_t last = published;
    // With kHistory + 4 frames published, the oldest one kept is frame 5, whatever kHistory is. A
    // client that has seen frame 4 gets 5, but one that has seen 3 has missed frame 4 and jumps to
    // the newest.
    const std::uint64_t oldest = last - FrameHub::kHistory + 1;
    for (const Case &c : {Case{0, last},             // a new client starts at the newest
                          Case{last - 1, last},      // up to date
                          Case{oldest, oldest + 1},  // behind, still in order
                          Case{oldest - 1, oldest},  // the oldest kept
                          Case{oldest - 2, last},    // too far behind: jumps
                          Case{1, last}}) {
        const auto frame = hub.wait_next(c.after, milliseconds(1));
        ASSERT_TRUE(frame) << "after " << c.after;
        EXPECT_EQ(frame->seq, c.expected) << "after " << c.after;
        EXPECT_EQ(frame->to[0], static_cast<float>(c.expected)) << "after " << c.after;
    }
    EXPECT_EQ(hub.wait_next(last, milliseconds(1)), nullptr);
}

TEST(FrameHub, CloseWakesWaitersAndEndsPublishing) {
    FrameHub hub;
    float to[kPixelCount] = {};
    hub.publish(to, 0, 25.0f);
    std::thread closer([&] {
        std::this_thread::sleep_for(milliseconds(20));
        hub.close();
    });
    const auto begin = std::chrono::steady_clock::now();
    // Frame 1 is already out, so this waits for frame 2. Returning within 2 s shows that close
    // woke it, as the timeout alone would take 5 s.
    EXPECT_EQ(hub.wait_next(1, milliseconds(5000)), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(2000));
    closer.join();
    hub.publish(to, 1, 25.0f);
    EXPECT_EQ(hub.latest_seq(), 1u) << "a closed hub takes no more frames";
    // Once closed, the hub hands out nothing here, although frame 1 would have answered this call
    // before.
    EXPECT_EQ(hub.wait_next(0, milliseconds(1)), nullptr);
}

}  // namespace
}  // namespace calvendra::service::core

namespace calvendra::service::core {
namespace {

// Publishes noisy sub-pages of a still 30 °C scene; returns the RMS error of
// the raw and of the cleaned full frames over the last `measured` of them.
std::pair<double, double> publish_noisy_still_scene(FrameHub &hub, int frames, int measured) {
    std::array<float, kPixelCount> to{};
    // The fixed start value makes the noise, and so the measured errors, the same on every run.
    std::uint32_t state = 12345;
    double raw = 0, cleaned = 0;
    for (int i = 0; i < frames; ++i) {
        const int subpage = i & 1;
        for (int p = 0; p < kPixelCount; ++p) {
            if (denoise::in_subpage(p, subpage, denoise::Pattern::chess)) {
                state = state * 1664525u + 1013904223u;  // uniform noise of ±0.5 K
                // The top 24 bits fit a float exactly, and dividing by 2^24 gives 0 up to just
                // below 1. A value of 8388608 gives 0.5 and so exactly 30.0.
                to[p] = 30.0f + (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
            }
        }
        hub.publish(to.data(), subpage, 25.0f);
        // Cleaning happens on the hub's own thread: the frame shows up once cleaned.
        const auto frame = hub.wait_next(static_cast<std::uint64_t>(i), milliseconds(2000));
        if (!frame) {
            ADD_FAILURE() << "frame " << i + 1 << " was not published within 2 s";
            return {};
        }
        EXPECT_EQ(frame->seq, static_cast<std::uint64_t>(i + 1)) << "frames skipped";
        EXPECT_EQ(frame->to, to) << "the library's temperatures are published unchanged";
        // Early frames are left out of the errors: with 400 frames and 100 measured, counting
        // starts at i = 300. In the first frame half of the pixels are still 0.
        if (i >= frames - measured) {
            for (int p = 0; p < kPixelCount; ++p) {
                raw += (frame->to[p] - 30.0) * (frame->to[p] - 30.0);
                cleaned += (frame->picture[p] - 30.0) * (frame->picture[p] - 30.0);
            }
        }
    }
    const double n = double(measured) * kPixelCount;
    return {std::sqrt(raw / n), std::sqrt(cleaned / n)};
}

TEST(FrameHub, CleansPicturesAndKeepsTheTemperaturesExact) {
    FrameHub cleaning;
    cleaning.set_cleaning(denoise::FilterSettings(), denoise::Pattern::chess);
    const auto [raw, cleaned] = publish_noisy_still_scene(cleaning, 400, 100);
    // Uniform noise of ±0.5 K has an RMS of about 0.29 K, so the cleaned pictures must stay below
    // about 0.1 K.
    EXPECT_LT(cleaned, raw / 3);

    FrameHub plain;
    publish_noisy_still_scene(plain, 4, 4);
    EXPECT_EQ(plain.latest()->picture, plain.latest()->to) << "no cleaning unless asked";
}

}  // namespace
}  // namespace calvendra::service::core
