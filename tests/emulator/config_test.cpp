// CALVENDRA_SIM_* variables: what good values configure, and that bad ones
// are refused with a message naming the variable.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "calvendra_sim/config.h"

namespace calvendra::sim {
namespace {

// Feeds a map of variable names and values through config_from_environment and checks either the
// resulting configuration or the error text. parse replaces the process environment with a lookup
// that returns nullptr for a name the map lacks, so the real environment cannot change a result.
// The pointers it hands out point into the map's own strings and stay valid only while that map
// lives, which covers the call even for a temporary map. An empty optional means refusal, and the
// reason is then in error, which the tests print when a parse they expected to succeed fails.
std::optional<SimConfig> parse(const std::map<std::string, std::string> &env, std::string &error) {
    return config_from_environment(error, [&env](const char *name) -> const char * {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(SimConfig, DefaultsWithoutVariables) {
    std::string error;
    auto config = parse({}, error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->scene, "lively");
    EXPECT_EQ(config->bus_hz, 1'000'000u);
    EXPECT_EQ(config->control1_power_up, kControl1PowerUp);
    EXPECT_FALSE(config->faults.absent);
    // Zero turns counted refusals off; the fault string in the next test brings the count to 1.
    EXPECT_EQ(config->faults.refuse_every, 0u);
}

TEST(SimConfig, ReadsEveryVariable) {
    std::string error;
    auto config = parse({{"CALVENDRA_SIM_SCENE", "gradient:80:-10"},
                         {"CALVENDRA_SIM_BUS_HZ", "400000"},
                         {"CALVENDRA_SIM_AMBIENT", "41.5"},
                         {"CALVENDRA_SIM_VDD", "3.2"},
                         {"CALVENDRA_SIM_NOISE", "2"},
                         {"CALVENDRA_SIM_SEED", "77"},
                         {"CALVENDRA_SIM_BROKEN", "5,300"},
                         {"CALVENDRA_SIM_OUTLIERS", "0x10"},
                         {"CALVENDRA_SIM_RESOLUTION", "3"},
                         {"CALVENDRA_SIM_REFRESH", "7"},
                         {"CALVENDRA_SIM_PATTERN", "interleaved"},
                         {"CALVENDRA_SIM_CALIBRATION_PATTERN", "interleaved"},
                         {"CALVENDRA_SIM_FAULTS",
                          "refuse-at=0x8000,refuse-from=2.5,invalid-pixel=4,invalid-aux=5,stall=1+"
                          "0.5,eeprom-zeros"},
                         {"CALVENDRA_SIM_STATS", "/tmp/stats"}},
                        error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->scene, "gradient:80:-10");
    EXPECT_EQ(config->bus_hz, 400'000u);
    EXPECT_DOUBLE_EQ(config->environment.ambient, 41.5);
    EXPECT_DOUBLE_EQ(config->environment.vdd, 3.2);
    EXPECT_DOUBLE_EQ(config->environment.noise, 2.0);
    EXPECT_EQ(config->environment.noise_seed, 77u);
    EXPECT_EQ(config->calibration.broken_pixels, (std::vector<int>{5, 300}));
    // The list was given as 0x10, so pixel lists take hexadecimal as well as decimal numbers.
    EXPECT_EQ(config->calibration.outlier_pixels, (std::vector<int>{16}));
    EXPECT_FALSE(config->calibration.calibrated_in_chess);
    // Resolution, refresh and pattern share one register value: 3 << 10 is 0x0C00 and 7 << 7 is
    // 0x0380, giving 0x0F81. Bit 12, the chess bit, stays clear because the pattern is
    // interleaved.
    EXPECT_EQ(config->control1_power_up, 0x0001 | 3 << 10 | 7 << 7);
    const Faults &f = config->faults;
    EXPECT_EQ(f.refuse_address, std::optional<std::uint16_t>(0x8000));
    // The fault string sets no refuse-every, yet the count is 1: naming an address or a start time
    // alone refuses each matching transfer.
    EXPECT_EQ(f.refuse_every, 1u);
    EXPECT_EQ(f.refuse_from, std::optional<Nanoseconds>(2'500'000'000));
    EXPECT_EQ(f.invalid_pixel_every, 4u);
    EXPECT_EQ(f.invalid_aux_every, 5u);
    // Times are given in seconds and stored in nanoseconds. stall=1+0.5 is a start and a length,
    // not a start and an end, so this stall runs from 1 s to 1.5 s.
    EXPECT_EQ(f.stall_from, 1'000'000'000);
    EXPECT_EQ(f.stall_for, 500'000'000);
    EXPECT_TRUE(f.eeprom_zeros);
    EXPECT_EQ(config->stats_path, "/tmp/stats");
}

TEST(SimConfig, NoAcknowledgeFromPowerUpOrLater) {
    std::string error;
    const auto from_start = parse({{"CALVENDRA_SIM_FAULTS", "no-ack"}}, error);
    ASSERT_TRUE(from_start) << error;
    // A bare no-ack means from time 0. That differs from an unset optional, which means the fault
    // is off, so code must test for presence and not for a non-zero time.
    EXPECT_EQ(from_start->faults.no_ack_from, std::optional<Nanoseconds>(0));
    const auto later = parse({{"CALVENDRA_SIM_FAULTS", "no-ack=1.5"}}, error);
    ASSERT_TRUE(later) << error;
    EXPECT_EQ(later->faults.no_ack_from, std::optional<Nanoseconds>(1'500'000'000));
    const auto none = parse({}, error);
    ASSERT_TRUE(none) << error;
    EXPECT_FALSE(none->faults.no_ack_from);
}

TEST(SimConfig, RefusesBadValuesNamingTheVariable) {
    // Several values sit just past a limit: pixel 768 follows the last index 767, refresh 8 and
    // resolution 4 overflow their 3-bit and 2-bit fields, and 0x10000 needs a 17th bit. In
    // "absent,gremlins" one good item does not rescue the bad one.
    const std::pair<const char *, const char *> cases[] = {
        {"CALVENDRA_SIM_SCENE", "sunset"},
        {"CALVENDRA_SIM_SCENE", "uniform:"},
        {"CALVENDRA_SIM_SCENE", "gradient:1"},
        {"CALVENDRA_SIM_BUS_HZ", "fast"},
        {"CALVENDRA_SIM_BUS_HZ", "999"},
        {"CALVENDRA_SIM_BUS_HZ", "-1"},
        {"CALVENDRA_SIM_AMBIENT", "200"},
        {"CALVENDRA_SIM_VDD", "5"},
        {"CALVENDRA_SIM_NOISE", "nan"},
        {"CALVENDRA_SIM_BROKEN", "768"},
        {"CALVENDRA_SIM_BROKEN", "1,x"},
        {"CALVENDRA_SIM_RESOLUTION", "4"},
        {"CALVENDRA_SIM_REFRESH", "8"},
        {"CALVENDRA_SIM_PATTERN", "checkers"},
        {"CALVENDRA_SIM_FAULTS", "absent,gremlins"},
        {"CALVENDRA_SIM_FAULTS", "refuse-every=0"},
        {"CALVENDRA_SIM_FAULTS", "stall=1"},
        {"CALVENDRA_SIM_FAULTS", "refuse-at=0x10000"},
        {"CALVENDRA_SIM_FAULTS", "no-ack=-1"},
        {"CALVENDRA_SIM_FAULTS", "no-ack=soon"},
    };
    for (const auto &[name, value] : cases) {
        // A fresh string for each case keeps an earlier message from satisfying the name check
        // below.
        std::string error;
        EXPECT_FALSE(parse({{name, value}}, error)) << name << "=" << value;
        EXPECT_NE(error.find(name), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace calvendra::sim
