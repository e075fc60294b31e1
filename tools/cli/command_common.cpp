/*
 * Turns option text into a started sensor session, opens recordings and steps through them, and
 * prints messages in one form on standard error. Ctrl-C reaches the loops through one process-wide
 * flag, which a signal handler sets and a guard object clears and arms. A recording must be
 * opened, which also reads its header, before records are asked for. The start-up and opening
 * helpers print their own reasons, so a caller just picks the exit code.
 */
#include "cli/command_common.h"

#include <cstdio>

#include "export/frame_assembler.h"
#include "mlx90640-driver/MLX90640_API.h"

namespace calvendra::tools {

namespace rec = calvendra::recording;

std::atomic<bool> interrupted{false};

namespace {

// Does no more than set an atomic flag, since very little may be called from a signal handler; the
// loops poll it between sub-pages.
extern "C" void on_interrupt(int) {
    interrupted.store(true);
}

}  // namespace

InterruptGuard::InterruptGuard() {
    // Cleared before the handler is installed; the other way round, a Ctrl-C arriving in between
    // would be wiped out.
    interrupted.store(false);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // The first signal puts the default action back, which is why a second Ctrl-C kills the
    // process.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &previous_);
}

InterruptGuard::~InterruptGuard() {
    sigaction(SIGINT, &previous_, nullptr);
}

void error_line(const std::string &message) {
    std::fprintf(stderr, "calvendra-tool: %s\n", message.c_str());
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

const char *pattern_name(rec::Pattern pattern) {
    return pattern == rec::Pattern::chess ? "chess" : "interleaved";
}

double sub_page_rate(int refresh_code) {
    // Code 0 gives 1 / 2 = 0.5 sub-pages per second, code 7 gives 128 / 2 = 64.
    return static_cast<double>(1 << refresh_code) / 2.0;
}

std::string describe_extraction(int status) {
    switch (status) {
        case 0:
            return "ok";
        case MLX90640_TOO_MANY_BROKEN:
            return "-3, more than 4 broken pixels";
        case MLX90640_TOO_MANY_OUTLIERS:
            return "-4, more than 4 outlier pixels";
        case MLX90640_TOO_MANY_DEVIATING:
            return "-5, more than 4 deviating pixels";
        case MLX90640_ADJACENT_DEVIATING:
            return "-6, adjacent deviating pixels";
        default:
            return std::to_string(status);
    }
}

void SensorArguments::add_to(CLI::App &command) {
    command.add_option("--refresh-rate", refresh_rate, "refresh-rate code (0-7)")
        ->check(CLI::Range(0, 7))
        ->capture_default_str();
    command.add_option("--pattern", pattern, "reading pattern")
        ->check(CLI::IsMember({"chess", "interleaved"}))
        ->capture_default_str();
}

// The checks in add_to have already limited the code to 0-7 and the pattern to two names, so the
// cast loses nothing and the else branch means interleaved.
SensorOptions SensorArguments::options() const {
    return {static_cast<std::uint8_t>(refresh_rate),
            pattern == "chess" ? rec::Pattern::chess : rec::Pattern::interleaved};
}

std::optional<sensor::Session> start_live_sensor(const SensorArguments &arguments) {
    sensor::Session session = start_sensor(arguments.options());
    const rec::Header &header = session.header();
    if (header.settings.eeprom_status != 0) {
        error_line("no sensor answered at 0x33 (EEPROM read returned " +
                   std::to_string(header.settings.eeprom_status) + ")");
        return std::nullopt;
    }
    // Decoded as the viewer does at start-up, to say at once what it will find.
    const FrameAssembler calibration(header.eeprom, header.settings.pattern);
    // A warning and no more: the session is still returned, since raw sub-pages can be recorded
    // whatever the calibration says.
    if (calibration.extraction_status() != 0) {
        error_line("warning: calibration " + describe_extraction(calibration.extraction_status()));
    }
    return session;
}

bool open_recording(const std::string &path, OpenRecording &recording) {
    std::string error;
    recording.input = rec::FileInput::open(path, error);
    if (!recording.input) {
        error_line(error);
        return false;
    }
    // The reader works on the input, which OpenRecording declares first so that it is destroyed
    // last.
    recording.reader = std::make_unique<rec::RecordingReader>(*recording.input);
    if (!recording.reader->read_header(recording.header)) {
        error_line(path + ": " + recording.reader->error());
        return false;
    }
    return true;
}

bool next_record(OpenRecording &recording, const std::string &path, rec::SubPageRecord &record) {
    return recording.reader->next_record(record, [&](const rec::Damage &damage) {
        // Not added to the damaged count, so a recording that merely stopped early does not turn
        // the exit code into kExitDamaged.
        if (damage.cut_short) {
            // What any recording stopped without warning ends in.
            error_line("note: " + path + ": ends in a partial record (" +
                       std::to_string(damage.length) + " bytes), left out");
            return;
        }
        recording.damaged++;
        error_line("warning: " + path + ": " + rec::describe(damage));
    });
}

}  // namespace calvendra::tools
