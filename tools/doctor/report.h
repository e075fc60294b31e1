// The doctor's findings: one line per check with a mark, what was found, and
// for anything that did not pass, what to do about it.
#ifndef CALVENDRA_TOOLS_DOCTOR_REPORT_H
#define CALVENDRA_TOOLS_DOCTOR_REPORT_H

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace calvendra::doctor {

// The JSON report's layout version: 2 made `fix` an object with commands and
// added `because` and `first_failure`.
constexpr int kReportSchemaVersion = 2;

// `consequence`: the check found a problem that an earlier check's failure
// explains; it names that check in `because` and counts as neither a warning
// nor a failure.
enum class Verdict { pass, warn, fail, skip, consequence };

const char *verdict_name(Verdict verdict);

// What to do: a sentence, and the commands that do it, in order, each one
// line that can be pasted into a shell.
struct Fix {
    std::string text;
    std::vector<std::string> commands;

    Fix() = default;
    Fix(const char *text) : text(text) {}
    Fix(std::string text) : text(std::move(text)) {}
    Fix(std::string text, std::vector<std::string> commands)
        : text(std::move(text)), commands(std::move(commands)) {}

    bool empty() const { return text.empty() && commands.empty(); }
    // The text and the commands, one a line.
    std::string joined() const;
};

struct Check {
    Check() = default;
    Check(std::string id, Verdict verdict, std::string detail, Fix fix = {})
        : id(std::move(id)), verdict(verdict), detail(std::move(detail)), fix(std::move(fix)) {}

    std::string id;  // stable name for scripts: "i2c-dev", "bus-clock", ...
    Verdict verdict = Verdict::pass;
    std::string detail;   // what was found, one line
    Fix fix;              // what to do; empty when the check passed
    std::string because;  // for a consequence: the id of the check that explains it
};

struct Section {
    std::string title;  // "kernel and device", "bus clock", ...
    std::vector<Check> checks;
};

struct Tally {
    int passed = 0, warnings = 0, failures = 0, skipped = 0, consequences = 0;
};

class Report {
  public:
    // A new section at the end; the reference stays valid as more are added.
    Section &section(const std::string &title);
    const std::deque<Section> &sections() const { return sections_; }
    Tally tally() const;
    // The check of that id, or null.
    const Check *find(const std::string &id) const;
    // The first check that failed, in report order, or null.
    const Check *first_failure() const;
    // A category of checks not run because it was not chosen.
    void leave_out(const std::string &category) { left_out_.push_back(category); }
    const std::vector<std::string> &left_out() const { return left_out_; }
    // 0 when nothing failed, 1 otherwise.
    int exit_status() const { return tally().failures == 0 ? 0 : 1; }

    void print_text(std::FILE *out) const;
    std::string json() const;

  private:
    std::deque<Section> sections_;
    std::vector<std::string> left_out_;
};

std::string summary_line(const Tally &tally);

}  // namespace calvendra::doctor

#endif
