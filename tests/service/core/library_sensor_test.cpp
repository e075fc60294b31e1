// The sensor stage through the real library and the simulated sensor on its
// virtual clock: known scenes must come out as their temperatures.
#include "core/library_sensor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "calvendra_sim/sim_bus.h"

namespace calvendra::service::core {
namespace {

constexpr std::chrono::milliseconds kWait{500};

// ASSERT_TRUE needs a function that returns void, and on failure it leaves this helper but not the
// test that called it, which then runs on with the failure recorded.
void configure(const std::string &scene) {
    sim::SimConfig config;
    config.scene = scene;
    config.bus_hz = 0;  // the virtual clock jumps to each measurement
    ASSERT_TRUE(sim::bus::configure(config));
}

// The integer division n / 32 gives the row before 23.0 makes the result a fraction, and row and
// column weigh half each. From 45 to 10, pixel 31 (row 0, column 31) has w = 0.5 and so 27.5, and
// pixel 767 has w = 1 and so 10.
float scene_gradient(int n, float hot, float cold) {
    // Hot at pixel 0 (row 0, column 0), cold at pixel 767, linear in between.
    const double w = (n / 32 / 23.0 + n % 32 / 31.0) / 2.0;
    return static_cast<float>(hot + (cold - hot) * w);
}

TEST(LibrarySensor, ConfiguresTheSensorLikeTheViewer) {
    configure("uniform:25");
    LibrarySensor sensor;
    ASSERT_EQ(sensor.set_up(), 0);
    // A register that can't be read counts as 0, which fails both bit checks below.
    const std::uint16_t control = sim::bus::device().peek(0x800D).value_or(0);
    EXPECT_EQ((control >> 7) & 7, 7) << "refresh-rate code";
    EXPECT_EQ((control >> 12) & 1, 1) << "chess pattern";
    EXPECT_EQ(sensor.extraction_status(), 0);
}

TEST(LibrarySensor, TwoSubpagesFillTheWholeArrayWithTheScene) {
    struct Case {
        const char *scene;
        float (*expected)(int);
    };
    const Case cases[] = {
        {"uniform:25", [](int) { return 25.0f; }},
        {"uniform:40", [](int) { return 40.0f; }},
        {"gradient:45:10", [](int n) { return scene_gradient(n, 45.0f, 10.0f); }},
    };
    for (const Case &c : cases) {
        configure(c.scene);
        LibrarySensor sensor;
        ASSERT_EQ(sensor.set_up(), 0) << c.scene;
        std::array<float, kPixelCount> to;
        // NaN is near no number, so a pixel that neither read wrote fails the comparison below.
        to.fill(NAN);
        const SubPageRead first = sensor.read_subpage(kWait, to.data());
        const SubPageRead second = sensor.read_subpage(kWait, to.data());
        ASSERT_GE(first.record.status, 0) << c.scene;
        // Either sub-page may come first, but the second read must bring the other one: 1 after 0,
        // or 0 after 1. Two reads of the same half would leave the other half NaN.
        ASSERT_EQ(second.record.status, 1 - first.record.status) << c.scene;
        EXPECT_NEAR(second.ambient, 30.0f, 0.5f) << c.scene;
        EXPECT_NEAR(second.vdd, 3.3f, 0.05f) << c.scene;
        for (int n = 0; n < kPixelCount; ++n) {
            ASSERT_NEAR(to[n], c.expected(n), 0.5f) << c.scene << " pixel " << n;
        }
    }
}

TEST(LibrarySensor, FailedReadLeavesTheArrayAlone) {
    sim::SimConfig config;
    config.scene = "uniform:25";
    config.bus_hz = 0;
    config.faults.absent = true;
    ASSERT_TRUE(sim::bus::configure(config));
    LibrarySensor sensor;
    // The read below goes ahead after the failed set-up on purpose: it must report an error
    // status, not a time-out, and write nothing.
    EXPECT_LT(sensor.set_up(), 0);
    std::array<float, kPixelCount> to;
    to.fill(12.5f);
    const SubPageRead read = sensor.read_subpage(kWait, to.data());
    EXPECT_FALSE(read.timed_out);
    EXPECT_EQ(read.record.status, -1);
    for (float t : to) {
        ASSERT_EQ(t, 12.5f);
    }
}

TEST(LibrarySensor, InvalidPixelDataIsReportedAndNotComputed) {
    sim::SimConfig config;
    config.scene = "uniform:25";
    config.bus_hz = 0;
    config.faults.invalid_pixel_every = 2;
    ASSERT_TRUE(sim::bus::configure(config));
    LibrarySensor sensor;
    ASSERT_EQ(sensor.set_up(), 0);
    std::array<float, kPixelCount> to;
    int invalid = 0;
    for (int read = 0; read < 4; ++read) {
        // The marker is filled in anew before each read because a valid read overwrites pixels. It
        // lies far from the 25 degree scene, so a computed value can't pass for it.
        to.fill(-100.0f);
        const int status = sensor.read_subpage(kWait, to.data()).record.status;
        if (status == MLX90640_INVALID_FRAME) {
            ++invalid;
            for (float t : to) {
                ASSERT_EQ(t, -100.0f) << "an invalid frame must leave the array alone";
            }
        } else {
            ASSERT_GE(status, 0);
        }
    }
    // With every second frame invalid, four reads hold two invalid ones whether the fault strikes
    // on the odd or the even reads.
    EXPECT_EQ(invalid, 2);
}

}  // namespace
}  // namespace calvendra::service::core
