/*
 * Draws a one-line progress bar and closes it with a summary. The constructor asks isatty() once,
 * and update() and finish() go by that answer, so a redirected stream gets only the summary.
 * update() remembers when it last drew, and finish() wipes the line only if something was drawn.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>

namespace calvendra::tools {
namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

}  // namespace

Progress::Progress(std::string label, double total, std::FILE *out)
    : label_(std::move(label)), total_(total), out_(out), terminal_(isatty(fileno(out)) == 1) {}

void Progress::update(double done, const std::string &detail) {
    const auto now = std::chrono::steady_clock::now();
    if (!terminal_ || (drawn_ && now - last_draw_ < kRedrawInterval)) {
        return;
    }
    last_draw_ = now;
    drawn_ = true;
    std::string bar;
    if (total_ > 0) {
        const double fraction = std::clamp(done / total_, 0.0, 1.0);
        // Both casts round down: 50 of 120 fills 12 of the 30 cells and shows 41%. The clamp keeps
        // kBarWidth - filled from going negative.
        const int filled = static_cast<int>(fraction * kBarWidth);
        bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " +
              std::to_string(static_cast<int>(fraction * 100)) + "% ";
    }
    // \033[K clears what a longer previous line left behind.
    std::fprintf(out_, "\r%s %s%s\033[K", label_.c_str(), bar.c_str(), detail.c_str());
    std::fflush(out_);
}

void Progress::finish(const std::string &summary) {
    if (terminal_ && drawn_) {
        std::fputs("\r\033[K", out_);
    }
    std::fprintf(out_, "%s\n", summary.c_str());
    std::fflush(out_);
}

}  // namespace calvendra::tools
