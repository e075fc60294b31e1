// Runtime controls: each name checked as the settings file checks it, the
// scene the sensor thread reads, alarm thresholds through a real alarm
// engine, recording held, and the state file: written whole, taken again at
// start-up, a bad line left out and said.
#include "control/runtime_controls.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "alarms/alarm_engine.h"

namespace calvendra::service::control {
namespace {

// One alarm for each unit, since the accepted range follows the kind: "Hot end" takes -40 to 300
// °C and "fast" takes 0.01 to 1000 K/min. The space in the first name shows that a control name
// may contain one between "alarm." and ".threshold".
std::vector<alarms::AlarmSettings> two_alarms() {
    alarms::AlarmSettings hot;
    hot.name = "Hot end";
    hot.threshold = 60;
    alarms::AlarmSettings rise;
    rise.name = "fast";
    rise.kind = alarms::Kind::rise;
    rise.threshold = 5;
    return {hot, rise};
}

// The real scene and alarm engine that the controls act on, with a list in place of the recorder.
// targets() hands out a pointer to scene and lambdas that capture this, so a Fixture has to
// outlive the RuntimeControls built from it and must not be moved meanwhile. The tests declare it
// first, so it is destroyed last.
struct Fixture {
    core::Scene scene{1.0f, std::nullopt};
    alarms::AlarmEngine engine{two_alarms()};
    // Each call of pause_recording in order, true for held, so a test can see repeated or missing
    // calls and not just the last state.
    std::vector<bool> holds;

    Targets targets(bool recording = true) {
        Targets t;
        t.scene = &scene;
        if (recording) {
            t.pause_recording = [this](bool held) { holds.push_back(held); };
        }
        t.set_alarm_threshold = [this](const std::string &name, std::optional<double> value,
                                       std::string &error) {
            return engine.set_threshold(name, value, error);
        };
        return t;
    }

    // Reads the threshold back from the engine itself and not from what the controls report. For
    // an unknown name it gives NAN, which equals nothing, so an EXPECT_EQ on it fails.
    double threshold_of(const std::string &name) const {
        for (const auto &s : engine.snapshot()) {
            if (s.name == name) {
                return s.threshold;
            }
        }
        return NAN;
    }
};

// The directory is new and unique, so no state file exists at this path until the controls write
// one.
std::string temporary_path() {
    char dir[] = "/tmp/calvendra-control-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    return std::string(dir) + "/controls";
}

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RuntimeControls, RefusesWhatTheSettingsWouldRefuseAndChangesNothing) {
    Fixture f;
    RuntimeControls controls(f.targets(), "", 1.0f, std::nullopt);
    // The number must be the whole text, so "0.9x" and " 0.9" are refused although each contains a
    // valid value. An alarm's threshold has two messages: "hot" is no number at all, while 301 is
    // a number outside the range of that alarm's kind.
    const struct {
        const char *name;
        const char *value;
        const char *error;
    } cases[] = {
        {"emissivity", "0.05", "emissivity: must be a number from 0.1 to 1"},
        {"emissivity", "1.01", "emissivity: must be a number from 0.1 to 1"},
        {"emissivity", "0.9x", "emissivity: must be a number from 0.1 to 1"},
        {"emissivity", " 0.9", "emissivity: must be a number from 0.1 to 1"},
        {"emissivity", "nan", "emissivity: must be a number from 0.1 to 1"},
        {"emissivity", "", "emissivity: must be a number from 0.1 to 1"},
        {"reflected_temperature_c", "301",
         "reflected_temperature_c: must be a number from -40 to 300, or \"sensor\""},
        {"reflected_temperature_c", "inf",
         "reflected_temperature_c: must be a number from -40 to 300, or \"sensor\""},
        {"recording", "stopped", "recording: must be \"paused\" or \"running\""},
        {"alarm.Hot end.threshold", "301",
         "alarm.Hot end.threshold: must be a number from -40 to 300 (°C)"},
        {"alarm.fast.threshold", "0",
         "alarm.fast.threshold: must be a number from 0.01 to 1000 (K/min)"},
        {"alarm.nobody.threshold", "50", "alarm.nobody.threshold: no alarm of that name"},
        {"alarm.Hot end.threshold", "hot",
         "alarm.Hot end.threshold: must be a number, or \"settings\""},
        {"alarm..threshold", "50", "alarm..threshold: no such control"},
        {"palette", "iron", "palette: no such control"},
    };
    for (const auto &c : cases) {
        const Answer answer = controls.set(c.name, c.value);
        EXPECT_FALSE(answer.ok) << c.name << "=" << c.value;
        EXPECT_EQ(answer.error, c.error) << c.name << "=" << c.value;
    }
    // Looks at the targets and the reported state after all the refusals, so a value applied
    // before its check would be noticed.
    EXPECT_EQ(f.scene.emissivity(), 1.0f);
    EXPECT_FALSE(f.scene.reflected_c());
    EXPECT_TRUE(f.holds.empty());
    EXPECT_EQ(f.threshold_of("Hot end"), 60);
    EXPECT_EQ(controls.to_json(),
              "{\"emissivity\":1,\"reflectedTemperatureC\":null,\"recordingPaused\":false,"
              "\"alarmThresholds\":{}}");
}

TEST(RuntimeControls, AppliesToTheSceneTheRecorderAndTheAlarms) {
    Fixture f;
    // The start values differ from the fixture's scene, which has emissivity 1 and no reflected
    // temperature. The 22 expected below can therefore only come from the controls, which pass on
    // both values when one of them changes.
    RuntimeControls controls(f.targets(), "", 0.95f, 22.0f);
    EXPECT_TRUE(controls.set("emissivity", "0.3").ok);
    EXPECT_EQ(f.scene.emissivity(), 0.3f);
    EXPECT_EQ(f.scene.reflected_c(), std::optional<float>(22.0f));  // the other one kept
    // "sensor" empties the optional value again, while -40 is the lowest number accepted, so the
    // lower limit is included.
    EXPECT_TRUE(controls.set("reflected_temperature_c", "sensor").ok);
    EXPECT_FALSE(f.scene.reflected_c());
    EXPECT_TRUE(controls.set("reflected_temperature_c", "-40").ok);
    EXPECT_EQ(f.scene.reflected_c(), std::optional<float>(-40.0f));
    EXPECT_TRUE(controls.set("recording", "paused").ok);
    EXPECT_TRUE(controls.set("recording", "running").ok);
    EXPECT_EQ(f.holds, (std::vector<bool>{true, false}));
    EXPECT_TRUE(controls.set("alarm.Hot end.threshold", "45.5").ok);
    // The upper limit of the K/min range is accepted too.
    EXPECT_TRUE(controls.set("alarm.fast.threshold", "1000").ok);
    EXPECT_EQ(f.threshold_of("Hot end"), 45.5);
    EXPECT_EQ(f.threshold_of("fast"), 1000);
    // 0.3 is held as a float but has to be written in its short form, not as 0.300000012. Only
    // alarms whose threshold was changed are listed.
    EXPECT_EQ(controls.to_json(),
              "{\"emissivity\":0.3,\"reflectedTemperatureC\":-40,\"recordingPaused\":false,"
              "\"alarmThresholds\":{\"Hot end\":45.5,\"fast\":1000}}");
    EXPECT_TRUE(controls.set("alarm.Hot end.threshold", "settings").ok);
    // "settings" drops the changed value and brings back the 60 from two_alarms().
    EXPECT_EQ(f.threshold_of("Hot end"), 60);
}

// Both callbacks are left unset here. The controls must check for that and answer with an error,
// because calling an empty std::function throws.
TEST(RuntimeControls, WithoutARecorderOrAlarmsTheirNamesAreRefused) {
    core::Scene scene{1.0f, std::nullopt};
    Targets targets;
    targets.scene = &scene;
    RuntimeControls controls(targets, "", 1.0f, std::nullopt);
    EXPECT_EQ(controls.set("recording", "paused").error,
              "recording: the service does not record (no [recording] in the settings)");
    EXPECT_EQ(controls.set("alarm.a.threshold", "5").error, "alarm.a.threshold: no alarms");
}

TEST(RuntimeControls, KeptInTheStateFileAndTakenAgainAtStartUp) {
    const std::string path = temporary_path();
    {
        // The inner scope destroys these controls and their targets, so whatever is found again
        // later can only have come through the file.
        Fixture f;
        RuntimeControls controls(f.targets(), path, 1.0f, std::nullopt);
        ASSERT_TRUE(controls.set("emissivity", "0.5").ok);
        ASSERT_TRUE(controls.set("alarm.Hot end.threshold", "50").ok);
        ASSERT_TRUE(controls.set("alarm.fast.threshold", "7").ok);
        ASSERT_TRUE(controls.set("alarm.fast.threshold", "settings").ok);  // not kept
        ASSERT_TRUE(controls.set("recording", "paused").ok);
        EXPECT_FALSE(controls.set("emissivity", "2").ok);  // refused: not kept
    }
    const std::string kept = read_all(path);
    // The line breaks on both sides make the search match a whole line, and show that some line
    // stands before each entry.
    EXPECT_NE(kept.find("\nalarm.Hot end.threshold 50\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("\nemissivity 0.5\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("\nrecording paused\n"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("fast"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("reflected"), std::string::npos)
        << "what was not changed comes from the settings";

    // A line spoilt by hand is left out and said; the others hold.
    std::ofstream(path, std::ios::app) << "emissivity 7\nnonsense\n";
    Fixture again;
    // Starts with a reflected temperature of 20, which the file does not mention, so restore has
    // to leave it alone.
    RuntimeControls restored(again.targets(), path, 1.0f, 20.0f);
    std::vector<std::string> said;
    restored.restore([&said](const std::string &line) { said.push_back(line); });
    ASSERT_EQ(said.size(), 2u);
    // The file has one leading line and three kept entries, so the two appended lines are numbers
    // 5 and 6.
    EXPECT_NE(said[0].find("controls:5: emissivity: must be a number from 0.1 to 1 (left out)"),
              std::string::npos)
        << said[0];
    EXPECT_NE(said[1].find("controls:6: nonsense: no value (left out)"), std::string::npos)
        << said[1];
    // The spoilt "emissivity 7" comes after the good entry in the file, and leaving it out must
    // not undo the 0.5 already taken.
    EXPECT_EQ(again.scene.emissivity(), 0.5f);
    EXPECT_EQ(again.scene.reflected_c(), std::optional<float>(20.0f));
    EXPECT_EQ(again.threshold_of("Hot end"), 50);
    // The pause reaches the recorder through the same callback as at run time, and exactly once.
    EXPECT_EQ(again.holds, std::vector<bool>{true});
    std::remove(path.c_str());
}

// Here ok is true although error has text: the value is in force and only the saving failed. A
// caller must therefore judge by ok and not by an empty error.
TEST(RuntimeControls, AStateFileThatCannotBeWrittenStillAppliesAndSaysSo) {
    Fixture f;
    RuntimeControls controls(f.targets(), "/nonexistent-directory/controls", 1.0f, std::nullopt);
    const Answer answer = controls.set("emissivity", "0.8");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.error,
              "applied, but not kept: cannot write /nonexistent-directory/controls.new");
    EXPECT_EQ(f.scene.emissivity(), 0.8f);
}

}  // namespace
}  // namespace calvendra::service::control
