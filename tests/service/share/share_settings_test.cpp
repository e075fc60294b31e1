// The [share] table as the service's configuration reads it, and when the
// service shares without being told.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "config/command_line.h"
#include "service_config.h"
#include "share/share_settings.h"
#include "share_fixture.h"

namespace calvendra::service::share {
namespace {

using share::ShareSettings;

// Settings from a configuration file holding `text`, systemd's runtime
// directory not set.
ShareSettings load(const std::string &text, std::string &error) {
    ScratchDir scratch;
    const std::string path = scratch.file("calvendra.toml");
    std::ofstream(path) << text;
    unsetenv("RUNTIME_DIRECTORY");
    config::CommandLine line;
    line.config_file = path;
    try {
        return service::load_service_settings(line).get<ShareSettings>();
    } catch (const config::Error &e) {
        // Set only on failure, so callers start with an empty string and check it before the
        // settings, which are then just the defaults.
        error = e.what();
        return {};
    }
}

TEST(ShareSettings, ReadsTheTable) {
    std::string error;
    const ShareSettings s = load(R"([share]
path = "/run/calvendra/viewers.sock"
mode = 0o640
group = "video"
max_subscribers = 2
queued_records = 64
)",
                                 error);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(s.enabled) << "naming a socket turns sharing on";
    EXPECT_EQ(s.options.path, "/run/calvendra/viewers.sock");
    EXPECT_EQ(s.options.mode, 0640u);
    EXPECT_EQ(s.options.group, "video");
    EXPECT_EQ(s.options.max_subscribers, 2u);
    EXPECT_EQ(s.options.queued_records, 64u);
}

TEST(ShareSettings, SharesByDefaultOnlyAsTheSystemService) {
    struct Case {
        const char *what;
        const char *table;
        const char *runtime_directory;
        bool enabled;
        const char *path;
    };
    // A null directory stands for a start by hand. Several directories come in one string
    // separated by colons, and the first gets the socket: /run/calvendra:/run/other gives
    // /run/calvendra/share.sock.
    const Case cases[] = {
        {"by hand, no table", "", nullptr, false, ""},
        {"as the service", "", "/run/calvendra", true, "/run/calvendra/share.sock"},
        {"as the service, several directories", "", "/run/calvendra:/run/other", true,
         "/run/calvendra/share.sock"},
        {"as the service, turned off", "[share]\nenabled = false\n", "/run/calvendra", false, ""},
        {"by hand, turned on without a path", "[share]\nenabled = true\n", nullptr, false, ""},
        {"by hand, a path", "[share]\npath = \"/tmp/s.sock\"\n", nullptr, true, "/tmp/s.sock"},
    };
    for (const Case &c : cases) {
        std::string error;
        ShareSettings s = load(c.table, error);
        ASSERT_EQ(error, "") << c.what;
        settle_share(s, c.runtime_directory);
        EXPECT_EQ(s.enabled, c.enabled) << c.what;
        if (c.enabled) {
            EXPECT_EQ(s.options.path, c.path) << c.what;
        }
    }
}

TEST(ShareSettings, TheSocketGoesToTheBusGroupWhenTheServiceIsInIt) {
    struct Case {
        const char *what;
        const char *table;
        bool in_the_group;
        const char *group;
    };
    // A group named in the file wins over i2c even for a member, and an empty one counts as named:
    // it keeps the socket in the service's own group.
    const Case cases[] = {
        {"in i2c", "", true, "i2c"},
        {"not in i2c", "", false, ""},
        {"another group named", "[share]\ngroup = \"video\"\n", true, "video"},
        {"its own group asked for", "[share]\ngroup = \"\"\n", true, ""},
    };
    for (const Case &c : cases) {
        std::string error;
        ShareSettings s = load(c.table, error);
        ASSERT_EQ(error, "") << c.what;
        // load() may already have filled in a group that depends on this machine, so without a
        // table the field is emptied and the choice is made afresh below. A group from the table
        // is kept.
        s.options.group = c.table[0] ? s.options.group : "";  // as this machine left it
        // A fixed answer replaces the look-up of the process's groups, so the result does not
        // depend on who runs the tests. The unary plus makes each lambda a plain function pointer,
        // giving both branches one type.
        settle_share(
            s, "/run/calvendra",
            c.in_the_group ? +[](const char *) { return true; }
                           : +[](const char *) { return false; });
        EXPECT_EQ(s.options.group, c.group) << c.what;
    }
}

TEST(ShareSettings, NamesTheLineOfABadValue) {
    const char *bad[] = {
        "[share]\nmode = 0o1777\n",
        "[share]\nmax_subscribers = 0\n",
        "[share]\nqueued_records = 100000\n",
        "[share]\npath = \"\"\n",
        "[share]\nsocket = \"/tmp/s.sock\"\n",
    };
    for (const char *text : bad) {
        std::string error;
        load(text, error);
        EXPECT_NE(error.find(".toml:2"), std::string::npos) << text << " gave: " << error;
    }
}

}  // namespace
}  // namespace calvendra::service::share
