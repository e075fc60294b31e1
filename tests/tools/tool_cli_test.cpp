// The command line end to end on the simulated sensor: what each command
// writes and the exit status it gives.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tool.h"
#include "export/false_colour.h"
#include "recording/recording_format.h"
#include "scratch.h"
#include "sim_session.h"
#include "tool_command.h"

namespace fs = std::filesystem;
namespace rec = calvendra::recording;
namespace sim = calvendra::sim;
using namespace calvendra::tools;
using calvendra::test::tool;

namespace {

// Empties the directory first: leftovers would add to what count_files finds, and the captures in
// these tests run without --force. The scratch call only creates the process's own directory, so
// the named one is created here.
std::string fresh_dir(const std::string &name) {
    const std::string dir = calvendra::test::scratch("cli-") + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Default sensor with transfers that take no time, so that only the refresh rate moves the virtual
// clock. Tests that need a fault or a scene change the returned copy before configuring the bus.
sim::SimConfig quiet_sensor() {
    sim::SimConfig config;
    config.bus_hz = 0;
    return config;
}

// Configures the bus anew, so a sensor set up earlier by the caller is replaced. Failures are
// reported without stopping, since a function returning a path cannot use ASSERT.
std::string capture_file(const std::string &dir, int sub_pages) {
    const std::string path = dir + "/session.cvrec";
    EXPECT_TRUE(sim::bus::configure(quiet_sensor()));
    EXPECT_EQ(tool({"capture", "-o", path, "-n", std::to_string(sub_pages)}), kExitOk);
    return path;
}

std::size_t count_files(const std::string &dir, const std::string &extension) {
    std::size_t n = 0;
    // A missing directory counts as no files, because directory_iterator would throw on it. The
    // failure tests rely on this when a command never created its output directory.
    if (!fs::is_directory(dir)) {
        return 0;
    }
    for (const auto &entry : fs::directory_iterator(dir)) {
        n += entry.path().extension() == extension;
    }
    return n;
}

}  // namespace

TEST(ToolCommandLine, UsageErrorsGiveStatus2) {
    // Covers missing, unknown, conflicting and out-of-range arguments; refresh codes end at 7, so
    // 8 is refused. No test creates x.cvrec here, so a command that opened its input before
    // checking the arguments would end with another status.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"capture", "-o", "x.cvrec"},
        {"capture", "-o", "x.cvrec", "-n", "4", "-t", "1"},
        {"capture", "-o", "x.cvrec", "-n", "4", "--refresh-rate", "8"},
        {"capture", "-o", "x.cvrec", "-n", "4", "--pattern", "diagonal"},
        {"export", "x.cvrec"},
        {"export", "--png", "out"},
        {"export", "x.cvrec", "--live", "--png", "out"},
        {"export", "x.cvrec", "--png", "out", "--scale", "0"},
        {"info"},
    };
    for (const auto &args : cases) {
        // Only used to show the arguments of a failing case.
        std::string line;
        for (const auto &a : args) {
            line += a + " ";
        }
        EXPECT_EQ(tool(args), kExitUsage) << line;
    }
}

TEST(ToolCommandLine, CaptureThenInfoAndExport) {
    const std::string dir = fresh_dir("export");
    const std::string path = capture_file(dir, 9);
    EXPECT_EQ(tool({"info", path, "--records"}), kExitOk);

    // Nine sub-pages make four full frames; skip one, write two.
    EXPECT_EQ(tool({"export", path, "--csv", dir + "/csv", "--png", dir + "/png", "--scale", "5",
                    "--first", "1", "-n", "2"}),
              kExitOk);
    EXPECT_EQ(count_files(dir + "/csv", ".csv"), 2u);
    EXPECT_EQ(count_files(dir + "/png", ".png"), 2u);
    // Files are numbered by the frame's place in the recording, not by output order: with --first
    // 1 the two frames are 1 and 2, and there is no 0.
    EXPECT_TRUE(fs::exists(dir + "/png/frame-000001.png"));
    EXPECT_TRUE(fs::exists(dir + "/csv/frame-000002.csv"));

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, (dir + "/png/frame-000002.png").c_str()), 0)
        << image.message;
    // The picture stands upright, so its width comes from the 24 sensor rows and its height from
    // the 32 columns: 24 * 5 = 120 and 32 * 5 = 160.
    EXPECT_EQ(image.width, 120u);
    EXPECT_EQ(image.height, 160u);
    // Only the PNG header was read. Without a finishing read, which would release libpng's state,
    // it has to be freed by hand.
    png_image_free(&image);

    EXPECT_EQ(tool({"export", path, "--csv", dir + "/all"}), kExitOk);
    // With no limit all four frames come out; the ninth sub-page has no partner and gives no file.
    EXPECT_EQ(count_files(dir + "/all", ".csv"), 4u);
}

TEST(ToolCommandLine, DamagedRecordingStillExportsTheRestWithStatus3) {
    const std::string dir = fresh_dir("damaged");
    const std::string path = capture_file(dir, 12);
    {
        // Damage sub-page 5: frame 2 (sub-pages 4 and 5) loses its second half.
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // Skips the header and five whole records, so the byte falls into sub-page 5. The
        // surrounding block closes the stream, which gets the change onto disk before the tool
        // reads the file.
        file.seekp(static_cast<std::streamoff>(rec::kHeaderBytes + 5 * rec::kRecordBytes + 77));
        file.put('\x42');
    }
    // Damage has a status of its own, so a script can tell a partly usable recording from one that
    // cannot be read at all.
    EXPECT_EQ(tool({"info", path}), kExitDamaged);
    EXPECT_EQ(tool({"export", path, "--csv", dir + "/csv"}), kExitDamaged);
    // Sub-pages 0-4 and 6-11: 0+1, 2+3, 4+6, 7+8, 9+10 complete five frames.
    EXPECT_EQ(count_files(dir + "/csv", ".csv"), 5u);
}

TEST(ToolCommandLine, UnreadableInputsFailWithStatus1) {
    const std::string dir = fresh_dir("unreadable");
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the commands run.
    std::ofstream(dir + "/text.cvrec") << "hello\n";
    EXPECT_EQ(tool({"info", dir + "/missing.cvrec"}), kExitFailure);
    EXPECT_EQ(tool({"info", dir + "/text.cvrec"}), kExitFailure);
    EXPECT_EQ(tool({"export", dir + "/text.cvrec", "--csv", dir + "/out"}), kExitFailure);
    EXPECT_EQ(count_files(dir + "/out", ".csv"), 0u);
}

TEST(ToolCommandLine, CaptureWithoutASensorWritesNothing) {
    sim::SimConfig config = quiet_sensor();
    config.faults.absent = true;
    ASSERT_TRUE(sim::bus::configure(config));
    const std::string dir = fresh_dir("absent");
    EXPECT_EQ(tool({"capture", "-o", dir + "/none.cvrec", "-n", "4"}), kExitFailure);
    // A failed start must not leave an empty recording behind that looks like a result.
    EXPECT_FALSE(fs::exists(dir + "/none.cvrec"));
}

TEST(ToolCommandLine, SensorLostDuringCaptureKeepsWhatWasRecorded) {
    sim::SimConfig config = quiet_sensor();
    // Every transfer is refused, but only from half a second on, so start-up and the first
    // sub-pages succeed.
    config.faults.refuse_every = 1;
    config.faults.refuse_from = sim::from_seconds(0.5);
    ASSERT_TRUE(sim::bus::configure(config));
    const std::string dir = fresh_dir("lost");
    const std::string path = dir + "/lost.cvrec";
    EXPECT_EQ(tool({"capture", "-o", path, "-n", "1000", "--refresh-rate", "4"}), kExitFailure);
    // Eight sub-pages a second for half a second, then ten failed reads.
    const auto size = fs::file_size(path);
    // The file must end on a record boundary, with no half-written record after the failure.
    EXPECT_EQ((size - rec::kHeaderBytes) % rec::kRecordBytes, 0u);
    const auto records = (size - rec::kHeaderBytes) / rec::kRecordBytes;
    // About 4 good sub-pages and 10 failed reads make 14, so failed reads are recorded too. The
    // range leaves room for the time the start-up takes and for where the half second falls.
    EXPECT_GE(records, 11u);
    EXPECT_LE(records, 15u);
    // The capture failed, yet its file was closed properly and reads as undamaged.
    EXPECT_EQ(tool({"info", path}), kExitOk);
}

TEST(ToolCommandLine, LiveExportTakesOneFrame) {
    ASSERT_TRUE(sim::bus::configure(quiet_sensor()));
    const std::string dir = fresh_dir("live");
    // Without -n a live export stops after one frame, as a sensor has no end to stop at.
    EXPECT_EQ(tool({"export", "--live", "--png", dir, "--auto-range"}), kExitOk);
    EXPECT_EQ(count_files(dir, ".png"), 1u);
}

namespace {

// Returns the cells row after row in one vector, so sensor row r, column c is at r * 32 + c. A
// missing file gives an empty vector, and a cell that is not a number becomes 0, which the lower
// bound in the test below catches.
std::vector<float> read_csv(const std::string &path) {
    std::ifstream file(path);
    std::vector<float> values;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, ',')) {
            values.push_back(std::strtof(cell.c_str(), nullptr));
        }
    }
    return values;
}

}  // namespace

TEST(ToolCommandLine, CsvAndPngOfOneFrameAgreePixelForPixel) {
    sim::SimConfig config = quiet_sensor();
    // Temperatures vary across this scene, so a mirrored or shifted picture would not match the
    // table.
    config.scene = "gradient:45:10";
    ASSERT_TRUE(sim::bus::configure(config));
    const std::string dir = fresh_dir("agree");
    ASSERT_EQ(tool({"export", "--live", "--csv", dir, "--png", dir}), kExitOk);

    const std::vector<float> t = read_csv(dir + "/frame-000000.csv");
    ASSERT_EQ(t.size(), 768u);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, (dir + "/frame-000000.png").c_str()), 0);
    // Must be set between the two reads: PNG_IMAGE_SIZE and the finishing read both go by the
    // format, here three bytes a pixel.
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr), 0);
    ASSERT_EQ(image.width, 24u);

    // For example, image pixel (0, 0) takes t[23 * 32 + 0] = t[736], and the top right one, (23,
    // 0), takes t[0].
    for (int y = 0; y < 32; y++) {
        for (int x = 0; x < 24; x++) {
            // Image column x is sensor row 23 - x, image row y is sensor column y.
            const float value = t[(23 - x) * 32 + y];
            ASSERT_GT(value, 5.0f);
            ASSERT_LT(value, 50.0f);
            // The colour is worked out from the number in the CSV file, so that number must be
            // precise enough to pick exactly the colour the PNG holds.
            const Rgb want = false_colour(value, kViewerScale);
            const std::uint8_t *got = &rgb[(y * 24 + x) * 3];
            ASSERT_EQ(Rgb({got[0], got[1], got[2]}), want) << "image x " << x << " y " << y;
        }
    }
}

TEST(ToolCommandLine, LiveExportGivesUpOnALostSensor) {
    sim::SimConfig config = quiet_sensor();
    config.faults.refuse_every = 1;
    config.faults.refuse_from = sim::from_seconds(0.01);  // after the start-up, before a frame
    ASSERT_TRUE(sim::bus::configure(config));
    const std::string dir = fresh_dir("live-lost");
    // The command must end with a failure and not wait for a sensor that no longer answers; the
    // unfinished frame gives no file.
    EXPECT_EQ(tool({"export", "--live", "--csv", dir}), kExitFailure);
    EXPECT_EQ(count_files(dir, ".csv"), 0u);
}
