// Progress of a long capture or export: a bar redrawn in place when standard
// error is a terminal, otherwise nothing until the one-line summary.
#ifndef CALVENDRA_TOOLS_PROGRESS_H
#define CALVENDRA_TOOLS_PROGRESS_H

#include <chrono>
#include <cstdio>
#include <string>

namespace calvendra::tools {

class Progress {
  public:
    // `total` is in the unit of update(); 0 when unknown.
    Progress(std::string label, double total, std::FILE *out = stderr);
    // Redraws at most ten times a second; `detail` follows the bar.
    void update(double done, const std::string &detail);
    // Replaces the bar with the summary line (or just prints it).
    void finish(const std::string &summary);
    bool on_terminal() const { return terminal_; }

  private:
    std::string label_;
    double total_;
    std::FILE *out_;
    bool terminal_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace calvendra::tools

#endif
