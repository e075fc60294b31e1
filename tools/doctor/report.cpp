/*
 * Collects checks in titled sections and renders them as text for a person or as JSON for a
 * program. Callers add a section, fill its checks through the returned reference, and print when
 * done. Totals, the first failure and the exit status are worked out from the stored verdicts on
 * request, so both outputs reflect later changes to a check.
 */
#include "doctor/report.h"

#include <nlohmann/json.hpp>

namespace calvendra::doctor {

// These words go into the JSON report, so changing one changes what its readers must match. The
// return after the switch covers a value outside the enum.
const char *verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::pass:
            return "pass";
        case Verdict::warn:
            return "warn";
        case Verdict::fail:
            return "fail";
        case Verdict::skip:
            return "skip";
        case Verdict::consequence:
            return "consequence";
    }
    return "?";
}

namespace {

// Every mark is six characters wide, so the check ids line up.
const char *mark(Verdict verdict) {
    switch (verdict) {
        case Verdict::pass:
            return "[ ok ]";
        case Verdict::warn:
            return "[warn]";
        case Verdict::fail:
            return "[FAIL]";
        case Verdict::skip:
            return "[ -- ]";
        case Verdict::consequence:
            return "[ => ]";
    }
    return "[ ?? ]";
}

// Fix lines are indented under their check; a multi-line text keeps its
// breaks, and the commands follow one a line, ready to paste.
void print_lines(std::FILE *out, const char *label, const std::vector<std::string> &lines) {
    bool first = true;
    for (const std::string &line : lines) {
        // Later lines get four blanks, the width of "fix:" and "run:", which keeps their text
        // aligned with the first. An empty list prints nothing, not even the label.
        std::fprintf(out, "         %s %s\n", first ? label : "    ", line.c_str());
        first = false;
    }
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Empty text gives no lines, but a trailing newline gives a last empty one: "a\n" becomes "a"
    // and "". There `start` equals the size, which substr still accepts.
    while (!text.empty() && start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

void print_fix(std::FILE *out, const Fix &fix) {
    print_lines(out, "fix:", split_lines(fix.text));
    print_lines(out, "run:", fix.commands);
}

}  // namespace

std::string Fix::joined() const {
    std::string all = text;
    for (const std::string &command : commands) {
        // The newline goes in only after earlier content, so a fix made of commands alone does not
        // begin with a blank line.
        all += (all.empty() ? "" : "\n") + command;
    }
    return all;
}

// The reference survives later calls because adding at the end of a deque does not move its
// elements; a vector could. A repeated title makes a second section rather than reopening the
// first.
Section &Report::section(const std::string &title) {
    sections_.push_back({title, {}});
    return sections_.back();
}

Tally Report::tally() const {
    Tally t;
    for (const Section &s : sections_) {
        for (const Check &c : s.checks) {
            // Each comparison adds 0 or 1, and a check has one verdict, so the five counts add up
            // to the number of checks.
            t.passed += c.verdict == Verdict::pass;
            t.warnings += c.verdict == Verdict::warn;
            t.failures += c.verdict == Verdict::fail;
            t.skipped += c.verdict == Verdict::skip;
            t.consequences += c.verdict == Verdict::consequence;
        }
    }
    return t;
}

// With duplicate ids the first in report order wins. The pointer leads into a section's vector, so
// adding a check to that section can invalidate it.
const Check *Report::find(const std::string &id) const {
    for (const Section &s : sections_) {
        for (const Check &c : s.checks) {
            if (c.id == id) {
                return &c;
            }
        }
    }
    return nullptr;
}

// Warnings and consequences are passed over, so this names the root cause only if causes are added
// before their effects.
const Check *Report::first_failure() const {
    for (const Section &s : sections_) {
        for (const Check &c : s.checks) {
            if (c.verdict == Verdict::fail) {
                return &c;
            }
        }
    }
    return nullptr;
}

// The first three counts are shown even at zero, the other two only when present: "3 passed, 1
// warning, 0 failures, 2 skipped".
std::string summary_line(const Tally &t) {
    std::string line = std::to_string(t.passed) + " passed, " + std::to_string(t.warnings) +
                       (t.warnings == 1 ? " warning, " : " warnings, ") +
                       std::to_string(t.failures) + (t.failures == 1 ? " failure" : " failures");
    if (t.consequences > 0) {
        line += ", " + std::to_string(t.consequences) +
                (t.consequences == 1 ? " consequence" : " consequences");
    }
    if (t.skipped > 0) {
        line += ", " + std::to_string(t.skipped) + " skipped";
    }
    return line;
}

void Report::print_text(std::FILE *out) const {
    for (const Section &s : sections_) {
        std::fprintf(out, "%s\n", s.title.c_str());
        for (const Check &c : s.checks) {
            std::fprintf(out, "  %s %s: %s\n", mark(c.verdict), c.id.c_str(), c.detail.c_str());
            // Decided by the fix alone, not the verdict; consequences print none once theirs has
            // been cleared.
            if (!c.fix.empty()) {
                print_fix(out, c.fix);
            }
        }
    }
    if (!left_out_.empty()) {
        std::string names;
        for (const std::string &name : left_out_) {
            names += (names.empty() ? "" : ", ") + name;
        }
        std::fprintf(out, "not checked: %s\n", names.c_str());
    }
    const Tally t = tally();
    // The "usable" note needs at least one warning and no failure.
    std::fprintf(out, "summary: %s%s\n", summary_line(t).c_str(),
                 t.failures > 0 ? "" : (t.warnings > 0 ? " (usable, see the warnings)" : ""));
}

std::string Report::json() const {
    nlohmann::json checks = nlohmann::json::array();
    for (const Section &s : sections_) {
        for (const Check &c : s.checks) {
            nlohmann::json check = {{"section", s.title},
                                    {"id", c.id},
                                    {"verdict", verdict_name(c.verdict)},
                                    {"detail", c.detail},
                                    {"fix", {{"text", c.fix.text}, {"commands", c.fix.commands}}}};
            // The key is left out when there is no cause, so readers must treat it as optional.
            if (!c.because.empty()) {
                check["because"] = c.because;
            }
            checks.push_back(check);
        }
    }
    const Tally t = tally();
    // Stays null when nothing failed, and is then written as a JSON null rather than an empty id.
    const Check *first = first_failure();
    const nlohmann::json document = {
        {"schema_version", kReportSchemaVersion},
        {"checks", checks},
        {"first_failure", first ? nlohmann::json(first->id) : nlohmann::json()},
        {"not_checked", left_out_},
        {"summary",
         {{"passed", t.passed},
          {"warnings", t.warnings},
          {"failures", t.failures},
          {"consequences", t.consequences},
          {"skipped", t.skipped},
          {"text", summary_line(t)}}},
        {"exit_status", exit_status()}};
    // Replaces bytes that are not UTF-8 (a driver name read from sysfs could be).
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace calvendra::doctor
