/*
 * Runs Session against the simulated sensor bus and checks what it writes to the sensor, what it
 * records and which temperatures it computes. The bus is shared by the tests in the process, so
 * each one calls sim::bus::configure before it starts a Session, and a fault has to be in the
 * configuration by then. The tests cover start-up settings, an absent sensor, a stalled data-ready
 * flag and the order of records. The last one compares whole frames with a radiation formula
 * worked out independently here.
 */
#include "sensor/session.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "calvendra_sim/sim_bus.h"

namespace calvendra::sensor {
namespace {

using std::chrono::milliseconds;

sim::SimConfig quiet(const std::string &scene) {
    sim::SimConfig config;
    config.scene = scene;
    config.bus_hz = 0;  // the virtual clock jumps to each measurement
    return config;
}

// Both sub-pages through the session: the whole array.
std::array<float, 768> full_frame(Session &session) {
    std::array<float, 768> to;
    // A pixel that neither sub-page writes stays NaN, and NaN fails a later ASSERT_NEAR instead of
    // passing as a plausible value.
    to.fill(NAN);
    // Two reads are enough because consecutive records alternate between the sub-pages, each
    // filling its own half of the array.
    for (int i = 0; i < 2; ++i) {
        const auto record = session.read(milliseconds(500));
        EXPECT_TRUE(record && holds_sub_page(*record));
        session.temperatures(*record, to.data());
    }
    return to;
}

TEST(SensorSession, StartsTheSensorAsConfigured) {
    struct Case {
        std::uint8_t refresh_rate;
        recording::Pattern pattern;
    };
    for (const Case c :
         {Case{7, recording::Pattern::chess}, Case{3, recording::Pattern::interleaved}}) {
        ASSERT_TRUE(sim::bus::configure(quiet("uniform:25")));
        SessionSettings settings;
        settings.refresh_rate = c.refresh_rate;
        settings.pattern = c.pattern;
        Session session(settings);
        ASSERT_EQ(session.start(), 0);
        // Read from the simulated device itself, not from the session, to prove that the settings
        // reached the sensor. Bits 7 to 9 hold the refresh rate code and bit 12 is set for chess:
        // code 7 with chess sets 0x0380 and 0x1000. A missing word reads as 0 and fails the rate
        // check in both cases.
        const std::uint16_t control = sim::bus::device().peek(0x800D).value_or(0);
        EXPECT_EQ((control >> 7) & 7, c.refresh_rate);
        EXPECT_EQ((control >> 12) & 1, c.pattern == recording::Pattern::chess);
        const recording::CaptureSettings &s = session.header().settings;
        EXPECT_EQ(s.refresh_rate, c.refresh_rate);
        EXPECT_EQ(s.pattern, c.pattern);
        EXPECT_EQ(s.refresh_rate_status, 0);
        EXPECT_EQ(s.pattern_status, 0);
        EXPECT_EQ(s.eeprom_status, 0);
        EXPECT_GT(s.start_unix_ns, 0);
        for (int i = 0; i < recording::kEepromWords; ++i) {
            ASSERT_EQ(session.header().eeprom[i], sim::bus::device().peek(0x2400 + i).value_or(0))
                << "EEPROM word " << i;
        }
        EXPECT_EQ(session.extraction_status(), 0);
    }
}

// A failed start leaves the session usable, with the error kept in its header. A bus error while
// reading still yields a record that carries the error as its status, unlike a timeout, which
// yields no record.
TEST(SensorSession, MissingSensorFailsStartAndReads) {
    sim::SimConfig config = quiet("uniform:25");
    config.faults.absent = true;
    ASSERT_TRUE(sim::bus::configure(config));
    Session session;
    EXPECT_EQ(session.start(), MLX90640_I2C_ERROR);
    EXPECT_EQ(session.header().settings.eeprom_status, MLX90640_I2C_ERROR);
    EXPECT_EQ(session.wait_for_data(milliseconds(50)), DataWait::failed);
    const auto record = session.read(milliseconds(50));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, MLX90640_I2C_ERROR);
}

TEST(SensorSession, WaitEndsWhenDataReadyStaysLow) {
    sim::SimConfig config = quiet("uniform:25");
    config.bus_hz = 1'000'000;  // polls take bus time, so the virtual clock moves slowly
    config.faults.stall_from = 0;
    // The 64-bit operand keeps the product from overflowing: 3600 * 1,000,000,000 is 3.6e12, far
    // beyond a 32-bit int.
    config.faults.stall_for = std::int64_t{3600} * 1'000'000'000;
    ASSERT_TRUE(sim::bus::configure(config));
    Session session;
    ASSERT_EQ(session.start(), 0);
    EXPECT_EQ(session.wait_for_data(milliseconds(30)), DataWait::timed_out);
    EXPECT_FALSE(session.read(milliseconds(30)));
}

TEST(SensorSession, RecordsAreTimedAndCarryTheFrameOver) {
    ASSERT_TRUE(sim::bus::configure(quiet("uniform:25")));
    Session session;
    ASSERT_EQ(session.start(), 0);
    const auto first = session.read(milliseconds(500));
    const auto second = session.read(milliseconds(500));
    ASSERT_TRUE(first && second);
    // A good record's status is its sub-page number, 0 or 1, so 1 minus the first must be the
    // second. Word 833 of the frame holds the same number.
    EXPECT_EQ(second->status, 1 - first->status);
    EXPECT_GE(second->timestamp_ns, first->timestamp_ns);
    EXPECT_EQ(second->frame[833], second->status);
}

// The simulated scene radiates as a black body; an object of emissivity e in
// front of surroundings at Tr gives the sensor e·T⁴ + (1 - e)·Tr⁴, which the
// library inverts. Told e and Tr, a reading of the black body comes out at
// the temperature whose grey-body signal equals the black body's.
double expected_reading(double scene_c, double ambient_c, double emissivity, double reflected_c) {
    const auto k4 = [](double c) { return std::pow(c + 273.15, 4); };
    const double signal = k4(scene_c) - k4(ambient_c);
    // With emissivity 1 the reflected terms cancel and the result is the scene temperature,
    // whatever was set as reflected. With scene 60, ambient and reflected both 25 and emissivity
    // 0.8, this term is just the ambient one, the signal is divided by 0.8, and the reading comes
    // out near 67.2 degrees.
    const double ta_tr = k4(reflected_c) - (k4(reflected_c) - k4(ambient_c)) / emissivity;
    return std::pow(signal / emissivity + ta_tr, 0.25) - 273.15;
}

TEST(SensorSession, EmissivityAndReflectedTemperatureShiftTheReading) {
    struct Case {
        float emissivity;
        std::optional<float> reflected_c;
    };
    const double scene_c = 60.0;
    // The cases vary one setting at a time before combining them. Emissivity 1 with 80 degrees
    // reflected must still read 60, and the last two put the reflected temperature well away from
    // the scene on the cooler side.
    for (const Case c : {Case{1.0f, std::nullopt}, Case{1.0f, 80.0f}, Case{0.8f, std::nullopt},
                         Case{0.8f, 45.0f}, Case{0.7f, 10.0f}}) {
        ASSERT_TRUE(sim::bus::configure(quiet("uniform:60")));
        SessionSettings settings;
        settings.emissivity = c.emissivity;
        settings.reflected_c = c.reflected_c;
        Session session(settings);
        ASSERT_EQ(session.start(), 0);
        const auto to = full_frame(session);
        // full_frame drops the values returned with each sub-page, so one more record is read for
        // its ambient, supply and reflected temperatures. The pixels in scratch are not looked at.
        const auto record = session.read(milliseconds(500));
        ASSERT_TRUE(record);
        std::array<float, 768> scratch{};
        const SubPageTemperatures t = session.temperatures(*record, scratch.data());
        // Without a configured reflected temperature, the session has to use the measured ambient
        // one.
        EXPECT_EQ(t.reflected_c, c.reflected_c.value_or(t.ambient_c));
        EXPECT_NEAR(t.vdd, 3.3f, 0.05f);
        const double expected = expected_reading(scene_c, t.ambient_c, c.emissivity, t.reflected_c);
        for (int n = 0; n < 768; ++n) {
            ASSERT_NEAR(to[n], expected, 0.5) << "pixel " << n << ", emissivity " << c.emissivity
                                              << ", reflected " << t.reflected_c;
        }
    }
}

}  // namespace
}  // namespace calvendra::sensor
