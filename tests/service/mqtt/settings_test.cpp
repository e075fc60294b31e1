/*
 * Checks how the MQTT side of the service gets its configuration: broker addresses, the device
 * identity, and the [mqtt] table as a whole. The first two are called directly as plain functions.
 * The table tests write a small TOML file into a ScratchDir and send it through config::load, so
 * reading, finishing and error positions are tested together.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/command_line.h"
#include "config/settings.h"
#include "mqtt/mqtt_config.h"
#include "mqtt/mqtt_settings.h"

namespace calvendra::service::mqtt {
namespace {

// A new directory under /tmp that lasts as long as the object. Paths from write() are good only
// while it lives.
class ScratchDir {
  public:
    ScratchDir() {
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/calvendra-mqtt-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~ScratchDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string write(const std::string &name, const std::string &text) const {
        const std::string file = path_ + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the text is in the file
        // before its path is returned.
        std::ofstream(file) << text;
        return file;
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// An address without a port gets 1883. Brackets are stripped from the host, and 65535 is the
// highest port taken.
TEST(BrokerAddress, HostPortAndBracketedV6) {
    struct Case {
        const char *text;
        const char *host;
        int port;
    } cases[] = {
        {"broker.lan", "broker.lan", 1883},
        {"10.0.0.2:8883", "10.0.0.2", 8883},
        {"[::1]", "::1", 1883},
        {"[fd00::5]:1884", "fd00::5", 1884},
        {"h:65535", "h", 65535},
    };
    for (const auto &c : cases) {
        const auto a = parse_broker_address(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
    }
    // A port must be there after a colon, be all digits and lie in 1 to 65535. An IPv6 address
    // needs both brackets, because in a bare ::1 the colons cannot be told from the one before a
    // port.
    for (const char *bad :
         {"", ":1883", "h:", "h:0", "h:65536", "h:12x", "::1", "[::1", "[::1]1883", "[]:1883"}) {
        EXPECT_FALSE(parse_broker_address(bad)) << bad;
    }
}

TEST(DeviceIdentity, FromTheNameOrElseTheMachineId) {
    std::string error;
    // The id is in lower case, and each run of other characters becomes one underscore: the three
    // characters between Garage and Printer give one, and so do the space and # before 2. The root
    // does not exist, which shows that a given name needs no machine id.
    const auto named = device_identity("Garage — Printer #2", "/nonexistent", error);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->id, "garage_printer_2");
    EXPECT_EQ(named->name, "Garage — Printer #2");

    ScratchDir root;
    ASSERT_EQ(::mkdir((root.path() + "/etc").c_str(), 0755), 0);
    // The id comes out as the first 12 digits, in lower case although the file has capitals.
    root.write("etc/machine-id", "0123456789ABCDEF0123456789abcdef\n");
    const auto machine = device_identity("", root.path(), error);
    ASSERT_TRUE(machine) << error;
    EXPECT_EQ(machine->id, "0123456789ab");
    EXPECT_EQ(device_identity("", root.path(), error)->id, machine->id);  // stable

    EXPECT_FALSE(device_identity("", root.path() + "/missing", error));
    EXPECT_NE(error.find("/missing/etc/machine-id"), std::string::npos) << error;
    // A name with nothing usable in it is an error; it does not fall back to the machine id.
    EXPECT_FALSE(device_identity("!!!", "", error));
}

// The [mqtt] table through the service's configuration reader, as the
// service registers it.
MqttSettings load(const ScratchDir &dir, const std::string &text,
                  const std::string &broker_option = "") {
    const config::Schema schema = {
        config::table<MqttSettings>("mqtt", read_mqtt_table, finish_mqtt_settings)};
    config::CommandLine line;
    line.config_file = dir.write("cam.toml", text);
    line.mqtt_broker = broker_option;
    return config::load(schema, line).get<MqttSettings>();
}

TEST(MqttTable, AFullTableIsReadIntoTheSettings) {
    ScratchDir dir;
    // The three files must exist, as the table refuses a path it cannot read. Their content is
    // only an x, so nothing here parses a certificate.
    const auto ca = dir.write("ca.pem", "x");
    const auto cert = dir.write("c.pem", "x");
    const auto key = dir.write("k.pem", "x");
    const auto s =
        load(dir,
             "[mqtt]\nbroker = \"[fd00::1]:8883\"\nname = \"Loft\"\n"
             "topic_prefix = \"home/thermal\"\ndiscovery_prefix = \"hass\"\n"
             "state_interval_s = 2.5\ncamera_interval_s = 0\ncamera_scale = 4\n"
             "raw = true\ncleaned = false\nqos = 0\nretain_state = true\nkeepalive_s = 20\n"
             "status_topic = \"hass/birth\"\ncommands = false\n"
             "configuration_url = \"https://loft.lan/camera/\"\n"
             "username = \"cam\"\npassword = \"s3cret\"\nca_file = \"" +
                 ca + "\"\ncert_file = \"" + cert + "\"\nkey_file = \"" + key + "\"\n");
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.host, "fd00::1");
    EXPECT_EQ(s.port, 8883);
    EXPECT_EQ(s.identity.id, "loft");
    EXPECT_EQ(s.topic_prefix, "home/thermal");
    EXPECT_EQ(s.discovery_prefix, "hass");
    EXPECT_EQ(s.status_topic, "hass/birth");
    EXPECT_FALSE(s.commands);
    EXPECT_EQ(s.configuration_url, "https://loft.lan/camera/");
    // The table gives seconds and the setting holds milliseconds, so 2.5 becomes 2500.
    EXPECT_EQ(s.state_interval.count(), 2500);
    EXPECT_EQ(s.camera_interval.count(), 0);
    EXPECT_EQ(s.camera_scale, 4);
    EXPECT_TRUE(s.raw && s.retain_state);
    EXPECT_FALSE(s.cleaned);
    EXPECT_EQ(s.qos, 0);
    EXPECT_EQ(s.keepalive_s, 20);
    EXPECT_EQ(s.password, "s3cret");
    EXPECT_EQ(s.key_file, key);
}

TEST(MqttTable, OnWithTheTableOrTheBrokerOptionOffOtherwise) {
    ScratchDir dir;
    EXPECT_FALSE(load(dir, "").enabled);
    EXPECT_FALSE(load(dir, "[mqtt]\nenabled = false\nname = \"x\"\n").enabled);
    const auto table_only = load(dir, "[mqtt]\nname = \"x\"\n");
    EXPECT_TRUE(table_only.enabled);
    EXPECT_EQ(table_only.host, "127.0.0.1");
    EXPECT_EQ(table_only.port, 1883);
    EXPECT_EQ(table_only.status_topic, "homeassistant/status");  // follows the discovery prefix
    EXPECT_TRUE(table_only.commands);
    EXPECT_EQ(load(dir, "[mqtt]\nname = \"x\"\ndiscovery_prefix = \"ha\"\n").status_topic,
              "ha/status");
    // The command line wins over the table, host and port together: nothing of a:1 is left.
    const auto option = load(dir, "[mqtt]\nbroker = \"a:1\"\nname = \"x\"\n", "b.lan:1884");
    EXPECT_EQ(option.host, "b.lan");
    EXPECT_EQ(option.port, 1884);
    EXPECT_THROW(load(dir, "", "b.lan:0"), config::Error);
}

TEST(MqttTable, EachMistakeIsNamedWithItsLine) {
    struct Case {
        const char *body;  // after "[mqtt]\n", so the first key is on line 2
        // 0 means that the message has no file and line in front, as for the bad name in the last
        // case.
        int line;
        const char *says;
    } cases[] = {
        {"brokr = \"h\"", 2, "[mqtt] has no key brokr"},
        {"broker = 1883", 2, "[mqtt] broker: must be a string"},
        {"broker = \"h:99999\"", 2, "[mqtt] broker: must be HOST"},
        {"raw = \"yes\"", 2, "[mqtt] raw: must be true or false"},
        {"\nqos = 2", 3, "[mqtt] qos: "},
        {"qos = 1.0", 2, "[mqtt] qos: "},
        {"state_interval_s = 0", 2, "[mqtt] state_interval_s: "},
        {"camera_interval_s = 0.5", 2, "[mqtt] camera_interval_s: must be 0"},
        {"camera_scale = 0", 2, "[mqtt] camera_scale: "},
        {"topic_prefix = \"a/#\"", 2, "[mqtt] topic_prefix: must be a topic"},
        {"discovery_prefix = \"/ha\"", 2, "[mqtt] discovery_prefix: must be a topic"},
        {"status_topic = \"ha/+\"", 2, "[mqtt] status_topic: must be a topic"},
        {"commands = \"off\"", 2, "[mqtt] commands: must be true or false"},
        {"configuration_url = \"ftp://cam\"", 2,
         "[mqtt] configuration_url: must start with http:// or https://"},
        {"password = \"p\"", 2, "[mqtt] password: a password needs a username"},
        {"username = \"u\"\npassword = \"p\"\npassword_file = \"/etc/hostname\"", 4,
         "[mqtt] password_file: give password or password_file, not both"},
        {"username = \"u\"\npassword_file = \"/nonexistent/pw\"", 3,
         "[mqtt] password_file: cannot read /nonexistent/pw"},
        {"ca_file = \"/nonexistent/ca.pem\"", 2, "[mqtt] ca_file: cannot read /nonexistent/ca.pem"},
        {"ca_file = \"/etc/hostname\"\ncert_file = \"/etc/hostname\"", 3,
         "[mqtt] cert_file: cert_file and key_file go together"},
        {"cert_file = \"/etc/hostname\"\nkey_file = \"/etc/hostname\"", 2,
         "[mqtt] cert_file: a client certificate needs ca_file"},
        {"name = \"!!!\"", 0, "the MQTT name \"!!!\" has no letter or digit"},
    };
    // /etc/hostname serves in the cases above as a file that can be read, so the test needs a
    // system that has it.
    ScratchDir dir;
    for (const auto &c : cases) {
        std::string error;
        try {
            load(dir, std::string("[mqtt]\n") + c.body + "\n");
        } catch (const config::Error &e) {
            error = e.what();
        }
        const std::string expected =
            c.line ? dir.path() + "/cam.toml:" + std::to_string(c.line) + ": " + c.says : c.says;
        // rfind at position 0 matches only at the start. If load accepts the text, error stays
        // empty and this fails as well.
        EXPECT_EQ(error.rfind(expected, 0), 0u) << c.body << "\n  gave: " << error;
    }
}

TEST(MqttTable, PasswordFileGivesItsFirstLineAndErrorsNeverShowIt) {
    ScratchDir dir;
    const auto pw = dir.write("pw", "correct horse\nsecond line\n");
    EXPECT_EQ(load(dir, "[mqtt]\nname = \"x\"\nusername = \"u\"\npassword_file = \"" + pw + "\"\n")
                  .password,
              "correct horse");
    std::string error;
    // Without a username the password file is refused, and the message must not repeat what the
    // file holds.
    try {
        load(dir, "[mqtt]\nname = \"x\"\npassword_file = \"" + pw + "\"\n");
    } catch (const config::Error &e) {
        error = e.what();
    }
    EXPECT_NE(error.find("needs a username"), std::string::npos) << error;
    EXPECT_EQ(error.find("correct horse"), std::string::npos) << error;
}

}  // namespace
}  // namespace calvendra::service::mqtt
