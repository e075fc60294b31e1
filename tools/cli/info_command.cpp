// calvendra-tool info: describe a recording and check it.
#include <cstdio>
#include <ctime>
#include <map>

#include "cli/command_common.h"
#include "cli/tool.h"
#include "export/frame_assembler.h"

namespace calvendra::tools {
namespace {

namespace rec = calvendra::recording;

struct InfoArguments {
    std::string input;
    bool records = false;
};

// Integer division drops the fraction, so 1,999,999,999 ns counts as second 1. The question mark
// stands for a time that gmtime_r cannot express as a calendar date.
std::string utc_time(std::int64_t unix_ns) {
    const std::time_t seconds = static_cast<std::time_t>(unix_ns / 1'000'000'000);
    std::tm parts{};
    if (gmtime_r(&seconds, &parts) == nullptr) {
        return "?";
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The start-up line shows the three statuses stored when the recording was made; the calibration
// status, by contrast, is worked out now from the stored EEPROM copy.
void print_header(const rec::Header &header, int extraction) {
    const rec::CaptureSettings &s = header.settings;
    std::printf("format:      version %d, started %s\n", rec::kFormatVersion,
                utc_time(s.start_unix_ns).c_str());
    std::printf("sensor:      address 0x%02X, refresh-rate code %d (%s sub-pages/s), %s pattern\n",
                s.slave_address, s.refresh_rate, fixed(sub_page_rate(s.refresh_rate), 1).c_str(),
                pattern_name(s.pattern));
    std::printf("start-up:    refresh rate %d, pattern %d, EEPROM copy %d\n", s.refresh_rate_status,
                s.pattern_status, s.eeprom_status);
    std::printf("calibration: %s\n", describe_extraction(extraction).c_str());
}

// The list ends at the first MLX90640_NO_PIXEL or at its full length, whichever comes first. With
// no pixels listed, the whole line is left out.
void print_pixel_list(const char *what, const std::uint16_t *list) {
    std::string numbers;
    for (int i = 0; i < MLX90640_BAD_PIXEL_LIST && list[i] != MLX90640_NO_PIXEL; i++) {
        numbers += (numbers.empty() ? "" : ", ") + std::to_string(list[i]);
    }
    if (!numbers.empty()) {
        std::printf("%-12s %s\n", what, numbers.c_str());
    }
}

// For a good read the status is itself the sub-page number, 0 or 1; negative values are the
// driver's errors.
std::string status_name(int status) {
    switch (status) {
        case 0:
        case 1:
            return "sub-page " + std::to_string(status);
        case MLX90640_INVALID_FRAME:
            return "invalid pixel data (-8)";
        case MLX90640_I2C_ERROR:
            return "failed transfer (-1)";
        default:
            return "status " + std::to_string(status);
    }
}

// Counts and time span of the records of a recording.
struct RecordTally {
    // At code 7 the rate is 64 per second, so the period is 1 / 64 s = 15.625 ms and a gap counts
    // as late above about 23.4 ms.
    explicit RecordTally(int refresh_code) : period_s(1.0 / sub_page_rate(refresh_code)) {}

    double period_s;  // the sensor's sub-page period at the recorded code
    std::map<int, std::uint64_t> by_status;
    std::uint64_t count = 0;
    std::uint64_t first_ns = 0;
    std::uint64_t last_ns = 0;
    std::uint64_t late = 0;  // gaps of more than 1.5 periods: sub-pages missed

    void add(const rec::SubPageRecord &record) {
        // Converted to double before subtracting: with unsigned numbers, a timestamp earlier than
        // the one before would wrap round to a huge gap instead of giving a negative one.
        const double gap_s =
            (static_cast<double>(record.timestamp_ns) - static_cast<double>(last_ns)) / 1e9;
        // The first record has no predecessor and last_ns is still 0, hence the test on count. One
        // long gap adds 1, however many sub-pages it swallowed.
        late += count > 0 && gap_s > 1.5 * period_s;
        // Relies on count still being 0 for the first record, so it has to stay ahead of the
        // increment.
        first_ns = count == 0 ? record.timestamp_ns : first_ns;
        last_ns = record.timestamp_ns;
        count++;
        by_status[record.status]++;
    }

    void print() const {
        std::string statuses;
        // The map is ordered by status, so errors are listed before sub-pages 0 and 1.
        for (const auto &[status, n] : by_status) {
            statuses +=
                (statuses.empty() ? " (" : ", ") + status_name(status) + ": " + std::to_string(n);
        }
        std::printf("records:     %llu%s%s\n", static_cast<unsigned long long>(count),
                    statuses.c_str(), statuses.empty() ? "" : ")");
        // An average needs at least two records, and n records have n - 1 gaps between them: 65
        // records over 1 s give 1000 / 64 = 15.625 ms. The test also keeps the division away from
        // zero.
        if (count > 1) {
            const double span =
                (static_cast<double>(last_ns) - static_cast<double>(first_ns)) / 1e9;
            std::printf("time:        %s s, %s ms between sub-pages on average\n",
                        fixed(span, 3).c_str(),
                        fixed(span * 1e3 / static_cast<double>(count - 1), 3).c_str());
            std::printf("gaps:        %llu longer than 1.5 sub-page periods (%s ms)\n",
                        static_cast<unsigned long long>(late), fixed(period_s * 1e3, 3).c_str());
        }
    }
};

// The sub-page column is read from the last word of the frame, while the status column is what the
// read returned. The column widths match the heading printed in run_info.
void print_record_line(const rec::SubPageRecord &record, const paramsMLX90640 &calibration) {
    const float ta = MLX90640_GetTa(record.frame.data(), &calibration);
    std::printf("%10u %12.6f %7d %9d %9.3f\n", record.sequence,
                static_cast<double>(record.timestamp_ns) / 1e9, record.status,
                record.frame[rec::kFrameWords - 1], static_cast<double>(ta));
}

// Prints the header and calibration before reading any record, then goes through the recording
// once, so input from a pipe works too.
int run_info(const InfoArguments &a) {
    OpenRecording recording;
    if (!open_recording(a.input, recording)) {
        return kExitFailure;
    }
    // Used here for its decoded calibration alone; no sub-page is ever added to it.
    FrameAssembler assembler(recording.header.eeprom, recording.header.settings.pattern);
    print_header(recording.header, assembler.extraction_status());
    print_pixel_list("broken:", assembler.calibration().brokenPixels);
    print_pixel_list("outliers:", assembler.calibration().outlierPixels);
    if (a.records) {
        std::printf("%10s %12s %7s %9s %9s\n", "record", "time/s", "status", "sub-page", "Ta/°C");
    }
    RecordTally tally(recording.header.settings.refresh_rate);
    rec::SubPageRecord record;
    // Damage is reported and counted inside next_record, so the damaged total is final only when
    // this loop has ended.
    while (next_record(recording, a.input, record)) {
        tally.add(record);
        if (a.records) {
            print_record_line(record, assembler.calibration());
        }
    }
    tally.print();
    std::printf("damage:      %llu damaged stretch%s\n",
                static_cast<unsigned long long>(recording.damaged),
                recording.damaged == 1 ? "" : "es");
    // A recording with damaged stretches is still described in full; the exit code lets a script
    // tell it from an intact one.
    return recording.damaged > 0 ? kExitDamaged : kExitOk;
}

}  // namespace

Command add_info_command(CLI::App &app) {
    auto a = std::make_shared<InfoArguments>();
    CLI::App *command = app.add_subcommand("info", "describe a recording and check it");
    command->add_option("recording", a->input, "recording to read ('-' for stdin)")->required();
    // Affects the listing alone: the tally and the exit code are the same with or without it.
    command->add_flag("--records", a->records, "list every record");
    return {command, [a] { return run_info(*a); }};
}

}  // namespace calvendra::tools
