/*
 * Changes controls of the running service by name and text, and keeps the changes in a state file.
 * set() takes the lock, lets apply() check the value and pass it to its target, records it in
 * `kept_` and has save() rewrite the file. restore() replays that file through the same apply(),
 * so stored values meet the same checks as new ones. to_json() reports from the fields that
 * apply() updates. Targets and the log are called with the mutex held, so they must not call back
 * into set(), restore() or to_json().
 */
#include "control/runtime_controls.h"

#include "core/json_string.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace calvendra::service::control {
namespace {

constexpr char kAlarmPrefix[] = "alarm.";
constexpr char kThresholdSuffix[] = ".threshold";

Answer refused(const std::string &name, const std::string &why) {
    return {false, name + ": " + why};
}

// Six significant digits hide the float's rounding: 0.95f prints as 0.95, not 0.949999988.
std::string number_text(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// alarm.NAME.threshold -> NAME; none for any other name.
std::optional<std::string> alarm_of(const std::string &name) {
    const std::string prefix = kAlarmPrefix;
    const std::string suffix = kThresholdSuffix;
    // The `<=` demands at least one character of NAME. It also keeps prefix and suffix from
    // overlapping: "alarm.threshold" starts and ends correctly but shares one dot, and its 15
    // characters fall short of the 17 needed.
    if (name.size() <= prefix.size() + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

}  // namespace

std::optional<double> parse_number(const std::string &text) {
    // strtod would skip leading white space, so it is refused here.
    if (text.empty() || text.size() > 32 || std::isspace(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Comparing `end` with the full size refuses trailing text and an embedded NUL. An overflow
    // such as 1e999 sets errno, while "inf" and "nan" parse without error and need the isfinite
    // test.
    if (end != text.c_str() + text.size() || errno != 0 || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

// Only records the starting values; the scene is not called until the first change.
RuntimeControls::RuntimeControls(Targets targets, std::string state_file, float emissivity,
                                 std::optional<float> reflected_c)
    : targets_(std::move(targets)),
      state_file_(std::move(state_file)),
      emissivity_(emissivity),
      reflected_c_(reflected_c) {}

// The caller holds mutex_. Each branch checks before it changes a field, so a refused value leaves
// the state as it was. `kept_` is left to the callers.
Answer RuntimeControls::apply(const std::string &name, const std::string &value) {
    if (name == "emissivity") {
        if (targets_.scene == nullptr) {
            return refused(name, "not changeable here");
        }
        const auto v = parse_number(value);
        if (!v || *v < 0.1 || *v > 1.0) {
            return refused(name, "must be a number from 0.1 to 1");
        }
        emissivity_ = static_cast<float>(*v);
        // The scene takes both values together, so a change to one sends the other again as last
        // stored.
        targets_.scene->set(emissivity_, reflected_c_);
        return {true, {}};
    }
    if (name == "reflected_temperature_c") {
        if (targets_.scene == nullptr) {
            return refused(name, "not changeable here");
        }
        if (value == "sensor") {
            // An empty value stands for the sensor's own and shows as null in to_json().
            reflected_c_.reset();
        } else {
            const auto v = parse_number(value);
            if (!v || *v < -40.0 || *v > 300.0) {
                return refused(name, "must be a number from -40 to 300, or \"sensor\"");
            }
            reflected_c_ = static_cast<float>(*v);
        }
        targets_.scene->set(emissivity_, reflected_c_);
        return {true, {}};
    }
    if (name == "recording") {
        if (!targets_.pause_recording) {
            return refused(name, "the service does not record (no [recording] in the settings)");
        }
        if (value != "paused" && value != "running") {
            return refused(name, "must be \"paused\" or \"running\"");
        }
        recording_paused_ = value == "paused";
        targets_.pause_recording(recording_paused_);
        return {true, {}};
    }
    if (const auto alarm = alarm_of(name)) {
        if (!targets_.set_alarm_threshold) {
            return refused(name, "no alarms");
        }
        // Left empty, it asks the target to go back to the threshold from the settings file.
        std::optional<double> threshold;
        if (value != "settings") {
            threshold = parse_number(value);
            if (!threshold) {
                return refused(name, "must be a number, or \"settings\"");
            }
        }
        std::string error;
        if (!targets_.set_alarm_threshold(*alarm, threshold, error)) {
            return refused(name, error);
        }
        // Updated only after the target accepted, so to_json() lists just the overrides in force.
        if (threshold) {
            thresholds_[*alarm] = *threshold;
        } else {
            thresholds_.erase(*alarm);
        }
        return {true, {}};
    }
    return refused(name, "no such control");
}

Answer RuntimeControls::set(const std::string &name, const std::string &value) {
    std::lock_guard<std::mutex> lock(mutex_);
    Answer answer = apply(name, value);
    if (!answer.ok) {
        return answer;
    }
    // apply() accepts this word only for alarm thresholds. Erasing the entry removes its line from
    // the file, so the next start uses the settings file's value.
    if (value == "settings") {
        kept_.erase(name);
    } else {
        kept_[name] = value;
    }
    std::string error;
    // `ok` stays true when saving fails, so callers must look at `error` as well. The change
    // remains in `kept_`, and the next successful save writes it.
    if (answer.ok && !save(error)) {
        // Applied, but it will not survive a restart: say so.
        answer.error = "applied, but not kept: " + error;
    }
    return answer;
}

// One "name value" line per change made at run time (the settings file's
// value stands for everything else);
// written to a new file and renamed over the old one, so a power cut leaves
// the old or the new file, never half of one.
bool RuntimeControls::save(std::string &error) const {
    if (state_file_.empty()) {
        return true;
    }
    std::ostringstream text;
    text << "# calvendra-web: changes made while it ran, taken again at start-up; "
            "what is not listed comes from the settings file\n";
    for (const auto &[name, value] : kept_) {
        text << name << " " << value << "\n";
    }
    // Beside the old file, because rename cannot cross file systems.
    const std::string temporary = state_file_ + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text.str();
        // Pushes the buffer out so that a full disk shows in the stream state tested next. The
        // enclosing block closes the file before the rename.
        out.flush();
        if (!out) {
            error = "cannot write " + temporary;
            return false;
        }
    }
    if (std::rename(temporary.c_str(), state_file_.c_str()) != 0) {
        error = "cannot replace " + state_file_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void RuntimeControls::restore(const std::function<void(const std::string &)> &log) {
    if (state_file_.empty()) {
        return;
    }
    std::ifstream in(state_file_);
    if (!in) {
        return;  // nothing kept yet
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Splits at the last space because an alarm's name may contain spaces while accepted
        // values do not: "alarm.hot spot.threshold 80" gives the value "80".
        const auto space = line.rfind(' ');
        const Answer answer = space == std::string::npos
                                  ? refused(line, "no value")
                                  : apply(line.substr(0, space), line.substr(space + 1));
        // A refused line is logged and not kept, so it disappears from the file at the next save.
        // One bad line does not stop the rest.
        if (answer.ok) {
            kept_[line.substr(0, space)] = line.substr(space + 1);
        } else if (log) {
            log(state_file_ + ":" + std::to_string(number) + ": " + answer.error + " (left out)");
        }
    }
}

std::string RuntimeControls::to_json() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out =
        "{\"emissivity\":" + number_text(emissivity_) + ",\"reflectedTemperatureC\":" +
        (reflected_c_ ? number_text(*reflected_c_) : std::string("null")) +
        ",\"recordingPaused\":" + (recording_paused_ ? "true" : "false") + ",\"alarmThresholds\":{";
    bool first = true;
    for (const auto &[alarm, threshold] : thresholds_) {
        // Alarm names are free text, so they need JSON quoting; the other keys are fixed.
        out += (first ? "" : ",") + core::json_quoted(alarm) + ":" + number_text(threshold);
        first = false;
    }
    return out + "}}";
}

}  // namespace calvendra::service::control
