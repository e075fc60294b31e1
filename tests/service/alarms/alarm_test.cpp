// Alarms on the simulated sensor's heating scene, read through the sensor
// session on the virtual clock: raised once after the hold time, held while
// the spot is between the threshold and the hysteresis band, cleared below
// it, and the command run with the values of each change.
#include "alarms/alarm_engine.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "calvendra_sim/sim_bus.h"
#include "sensor/session.h"

namespace calvendra::service::alarms {
namespace {

constexpr std::int64_t kWallStartMs = 1'700'000'000'000;

struct Change {
    double t;  // seconds of scene time
    AlarmState state;
};

// Runs the scene for `seconds` through an engine with `alarms`; `watch` sees
// the engine after every frame.
std::vector<Change> run_scene(
    const std::string &scene, double seconds, std::vector<AlarmSettings> alarms,
    const std::function<void(double, const AlarmEngine &)> &watch = nullptr) {
    sim::SimConfig config;
    config.scene = scene;
    config.bus_hz = 0;  // the virtual clock jumps from measurement to measurement
    EXPECT_TRUE(sim::bus::configure(config));
    sensor::Session session;
    EXPECT_EQ(session.start(), 0);
    AlarmEngine engine(std::move(alarms));
    std::vector<Change> changes;
    double t = 0;
    engine.on_change([&](const AlarmState &s) { changes.push_back({t, s}); });
    core::ThermalFrame frame;
    while (t < seconds) {
        const auto record = session.read(std::chrono::milliseconds(100));
        if (!record || !sensor::holds_sub_page(*record)) {
            ADD_FAILURE() << "no sub-page at " << t << " s";
            break;
        }
        session.temperatures(*record, frame.to.data());
        const sim::Nanoseconds now = sim::bus::clock().now();
        t = sim::to_seconds(now);
        frame.record = *record;
        frame.record.timestamp_ns = static_cast<std::uint64_t>(now);
        frame.unix_ns = (kWallStartMs + now / 1'000'000) * 1'000'000;
        engine.evaluate(frame);
        if (watch) {
            watch(t, engine);
        }
    }
    return changes;
}

AlarmSettings threshold_alarm(const std::string &name, Kind kind, double threshold_c) {
    AlarmSettings a;
    a.name = name;
    a.kind = kind;
    a.threshold = threshold_c;
    return a;
}

TEST(Alarms, ThresholdIsRaisedOnceAfterTheHoldHeldAndClearedWithHysteresis) {
    // The spot: 25 °C, rising to 80 between 2 and 6 s, back to 25 between 10 and 14 s.
    // 60 °C is passed at 4.55 s and again at 11.45 s, 50 °C at 12.18 s.
    AlarmSettings hot = threshold_alarm("hot", Kind::max, 60.0);
    hot.hysteresis = 10.0;
    hot.hold = std::chrono::milliseconds(500);
    bool active_between_threshold_and_band = true;
    const auto changes =
        run_scene("heat:25:80:2:4:10", 15.0, {hot}, [&](double t, const AlarmEngine &engine) {
            if (t > 11.6 && t < 12.1) {
                active_between_threshold_and_band &= engine.snapshot()[0].active;
            }
        });
    ASSERT_EQ(changes.size(), 2u);
    const Change &raised = changes[0];
    const Change &cleared = changes[1];
    EXPECT_TRUE(raised.state.active);
    EXPECT_NEAR(raised.t, 4.55 + 0.5, 0.1) << "the hold time after the threshold";
    EXPECT_GE(raised.state.value, 60.0);
    EXPECT_EQ(raised.state.threshold, 60.0);
    ASSERT_TRUE(raised.state.since_unix_ms);
    EXPECT_NEAR(static_cast<double>(*raised.state.since_unix_ms - kWallStartMs), raised.t * 1000,
                1.0);
    EXPECT_TRUE(active_between_threshold_and_band) << "held inside the hysteresis band";
    EXPECT_FALSE(cleared.state.active);
    EXPECT_NEAR(cleared.t, 12.18, 0.1);
    EXPECT_LT(cleared.state.value, 50.0);
    EXPECT_FALSE(cleared.state.since_unix_ms);
}

TEST(Alarms, AShortPeakShorterThanTheHoldRaisesNothing) {
    // 70 °C is over 60 for 0.5 s of the ramp up and down (2 s at 70 in all).
    AlarmSettings hot = threshold_alarm("hot", Kind::max, 60.0);
    hot.hold = std::chrono::milliseconds(3000);
    EXPECT_TRUE(run_scene("heat:25:70:1:0.5:2", 4.0, {hot}).empty());
}

TEST(Alarms, RegionSeesOnlyItsOwnPixels) {
    AlarmSettings spot = threshold_alarm("spot", Kind::region, 60.0);
    spot.region = {10, 14, 3, 3};  // overlaps the spot (rows 8-11, columns 12-15)
    AlarmSettings beside = threshold_alarm("beside", Kind::region, 30.0);
    beside.region = {8, 16, 4, 16};  // right of it, same rows
    const auto changes = run_scene("heat:25:80:1", 2.0, {spot, beside});
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].state.name, "spot");
    EXPECT_EQ(changes[0].state.kind, Kind::region);
    EXPECT_NEAR(changes[0].t, 1.0, 0.05);
}

TEST(Alarms, RateOfRiseOverTheWindow) {
    // 25 to 85 °C between 3 and 9 s: 600 K/min; the window is 2 s.
    AlarmSettings rise;
    rise.name = "rising";
    rise.kind = Kind::rise;
    rise.threshold = 300.0;
    rise.hysteresis = 100.0;
    rise.window = std::chrono::milliseconds(2000);
    double rate_at_8s = 0;
    const auto changes =
        run_scene("heat:25:85:3:6", 13.0, {rise}, [&](double t, const AlarmEngine &engine) {
            if (rate_at_8s == 0 && t >= 8.0) {
                rate_at_8s = engine.snapshot()[0].value;
            }
        });
    EXPECT_NEAR(rate_at_8s, 600.0, 30.0);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_TRUE(changes[0].state.active);
    // Half the ramp's rate is reached once the window is half on the ramp.
    EXPECT_NEAR(changes[0].t, 4.0, 0.2);
    EXPECT_FALSE(changes[1].state.active);
    // Below 200 K/min: a third of the window still on the ramp.
    EXPECT_NEAR(changes[1].t, 9.0 + 2.0 * 2 / 3, 0.2);
}

std::vector<std::string> lines_of(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(Alarms, CommandRunsWithTheValuesOfEachChange) {
    char dir[] = "/tmp/calvendra-alarm-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string out = std::string(dir) + "/runs.txt";
    // An argument with a space and shell characters arrives as one, untouched.
    const std::string odd = std::string(dir) + "/a b;$(touch x)";
    AlarmSettings hot = threshold_alarm("boiler \"A\"", Kind::max, 60.0);
    hot.command = {CALVENDRA_ALARM_COMMAND, out};
    AlarmSettings odd_alarm = threshold_alarm("odd", Kind::max, 60.0);
    odd_alarm.command = {CALVENDRA_ALARM_COMMAND, odd};
    const auto changes = run_scene("heat:25:80:1:0:2", 3.0, {hot, odd_alarm});
    ASSERT_EQ(changes.size(), 4u);
    for (int i = 0; i < 200 && lines_of(out).size() < 2; ++i) {
        usleep(10'000);
    }
    const auto runs = lines_of(out);
    ASSERT_EQ(runs.size(), 2u);
    auto fields = [](const std::string &line) {
        std::vector<std::string> f;
        std::stringstream in(line);
        for (std::string item; std::getline(in, item, '|');) {
            f.push_back(item);
        }
        f.resize(6);
        return f;
    };
    const auto raised = fields(runs[0]);
    EXPECT_EQ(raised[0], "boiler \"A\"");
    EXPECT_EQ(raised[1], "max");
    EXPECT_EQ(raised[2], "1");
    EXPECT_NEAR(std::stod(raised[3]), 80.0, 1.0);
    EXPECT_EQ(raised[4], "60.00");
    EXPECT_EQ(raised[5], std::to_string(*changes[0].state.since_unix_ms));
    const auto cleared = fields(runs[1]);
    EXPECT_EQ(cleared[2], "0");
    EXPECT_NEAR(std::stod(cleared[3]), 25.0, 1.0);
    EXPECT_EQ(cleared[5], "");
    for (int i = 0; i < 200 && lines_of(odd).size() < 2; ++i) {
        usleep(10'000);
    }
    EXPECT_EQ(lines_of(odd).size(), 2u) << "the argument reached the program as one";
    EXPECT_NE(access((std::string(dir) + "/x").c_str(), F_OK), 0) << "nothing ran a shell on it";
    std::remove(out.c_str());
    std::remove(odd.c_str());
    rmdir(dir);
}

TEST(Alarms, StatesAsTheStatusAndStreamShowThem) {
    AlarmState s;
    s.name = "a \"b\"";
    s.kind = Kind::rise;
    s.active = true;
    s.value = 12.345;
    s.threshold = 10;
    s.since_unix_ms = 1700000000123;
    EXPECT_EQ(to_json(s),
              "{\"name\":\"a \\\"b\\\"\",\"kind\":\"rise\",\"active\":true,\"value_c\":12.35,"
              "\"threshold_c\":10.00,\"since_unix_ms\":1700000000123}");
    s.active = false;
    s.since_unix_ms.reset();
    EXPECT_NE(to_json(std::vector<AlarmState>{s, s}).find("\"since_unix_ms\":null},{"),
              std::string::npos);
    // A region alarm says its rectangle, for the page to draw it.
    s.kind = Kind::region;
    s.region = Region{8, 12, 4, 5};
    EXPECT_NE(to_json(s).find(",\"since_unix_ms\":null,\"region\":{\"row\":8,\"column\":12,"
                              "\"rows\":4,\"columns\":5}}"),
              std::string::npos)
        << to_json(s);
}

// A descriptor some library opened without close-on-exec still does not
// reach the command: it starts with standard input, output and error only.
TEST(Alarms, CommandGetsOnlyTheStandardDescriptors) {
    char dir[] = "/tmp/calvendra-alarm-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string out = std::string(dir) + "/descriptors.txt";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // inheritable on purpose
    CommandRunner runner;
    ASSERT_TRUE(runner.run({CALVENDRA_DESCRIPTOR_LISTER, out}, {}));
    for (int i = 0; i < 500 && lines_of(out).empty(); ++i) {
        usleep(10'000);
    }
    close(pair[0]);
    close(pair[1]);
    const auto lines = lines_of(out);
    ASSERT_FALSE(lines.empty()) << "the command wrote no listing";
    std::vector<std::string> fds;
    for (const std::string &line : lines) {
        fds.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(lines[0], "0 /dev/null");
}

}  // namespace
}  // namespace calvendra::service::alarms
