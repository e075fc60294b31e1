// The configuration file: good files give their values, and every kind of
// mistake is named with file and line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "alarms/alarm_settings.h"
#include "config/command_line.h"
#include "http/server_options.h"
#include "sensor/session.h"
#include "service_config.h"

namespace calvendra::service::config {
namespace {

// A temporary settings file that lives as long as the object. The destructor removes it, so path()
// must be loaded while the object is still in scope.
class ConfigFile {
  public:
    explicit ConfigFile(const std::string &text) {
        char name[] = "/tmp/calvendra-config-XXXXXX.toml";
        // The 5 is the length of ".toml": mkstemps keeps that suffix and replaces the six X before
        // it. It writes the result into name, which therefore has to be a modifiable array.
        const int fd = mkstemps(name, 5);
        EXPECT_GE(fd, 0);
        ::close(fd);
        path_ = name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a load can read it.
        std::ofstream(path_) << text;
    }
    ~ConfigFile() { std::remove(path_.c_str()); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Sets nothing but the file's path on the command line, so the settings come from the file or from
// the defaults. A config::Error passes through to the caller.
config::Settings load(const ConfigFile &file) {
    config::CommandLine line;
    line.config_file = file.path();
    return service::load_service_settings(line);
}

// The sensor values all differ from the defaults checked in AnAbsentTableKeepsTheDefaults, so a
// key that was silently ignored would show up here.
TEST(Config, ReadsEveryValueOfItsTables) {
    const ConfigFile file(R"(# the board in the workshop
[sensor]
refresh_rate = 5
pattern = "interleaved"
emissivity = 0.95
reflected_temperature_c = 21.5

[http]
listen = "::1"
port = 9000
max_clients = 4
)");
    const config::Settings s = load(file);
    const auto &sensor = s.get<sensor::SessionSettings>();
    EXPECT_EQ(sensor.refresh_rate, 5);
    EXPECT_EQ(sensor.pattern, recording::Pattern::interleaved);
    EXPECT_FLOAT_EQ(sensor.emissivity, 0.95f);
    // reflected_c is optional, so the test has to stop here if it is empty rather than dereference
    // it below.
    ASSERT_TRUE(sensor.reflected_c);
    EXPECT_FLOAT_EQ(*sensor.reflected_c, 21.5f);
    const auto &http = s.get<http::ServerOptions>();
    EXPECT_EQ(http.address, "::1");
    EXPECT_EQ(http.port, 9000);
    EXPECT_EQ(http.max_clients, 4);
}

// Each entry covers a different kind, and the first leaves kind out to show that it becomes max.
// Times are written in seconds and kept in milliseconds: hold_s = 1.5 gives 1500 and window_s =
// 120 gives 120000.
TEST(Config, ReadsAlarms) {
    const ConfigFile file(R"([[alarm]]
name = "printer"
threshold_c = 70
hysteresis_k = 3
hold_s = 1.5
command = ["/bin/true", "--flag", "a b"]

[[alarm]]
name = "cabinet"
kind = "region"
threshold_c = 45.5
region = { row = 2, column = 3, rows = 4, columns = 5 }

[[alarm]]
name = "warming"
kind = "rise"
rise_k_per_min = 2
window_s = 120
)");
    const config::Settings settings = load(file);
    const auto &a = settings.get<std::vector<alarms::AlarmSettings>>();
    // Stops the test on a wrong count, since the checks below index up to a[2].
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].name, "printer");
    EXPECT_EQ(a[0].kind, alarms::Kind::max);
    EXPECT_EQ(a[0].threshold, 70.0);
    EXPECT_EQ(a[0].hysteresis, 3.0);
    EXPECT_EQ(a[0].hold, std::chrono::milliseconds(1500));
    EXPECT_EQ(a[0].command, (std::vector<std::string>{"/bin/true", "--flag", "a b"}));
    EXPECT_EQ(a[1].kind, alarms::Kind::region);
    EXPECT_EQ(a[1].region.row, 2);
    EXPECT_EQ(a[1].region.column, 3);
    EXPECT_EQ(a[1].region.rows, 4);
    EXPECT_EQ(a[1].region.columns, 5);
    EXPECT_EQ(a[1].hysteresis, 1.0) << "the default";
    EXPECT_EQ(a[2].kind, alarms::Kind::rise);
    // A rise alarm's rise_k_per_min lands in the same threshold field as threshold_c does for the
    // other kinds, so the unit of threshold depends on kind.
    EXPECT_EQ(a[2].threshold, 2.0);
    EXPECT_EQ(a[2].window, std::chrono::milliseconds(120000));
}

// The command line gives the port alone. max_clients must still come from the file, which shows
// that the override works value by value and does not replace the whole [http] table.
TEST(Config, CommandLineOverridesTheFile) {
    const ConfigFile file("[http]\nport = 9000\nmax_clients = 4\n");
    config::CommandLine line;
    line.config_file = file.path();
    line.port = 9100;
    const config::Settings settings = service::load_service_settings(line);
    const auto &http = settings.get<http::ServerOptions>();
    EXPECT_EQ(http.port, 9100);
    EXPECT_EQ(http.max_clients, 4);
}

TEST(Config, AnAbsentTableKeepsTheDefaults) {
    const ConfigFile file("[http]\nport = 9000\n");
    const config::Settings settings = load(file);
    const auto &sensor = settings.get<sensor::SessionSettings>();
    EXPECT_EQ(sensor.refresh_rate, 7);
    EXPECT_EQ(sensor.pattern, recording::Pattern::chess);
    EXPECT_EQ(sensor.emissivity, 1.0f);
    EXPECT_FALSE(sensor.reflected_c);
}

TEST(Config, EachKindOfMistakeIsNamedWithFileAndLine) {
    // One text with a single mistake. line counts from 1, message is a part of the expected error
    // text, and what only labels a failure.
    struct Case {
        const char *what;
        const char *text;
        int line;
        const char *message;
    };
    const Case cases[] = {
        {"TOML syntax", "[sensor]\nrefresh_rate = = 3\n", 2, ""},
        {"unknown table", "[sensor]\nrefresh_rate = 3\n\n[camera]\nx = 1\n", 4,
         "unknown table [camera]"},
        {"unknown key", "[sensor]\nrefresh_rate = 3\nrefresh = 4\n", 3,
         "[sensor] has no key refresh"},
        {"wrong type", "[sensor]\nrefresh_rate = \"7\"\n", 2,
         "[sensor] refresh_rate: must be a whole number 0 to 7"},
        {"out of range", "[sensor]\n\nemissivity = 1.5\n", 3,
         "[sensor] emissivity: must be a number from 0.1 to 1"},
        {"not a number", "[sensor]\nemissivity = nan\n", 2,
         "[sensor] emissivity: must be a number"},
        {"not one of the words", "[sensor]\npattern = \"zigzag\"\n", 2,
         "[sensor] pattern: must be one of \"chess\", \"interleaved\""},
        {"outside any table", "port = 80\n[http]\n", 1, "port stands outside any table"},
        {"a list for a single table", "[[http]]\nport = 80\n", 1, "http must be a table"},
        {"a name for an address", "[http]\nlisten = \"localhost\"\n", 2,
         "[http] listen: must be a numeric IPv4 or IPv6 address"},
        {"a float for a whole number", "[http]\nport = 80.0\n", 2,
         "[http] port: must be a whole number 0 to 65535"},
        {"a word for a switch", "[filter]\ntemporal = \"yes\"\n", 2, "[filter] temporal"},
        {"a filter that does not filter", "[filter]\nstill_gain = 0.9\n", 2,
         "[filter] still_gain: must be a number from 0.01 to 0.5"},
        {"a single table for a list", "[alarm]\nname = \"a\"\n", 1,
         "alarm is a list of tables: write each as [[alarm]]"},
        {"an alarm without its threshold", "[[alarm]]\nname = \"a\"\nkind = \"max\"\n", 1,
         "[[alarm]] 1 threshold_c: a max alarm needs threshold_c"},
        {"a rise alarm with a threshold in °C",
         "[[alarm]]\nname = \"a\"\nkind = \"rise\"\nrise_k_per_min = 5\nthreshold_c = 50\n", 5,
         "[[alarm]] 1 has no key threshold_c"},
        {"a region off the sensor",
         "[[alarm]]\nname = \"a\"\nthreshold_c = 50\n\n[[alarm]]\nname = \"b\"\n"
         "kind = \"region\"\nthreshold_c = 50\nregion = {row = 20, column = 0, rows = 6, "
         "columns = 2}\n",
         9, "[[alarm]] 2 region rows: the region ends below the sensor's last row"},
        {"an unknown key in the region",
         "[[alarm]]\nname = \"a\"\nkind = \"region\"\nthreshold_c = 50\n"
         "region = {row = 1, column = 2, rows = 2, columns = 2, size = 3}\n",
         5, "[[alarm]] 1 region has no key size"},
        {"a region without its size",
         "[[alarm]]\nname = \"a\"\nkind = \"region\"\nthreshold_c = 50\n"
         "region = {row = 1, column = 2}\n",
         5, "[[alarm]] 1 region rows: a region needs row, column, rows and columns"},
        {"a command looked up by name",
         "[[alarm]]\nname = \"a\"\nthreshold_c = 50\ncommand = [\"notify\"]\n", 4,
         "[[alarm]] 1 command: the program must be an absolute path"},
        {"a command as one string",
         "[[alarm]]\nname = \"a\"\nthreshold_c = 50\ncommand = \"/bin/true x\"\n", 4,
         "[[alarm]] 1 command: must be a list of at least 1 strings"},
        {"two alarms of one name",
         "[[alarm]]\nname = \"a\"\nthreshold_c = 50\n[[alarm]]\nname = \"a\"\nthreshold_c = 60\n",
         5, "another alarm is called \"a\""},
        {"a negative hold", "[[alarm]]\nname = \"a\"\nthreshold_c = 50\nhold_s = -1\n", 4,
         "[[alarm]] 1 hold_s: must be a number from 0 to 3600"},
    };
    for (const Case &c : cases) {
        const ConfigFile file(c.text);
        // Returning normally is the failure here. An exception of another type is not caught below
        // and fails the test as a whole, leaving the remaining cases unrun.
        try {
            load(file);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const config::Error &e) {
            const std::string message = e.what();
            const std::string where = file.path() + ":" + std::to_string(c.line) + ": ";
            EXPECT_EQ(message.rfind(where, 0), 0u) << c.what << ": " << message;
            // The syntax case has an empty message, which is found in every string, so for that
            // one only the position is checked.
            EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        }
    }
}

// There is no line to name when the file cannot be opened, so the message only has to begin with
// the path.
TEST(Config, AMissingFileIsNamed) {
    config::CommandLine line;
    line.config_file = "/nonexistent/calvendra.toml";
    try {
        service::load_service_settings(line);
        ADD_FAILURE() << "accepted";
    } catch (const config::Error &e) {
        EXPECT_EQ(std::string(e.what()).rfind(line.config_file, 0), 0u) << e.what();
    }
}

// A file that cannot be opened gives an empty string and no error, which is why the caller asserts
// that the example is not empty.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Asks the service's own schema, so with_settings_on needs no list of its own and follows when a
// table is added. Tables that are not in the schema have to stay commented out, because loading
// them would fail as unknown.
bool registered(const std::string &table) {
    for (const auto &section : service::service_schema()) {
        if (section.name == table) {
            return true;
        }
    }
    return false;
}

// The example with every setting of the service's tables switched on: lines
// of "#" directly followed by a table or a key.
std::string with_settings_on(const std::string &example) {
    std::stringstream in(example);
    std::string out;
    // Carries the answer from a commented-out header to the key lines below it, until the next
    // such header. It starts false, so keys before the first one are left as they are.
    bool table_known = false;
    for (std::string line; std::getline(in, line);) {
        const bool table = line.rfind("#[", 0) == 0;
        if (table) {
            // Skips the "#" and one or two brackets, so both table forms work: "#[http]" gives
            // start 2 and length 4, hence "http", and "#[[alarm]]" gives start 3 and length 5,
            // hence "alarm".
            const std::string name = line.substr(line.find_first_not_of("#["),
                                                 line.find(']') - line.find_first_not_of("#["));
            table_known = registered(name);
        }
        // A key is a "#" with a lower-case letter right after it, so "#port = 9000" is switched on
        // while "# port to use" stays a comment. Prose in the example therefore needs a space
        // after its "#".
        const bool setting = table || (line.size() > 1 && line[0] == '#' && std::islower(line[1]));
        out += (setting && table_known ? line.substr(1) : line) + "\n";
    }
    return out;
}

// Ties the example file to the schema and its checks: renaming a key or narrowing a range without
// changing the example fails here.
TEST(Config, TheInstalledExampleIsAcceptedAsItIsAndWithEverySettingOn) {
    const std::string example = read_file(CALVENDRA_EXAMPLE_CONFIG);
    ASSERT_FALSE(example.empty());
    const ConfigFile as_shipped(example);
    EXPECT_NO_THROW(load(as_shipped));
    const ConfigFile all_on(with_settings_on(example));
    try {
        const config::Settings s = load(all_on);
        // These two values show that the switched-on lines were really read. If with_settings_on
        // had left everything commented out, the load alone would still succeed.
        EXPECT_EQ(s.get<std::vector<alarms::AlarmSettings>>().size(), 3u);
        EXPECT_EQ(*s.get<sensor::SessionSettings>().reflected_c, 22.0f);
    } catch (const config::Error &e) {
        // The line number in the error refers to the generated text in a temporary file, so that
        // text is printed along with it.
        ADD_FAILURE() << e.what() << "\n" << with_settings_on(example);
    }
}

}  // namespace
}  // namespace calvendra::service::config
