// What the tool's subcommands share: how a subcommand registers, error
// lines, the sensor options and start-up, reading recordings, Ctrl-C.
#ifndef CALVENDRA_TOOLS_COMMAND_COMMON_H
#define CALVENDRA_TOOLS_COMMAND_COMMON_H

#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture/sensor_session.h"
#include "recording/recording_reader.h"

namespace calvendra::tools {

// A registered subcommand: its parser, and what runs when it was given.
struct Command {
    CLI::App *parser = nullptr;
    std::function<int()> run;
};

// Each subcommand, in its own file, adds itself to the tool's parser.
Command add_capture_command(CLI::App &app);
Command add_export_command(CLI::App &app);
Command add_info_command(CLI::App &app);
Command add_doctor_command(CLI::App &app);

// Set by Ctrl-C while an InterruptGuard lives.
extern std::atomic<bool> interrupted;

// Ctrl-C ends a capture or live export after the current sub-page, with the
// file closed properly; a second Ctrl-C ends the process at once.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;

  private:
    struct sigaction previous_ {};
};

void error_line(const std::string &message);
std::string fixed(double value, int decimals);
const char *pattern_name(recording::Pattern pattern);
// Sub-pages per second at a refresh-rate code: 2 s for code 0, halved per step.
double sub_page_rate(int refresh_code);
// The calibration extraction status in words ("ok", "-5, more than ...").
std::string describe_extraction(int status);

struct SensorArguments {
    int refresh_rate = 7;
    std::string pattern = "chess";

    void add_to(CLI::App &command);
    SensorOptions options() const;
};

// Starts the sensor; false (with the reason printed) when it did not answer.
std::optional<sensor::Session> start_live_sensor(const SensorArguments &arguments);

struct OpenRecording {
    std::unique_ptr<recording::FileInput> input;
    std::unique_ptr<recording::RecordingReader> reader;
    recording::Header header;
    std::uint64_t damaged = 0;
};

bool open_recording(const std::string &path, OpenRecording &recording);
// The next intact record; damage on the way is reported and counted.
bool next_record(OpenRecording &recording, const std::string &path,
                 recording::SubPageRecord &record);

}  // namespace calvendra::tools

#endif
