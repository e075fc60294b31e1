// Recording a simulated sensor and replaying the file through the simulated
// sensor gives the library the same readings, so the same temperatures bit
// for bit, at the recorded pace.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/tool.h"
#include "recording/recording_reader.h"
#include "recording/recording_writer.h"
#include "replay_source.h"
#include "scratch.h"
#include "sim_session.h"
#include "tool_command.h"

namespace rec = calvendra::recording;
namespace sim = calvendra::sim;
using calvendra::test::run_viewer_stages;
using calvendra::test::tool;

namespace {

// The file's header comes back through the reference and its records as the result. A file that
// does not open adds a test failure and gives an empty vector, so callers must check the size
// before indexing. The checks are EXPECT because ASSERT can only leave a function that returns
// void.
std::vector<rec::SubPageRecord> read_records(const std::string &path, rec::Header &header) {
    std::string error;
    auto input = rec::FileInput::open(path, error);
    EXPECT_TRUE(input) << error;
    std::vector<rec::SubPageRecord> records;
    if (!input) {
        return records;
    }
    rec::RecordingReader reader(*input);
    EXPECT_TRUE(reader.read_header(header)) << reader.error();
    // Damage counts as a test failure here, so this helper only suits recordings meant to be
    // whole.
    reader.read_to_end([&](const rec::SubPageRecord &record) { records.push_back(record); },
                       [](const rec::Damage &damage) { ADD_FAILURE() << rec::describe(damage); });
    return records;
}

// Puts a replay of the recording on the simulated bus in place of whatever was configured before.
// ASSERT_TRUE leaves only this function: after a failure the calling test goes on with the earlier
// bus.
void replay(const std::string &path, double speed = 1.0) {
    std::string error;
    auto source = sim::make_replay_source(path, {speed}, error);
    ASSERT_TRUE(source) << error;
    sim::SimConfig config;
    config.bus_hz = 0;
    // GetFrameData copies the control register into the frame, and the library scales the supply
    // voltage by its resolution bits. The replayed sensor therefore has to power up with a word
    // that fits the recording, or the same pixels would give other temperatures.
    config.control1_power_up = sim::replay_power_up_control1(*source, config.control1_power_up);
    sim::bus::configure(source, config);
}

}  // namespace

TEST(Replay, RoundTripGivesTheSameTemperaturesBitForBit) {
    constexpr int kSubPages = 36;
    const std::string path = calvendra::test::scratch("roundtrip-sim.cvrec");

    ASSERT_TRUE(sim::bus::configure(calvendra::test::eventful_sensor()));
    ASSERT_EQ(tool({"capture", "-o", path, "-n", std::to_string(kSubPages), "--force"}), 0);

    // The same simulated sensor again, read directly: the reference.
    ASSERT_TRUE(sim::bus::configure(calvendra::test::eventful_sensor()));
    // Configuring afresh starts the noise from the same seed and the fault counters from zero, so
    // pass i here faces the same sensor state as record i of the capture.
    const auto direct = run_viewer_stages(kSubPages);

    rec::Header header;
    const auto records = read_records(path, header);
    // Fatal, since the loop below indexes the records up to kSubPages.
    ASSERT_EQ(records.size(), std::size_t{kSubPages});
    int invalid = 0;
    for (int i = 0; i < kSubPages; i++) {
        EXPECT_EQ(records[i].status, direct[i].status) << "sub-page " << i;
        EXPECT_EQ(records[i].frame, direct[i].frame) << "sub-page " << i;
        // The comparison adds 1 for each rejected sub-page. Without at least one of them the
        // status comparison would never see a failed read, which is what the check after the loop
        // guards against.
        invalid += direct[i].status == MLX90640_INVALID_FRAME;
    }
    EXPECT_GT(invalid, 0) << "the scene should include invalid sub-pages";

    replay(path);
    const auto replayed = run_viewer_stages(kSubPages);
    for (int i = 0; i < kSubPages; i++) {
        EXPECT_EQ(replayed[i].status, direct[i].status) << "sub-page " << i;
        // Compared by bit pattern because a temperature may be NaN, which is unequal to itself
        // under ==.
        EXPECT_TRUE(calvendra::test::same_bits(replayed[i].temperatures, direct[i].temperatures))
            << "sub-page " << i;
    }
}

namespace {

// Four records 10, 20 and 30 ms apart, the third damaged on disk.
std::string timed_recording(rec::Header &header) {
    const std::string path = calvendra::test::scratch("timed.cvrec");
    // Each word differs from its neighbours, so a shifted or swapped EEPROM would show in the
    // comparison.
    for (int i = 0; i < rec::kEepromWords; i++) {
        header.eeprom[i] = static_cast<std::uint16_t>(0x1234 + i);
    }
    std::string error;
    auto writer = rec::RecordingWriter::create(path, header, true, error);
    EXPECT_TRUE(writer) << error;
    const std::uint64_t times_ms[] = {0, 10, 30, 60};
    for (int i = 0; i < 4; i++) {
        rec::SubPageRecord record;
        record.timestamp_ns = times_ms[i] * 1'000'000;
        // Status and the frame's last word both carry the sub-page number, 0, 1, 0, 1, as
        // GetFrameData reports it. The pixels hold 100 + i, which tells the records apart when
        // they are served.
        record.status = i % 2;
        record.frame.fill(static_cast<std::uint16_t>(100 + i));
        record.frame[rec::kFrameWords - 1] = static_cast<std::uint16_t>(i % 2);
        EXPECT_TRUE(writer->append(record, error)) << error;
    }
    // The writer must be closed before the file is opened again for the damage, so that its data
    // is on disk and not written over the changed byte later.
    EXPECT_TRUE(writer->close(error)) << error;
    std::FILE *file = std::fopen(path.c_str(), "r+b");
    // Skipping two records lands in the third, at byte 500 of it. Its pixels are 102, or 0x0066,
    // so 0xEE matches neither byte of such a word and the write is a real change.
    std::fseek(file, static_cast<long>(rec::kHeaderBytes + 2 * rec::kRecordBytes + 500), SEEK_SET);
    std::fputc(0xEE, file);
    std::fclose(file);
    return path;
}

}  // namespace

TEST(Replay, ServesTheRecordingsEepromSubPagesAndPace) {
    rec::Header header;
    const std::string path = timed_recording(header);
    replay(path, 2.0);
    std::uint16_t ee[MLX90640_EEPROM_WORDS];
    ASSERT_EQ(MLX90640_DumpEE(0x33, ee), 0);
    EXPECT_TRUE(std::equal(ee, ee + MLX90640_EEPROM_WORDS, header.eeprom.begin()));

    // Record 2 is damaged and left out; after the last record the replay
    // starts again. At speed 2 the recorded gaps of 10 and 50 ms (from record
    // 1 to 3) take 5 and 25 ms, and the way back to the start the mean gap.
    const std::uint16_t expected_pixel[] = {100, 101, 103, 100};
    // One buffer serves all four reads, and the pixel looked at depends on the value expected: 101
    // is odd, so pixel 1 is checked, while 100 is looked for in pixel 0.
    std::uint16_t frame[MLX90640_FRAME_WORDS] = {};
    std::int64_t times[4];
    for (int i = 0; i < 4; i++) {
        MLX90640_GetFrameData(0x33, frame);
        // Read straight after the sub-page arrives. With bus_hz at 0 the transfers add no time, so
        // the differences below are the replay's own pace and can be compared exactly.
        times[i] = sim::bus::clock().now();
        // Pixel 0 is on sub-page 0, pixel 1 on sub-page 1 (chess pattern).
        EXPECT_EQ(frame[expected_pixel[i] % 2], expected_pixel[i]) << "sub-page " << i;
        EXPECT_EQ(frame[MLX90640_FRAME_WORDS - 1], expected_pixel[i] % 2) << "sub-page " << i;
    }
    EXPECT_EQ(times[1] - times[0], 5'000'000);
    EXPECT_EQ(times[2] - times[1], 25'000'000);
    // The gaps between the usable records are 10 and 50 ms, their mean is 30 ms, and speed 2
    // halves it to 15 ms.
    EXPECT_EQ(times[3] - times[2], 15'000'000);
}

// A null value stands for an unset variable and, like an empty one, means speed 1. Text after the
// number is refused, and so are nan and inf, although they parse as floating-point numbers.
TEST(Replay, SpeedFromTheEnvironment) {
    const struct {
        const char *value;
        bool accepted;
        double speed;
    } cases[] = {
        {nullptr, true, 1.0}, {"", true, 1.0},     {"2", true, 2.0},     {"0.25", true, 0.25},
        {"0", false, 1.0},    {"-1", false, 1.0},  {"fast", false, 1.0}, {"2x", false, 1.0},
        {"nan", false, 1.0},  {"inf", false, 1.0},
    };
    for (const auto &c : cases) {
        sim::ReplayOptions options;
        std::string error;
        // The lookup is passed in and answers with the case's value whatever name is asked for, so
        // the test neither reads nor changes the process environment.
        const bool ok = sim::replay_options_from_environment(options, error,
                                                             [&](const char *) { return c.value; });
        EXPECT_EQ(ok, c.accepted) << (c.value ? c.value : "(unset)");
        // A refused value must leave the default of 1.0 in place. Exact comparison works because
        // 0.25, 1 and 2 have exact binary forms.
        EXPECT_EQ(options.speed, c.speed) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(error.empty(), c.accepted) << error;
    }
}

TEST(Replay, RefusesFilesItCannotServe) {
    const std::string empty = calvendra::test::scratch("no-records.cvrec");
    std::string error;
    auto writer = rec::RecordingWriter::create(empty, rec::Header{}, true, error);
    // Closing without an append leaves a file with a valid header and no records, which has to be
    // told apart from a file that is not a recording. The && keeps close from being called on a
    // null writer.
    ASSERT_TRUE(writer && writer->close(error)) << error;
    const struct {
        std::string path;
        const char *message;
    } cases[] = {
        {calvendra::test::scratch("missing.cvrec"), "No such file"},
        {empty, "no sub-page in it can be replayed"},
        {"/dev/null", "not a recording"},
    };
    for (const auto &c : cases) {
        // Cleared so that a message left by the previous case cannot satisfy the search below.
        error.clear();
        EXPECT_FALSE(sim::make_replay_source(c.path, {}, error)) << c.path;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(Replay, ChosenByTheSimulatedSensorsConfiguration) {
    // A sensor that ran at resolution code 3 (19 bits), not the power-up 2.
    rec::Header header;
    // A recognisable filler: finding it at EEPROM address 0x2400 + 17 shows that the device serves
    // the recording's EEPROM.
    header.eeprom.fill(0x0BAD);
    const std::string path = calvendra::test::scratch("resolution3.cvrec");
    std::string error;
    auto writer = rec::RecordingWriter::create(path, header, true, error);
    ASSERT_TRUE(writer) << error;
    rec::SubPageRecord record;
    record.frame[rec::kFrameWords - 2] = 0x1D81;  // chess, resolution 3, refresh code 3
    ASSERT_TRUE(writer->append(record, error) && writer->close(error)) << error;

    sim::SimConfig config;
    config.recording = path;
    auto device = sim::make_device(config, error, [](const std::string &) {});
    ASSERT_TRUE(device) << error;
    EXPECT_EQ(device->peek(0x2400 + 17), 0x0BAD);
    // Resolution sits in bits 10 and 11. The recorded 0x1D81 has both set, which is code 3; the
    // power-up code 2 would give 0x0800. The next check wants every other bit at its power-up
    // value, so the recorded refresh code is not taken over.
    EXPECT_EQ(*device->peek(0x800D) & 0x0C00, 0x0C00);
    EXPECT_EQ(*device->peek(0x800D) & ~0x0C00, sim::kControl1PowerUp & ~0x0C00);

    config.recording = calvendra::test::scratch("absent.cvrec");
    EXPECT_FALSE(sim::make_device(config, error, [](const std::string &) {}));
    // The message must name the setting that led to the file, not just the file.
    EXPECT_NE(error.find("CALVENDRA_SIM_RECORDING"), std::string::npos) << error;
}

TEST(Replay, ImpossibleTimestampsAndSpeedsStayWithinBounds) {
    const std::string path = calvendra::test::scratch("wild-times.cvrec");
    std::string error;
    auto writer = rec::RecordingWriter::create(path, rec::Header{}, true, error);
    ASSERT_TRUE(writer) << error;
    // 18e18 fits in 64 unsigned bits but is beyond the signed maximum of about 9.2e18, so a
    // careless signed difference would overflow. The third time is 1 ns later and the last one
    // jumps back.
    const std::uint64_t times_ns[] = {0, 18'000'000'000'000'000'000ull,
                                      18'000'000'000'000'000'001ull, 5};
    for (std::uint64_t t : times_ns) {
        rec::SubPageRecord record;
        record.timestamp_ns = t;
        ASSERT_TRUE(writer->append(record, error)) << error;
    }
    ASSERT_TRUE(writer->close(error)) << error;

    for (double speed : {0.0, -1.0, std::nan(""), 1e300}) {
        EXPECT_FALSE(sim::make_replay_source(path, {speed}, error)) << speed;
    }
    // At a thousandth of the speed: a gap of centuries waits no more than
    // 4 s, going back in time is as fast as the replay goes (1 µs), and the
    // way back to the start takes the mean gap (5/3 ns, 1666 ns slowed down).
    auto source = sim::make_replay_source(path, {1e-3}, error);
    ASSERT_TRUE(source) << error;
    // Entry i is the wait between record i and the next. The second is the 1 ns gap stretched to
    // 1000 ns, the third the jump back raised to the same minimum, and the last 5 / 3 * 1000 cut
    // down to whole nanoseconds.
    const std::int64_t expected[] = {4'000'000'000, 1'000, 1'000, 1'666};
    sim::MeasurementRequest request{};
    for (int i = 0; i < 4; i++) {
        // The period is asked for before each measurement, as measuring moves the replay on to the
        // next record.
        EXPECT_EQ(source->period(7), expected[i]) << "before sub-page " << i;
        request.index = static_cast<std::uint64_t>(i);
        source->measure(request);
    }
}
