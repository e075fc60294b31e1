// The doctor's findings: one line per check with a mark, what was found, and
// for anything that did not pass, what to do about it.
#ifndef CALVENDRA_TOOLS_DOCTOR_REPORT_H
#define CALVENDRA_TOOLS_DOCTOR_REPORT_H

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace calvendra::doctor {

enum class Verdict { pass, warn, fail, skip };

const char *verdict_name(Verdict verdict);

struct Check {
    std::string id;  // stable name for scripts: "i2c-dev", "bus-clock", ...
    Verdict verdict = Verdict::pass;
    std::string detail;  // what was found, one line
    std::string fix;     // what to do; empty when the check passed
};

struct Section {
    std::string title;  // "kernel and device", "bus clock", ...
    std::vector<Check> checks;
};

struct Tally {
    int passed = 0, warnings = 0, failures = 0, skipped = 0;
};

class Report {
  public:
    // A new section at the end; the reference stays valid as more are added.
    Section &section(const std::string &title);
    const std::deque<Section> &sections() const { return sections_; }
    Tally tally() const;
    // The check of that id, or null.
    const Check *find(const std::string &id) const;
    // 0 when nothing failed, 1 otherwise.
    int exit_status() const { return tally().failures == 0 ? 0 : 1; }

    void print_text(std::FILE *out) const;
    std::string json() const;

  private:
    std::deque<Section> sections_;
};

std::string summary_line(const Tally &tally);

}  // namespace calvendra::doctor

#endif
