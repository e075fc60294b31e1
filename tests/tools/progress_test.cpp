// The progress bar appears only on a terminal; elsewhere just the summary.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/progress.h"

using calvendra::tools::Progress;

namespace {

// Runs Progress on a temporary file and on a pseudo-terminal and compares the exact characters
// written. The terminal's output comes back through drain, which stops once a line with "done" is
// complete or the read fails, so it need not wait for an end of file.
std::string drain(int fd) {
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.find("done") != std::string::npos && text.back() == '\n') {
            return text;
        }
    }
}

}  // namespace

TEST(Progress, OnlyTheSummaryWhenNotATerminal) {
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
        Progress progress("capture", 10, file);
        EXPECT_FALSE(progress.on_terminal());
        progress.update(5, "5 sub-pages");
        progress.finish("done");
    }
    // Besides going back to the start, this flushes the stream, which C requires between writing
    // to it and reading from it.
    std::rewind(file);
    char text[64] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    EXPECT_EQ(std::string(text, n), "done\n");
}

TEST(Progress, BarOnATerminalReplacedByTheSummary) {
    int controller = -1;
    int terminal = -1;
    ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
    std::FILE *out = fdopen(terminal, "w");
    ASSERT_NE(out, nullptr);
    {
        Progress progress("capture", 10, out);
        EXPECT_TRUE(progress.on_terminal());
        progress.update(5, "5 sub-pages");
        progress.finish("done");
    }
    std::fclose(out);
    const std::string text = drain(controller);
    close(controller);
    // 5 of 10 fills 15 of the 30 cells. The summary first erases the bar with a carriage return
    // and \033[K, and the terminal turns its newline into \r\n.
    EXPECT_EQ(text,
              "\rcapture [###############---------------] 50% 5 sub-pages\033[K\r\033[Kdone\r\n");
}
