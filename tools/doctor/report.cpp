#include "doctor/report.h"

#include <nlohmann/json.hpp>

namespace calvendra::doctor {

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
    }
    return "?";
}

namespace {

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
    }
    return "[ ?? ]";
}

// Fix lines are indented under their check; a multi-line fix keeps its breaks.
void print_fix(std::FILE *out, const std::string &fix) {
    std::size_t start = 0;
    bool first = true;
    while (start <= fix.size()) {
        const std::size_t end = fix.find('\n', start);
        const std::string line = fix.substr(start, end == std::string::npos ? end : end - start);
        std::fprintf(out, "         %s %s\n", first ? "fix:" : "    ", line.c_str());
        first = false;
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
}

}  // namespace

Section &Report::section(const std::string &title) {
    sections_.push_back({title, {}});
    return sections_.back();
}

Tally Report::tally() const {
    Tally t;
    for (const Section &s : sections_) {
        for (const Check &c : s.checks) {
            t.passed += c.verdict == Verdict::pass;
            t.warnings += c.verdict == Verdict::warn;
            t.failures += c.verdict == Verdict::fail;
            t.skipped += c.verdict == Verdict::skip;
        }
    }
    return t;
}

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

std::string summary_line(const Tally &t) {
    std::string line = std::to_string(t.passed) + " passed, " + std::to_string(t.warnings) +
                       (t.warnings == 1 ? " warning, " : " warnings, ") +
                       std::to_string(t.failures) + (t.failures == 1 ? " failure" : " failures");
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
            if (!c.fix.empty()) {
                print_fix(out, c.fix);
            }
        }
    }
    const Tally t = tally();
    std::fprintf(out, "summary: %s%s\n", summary_line(t).c_str(),
                 t.failures > 0 ? "" : (t.warnings > 0 ? " (usable, see the warnings)" : ""));
}

std::string Report::json() const {
    nlohmann::json checks = nlohmann::json::array();
    for (const Section &s : sections_) {
        for (const Check &c : s.checks) {
            checks.push_back({{"section", s.title},
                              {"id", c.id},
                              {"verdict", verdict_name(c.verdict)},
                              {"detail", c.detail},
                              {"fix", c.fix}});
        }
    }
    const Tally t = tally();
    const nlohmann::json document = {{"checks", checks},
                                     {"summary",
                                      {{"passed", t.passed},
                                       {"warnings", t.warnings},
                                       {"failures", t.failures},
                                       {"skipped", t.skipped},
                                       {"text", summary_line(t)}}},
                                     {"exit_status", exit_status()}};
    // Replaces bytes that are not UTF-8 (a driver name read from sysfs could be).
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace calvendra::doctor
