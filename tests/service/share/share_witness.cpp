// The share test's witness of what the service sent and what the viewer made
// of it.
//
//   share_witness record SOCKET OUT
//       subscribes to the share socket (waiting up to 10 s for it) and copies
//       the stream, a recording, to OUT until the service closes it.
//   share_witness compare TAP MINIMUM RECORDING EVENTS [RECORDING EVENTS]...
//       matches every pass of the viewer tap (viewer_tap.cpp) that read a
//       frame to the service's record with the same 834 words, one service
//       run after the other (a few passes between two runs may read what a
//       new service sent before its witness came), and checks: no record
//       twice or out of order,
//       at least MINIMUM passes per run, and the viewer's temperatures of the
//       record's sub-page the same floats, bit for bit, as the service's own
//       for that record in its event stream (curl of /stream).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http/frame_codec.h"
#include "live_source.h"
#include "recording/recording_reader.h"

namespace {

namespace rec = calvendra::recording;
using Frame = std::array<std::uint16_t, rec::kFrameWords>;

constexpr int kUnknownPassesAllowed = 10;

struct Pass {
    std::uint32_t pixel_reads;
    std::uint16_t frame[rec::kFrameWords];
    float to[768];
};

struct Run {
    std::map<Frame, std::uint32_t> sequence_of;         // frame words -> record number
    std::map<std::uint64_t, std::vector<float>> to_of;  // record number -> service's temperatures
};

// Connects until the service answers with its header (it closes connections
// before its sensor is set up), then copies the stream to OUT.
int record(const std::string &socket, const std::string &out_path) {
    std::string error = "no answer";
    char buffer[65536];
    ssize_t got = 0;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && got <= 0; ++attempt) {
        if (fd >= 0) {
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        fd = calvendra::sim::connect_share_socket(socket, error);
        got = fd >= 0 ? read(fd, buffer, sizeof buffer) : 0;
    }
    if (got <= 0) {
        std::fprintf(stderr, "share_witness: %s\n", error.c_str());
        return 1;
    }
    std::FILE *out = std::fopen(out_path.c_str(), "wb");
    if (out == nullptr) {
        return 1;
    }
    do {
        std::fwrite(buffer, 1, static_cast<std::size_t>(got), out);
        std::fflush(out);
    } while ((got = read(fd, buffer, sizeof buffer)) > 0);
    std::fclose(out);
    return 0;
}

bool load_records(const std::string &path, Run &run) {
    std::string error;
    auto input = rec::FileInput::open(path, error);
    if (!input) {
        std::printf("FAILED: %s\n", error.c_str());
        return false;
    }
    rec::RecordingReader reader(*input);
    rec::Header header;
    if (!reader.read_header(header)) {
        std::printf("FAILED: %s: %s\n", path.c_str(), reader.error().c_str());
        return false;
    }
    reader.read_to_end(
        [&](const rec::SubPageRecord &r) { run.sequence_of.emplace(r.frame, r.sequence); });
    return true;
}

// The "seq" and "to" fields of each data line of the event stream.
void load_events(const std::string &path, Run &run) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto seq_at = line.find("\"seq\":");
        const auto to_at = line.find("\"to\":\"");
        if (line.rfind("data: ", 0) != 0 || seq_at == std::string::npos ||
            to_at == std::string::npos) {
            continue;
        }
        const std::uint64_t seq = std::stoull(line.substr(seq_at + 6));
        const auto end = line.find('"', to_at + 6);
        std::vector<float> to;
        if (end != std::string::npos &&
            calvendra::service::http::decode_temperatures(line.substr(to_at + 6, end - to_at - 6),
                                                          to) &&
            to.size() == 768) {
            run.to_of[seq] = std::move(to);
        }
    }
}

std::vector<Pass> load_passes(const std::string &path) {
    std::vector<Pass> passes;
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        return passes;
    }
    Pass pass;
    while (std::fread(&pass, sizeof pass, 1, in) == 1) {
        passes.push_back(pass);
    }
    std::fclose(in);
    return passes;
}

int compare(int argc, char **argv) {
    const std::vector<Pass> passes = load_passes(argv[2]);
    const long minimum = std::stol(argv[3]);
    std::vector<Run> runs;
    for (int i = 4; i + 1 < argc; i += 2) {
        runs.emplace_back();
        if (!load_records(argv[i], runs.back())) {
            return 1;
        }
        load_events(argv[i + 1], runs.back());
    }
    int failures = 0;
    auto fail = [&](const std::string &what) {
        if (++failures <= 10) {
            std::printf("FAILED: %s\n", what.c_str());
        }
    };
    std::vector<long> matched(runs.size(), 0), compared(runs.size(), 0);
    std::size_t last_run = 0;
    long long last_sequence = -1;
    // A viewer that follows a service started anew may be served before the
    // witness subscribes; the frames of those few passes are unknown. Such
    // passes are allowed only between two runs, a few of them.
    struct Unmatched {
        std::size_t pass;
        std::size_t matches_before;
    };
    std::vector<Unmatched> unmatched;
    std::vector<std::size_t> run_of_match;
    std::size_t matched_passes = 0;
    for (std::size_t k = 0; k < passes.size(); ++k) {
        const Pass &pass = passes[k];
        if (pass.pixel_reads == 0) {
            continue;  // no frame read in this pass (the service was away)
        }
        Frame frame;
        std::copy(std::begin(pass.frame), std::end(pass.frame), frame.begin());
        std::size_t run = 0;
        while (run < runs.size() && runs[run].sequence_of.count(frame) == 0) {
            ++run;
        }
        if (run == runs.size()) {
            unmatched.push_back({k, matched_passes});
            continue;
        }
        const std::uint32_t sequence = runs[run].sequence_of.at(frame);
        if (run < last_run || (run == last_run && sequence <= last_sequence)) {
            fail("pass " + std::to_string(k) + ": record " + std::to_string(sequence) + " of run " +
                 std::to_string(run) + " served again or out of order");
        }
        last_run = run;
        last_sequence = sequence;
        run_of_match.push_back(run);
        ++matched_passes;
        ++matched[run];
        const auto service = runs[run].to_of.find(sequence);
        if (service == runs[run].to_of.end()) {
            continue;  // the event stream's client missed this one
        }
        ++compared[run];
        const int sub_page = frame[rec::kFrameWords - 1];
        for (int p = 0; p < 768; ++p) {
            if ((p / 32 + p % 32) % 2 == sub_page &&
                std::memcmp(&pass.to[p], &service->second[p], sizeof(float)) != 0) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "pass %zu, record %u, pixel %d: viewer %.9g, service %.9g", k,
                              sequence, p, static_cast<double>(pass.to[p]),
                              static_cast<double>(service->second[p]));
                fail(text);
                break;
            }
        }
    }
    std::map<std::size_t, int> unmatched_in_gap;
    for (const Unmatched &u : unmatched) {
        const bool first = u.matches_before == 0;
        const bool last = u.matches_before == run_of_match.size();
        const bool between_runs =
            !first && !last && run_of_match[u.matches_before - 1] != run_of_match[u.matches_before];
        if (!between_runs || ++unmatched_in_gap[u.matches_before] > kUnknownPassesAllowed) {
            fail("pass " + std::to_string(u.pass) +
                 ": the viewer read a frame the service never sent");
        }
    }
    for (std::size_t run = 0; run < runs.size(); ++run) {
        std::printf("run %zu: %zu records sent, %ld shown by the viewer, %ld compared\n", run,
                    runs[run].sequence_of.size(), matched[run], compared[run]);
        if (compared[run] < minimum) {
            fail("run " + std::to_string(run) + ": fewer than " + std::to_string(minimum) +
                 " passes compared");
        }
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "record") == 0) {
        return record(argv[2], argv[3]);
    }
    if (argc >= 6 && argc % 2 == 0 && std::strcmp(argv[1], "compare") == 0) {
        return compare(argc, argv);
    }
    std::fputs(
        "usage: share_witness record SOCKET OUT\n"
        "       share_witness compare TAP MINIMUM RECORDING EVENTS [RECORDING EVENTS]...\n",
        stderr);
    return 64;
}
