// The pass probe (LD_PRELOAD) records the program's own monotonic clock
// readings and sleeps, and nothing that a library does on its behalf.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

extern "C" void pass_probe_test_library_calls();

namespace {

std::vector<std::string> probe_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(0, line.find(' ')));
    return lines;
}

// The calls under test run in a child, whose exit writes the probe's file.
template <typename Calls>
std::vector<std::string> record_in_child(Calls calls) {
    const char *path = std::getenv("CALVENDRA_PASS_PROBE");
    if (path == nullptr)
        return {"CALVENDRA_PASS_PROBE is not set"};
    const pid_t child = fork();
    if (child == 0) {
        calls();
        std::exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return probe_lines(path);
}

TEST(PassProbe, RecordsTheProgramsMonotonicReadingsAndSleepsInOrder) {
    const auto lines = record_in_child([] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        clock_gettime(CLOCK_REALTIME, &t);  // not the pacing clock
        const timespec nap{0, 100'000};
        nanosleep(&nap, nullptr);
        clock_gettime(CLOCK_MONOTONIC, &t);
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"clock", "sleep", "clock"}));
}

TEST(PassProbe, IgnoresCallsMadeInsideLibraries) {
    const auto lines = record_in_child([] { pass_probe_test_library_calls(); });
    EXPECT_TRUE(lines.empty()) << lines.size() << " events recorded";
}

}  // namespace
