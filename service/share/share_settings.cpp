#include "share/share_settings.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace calvendra::service::share {

void read_share_table(config::Table &table, ShareSettings &settings) {
    ShareOptions &o = settings.options;
    settings.enabled_given = table.has("enabled");
    table.flag("enabled", settings.enabled);
    table.text("path", o.path);
    table.whole("mode", o.mode, 0, 0777);
    settings.group_given = table.has("group");
    table.text("group", o.group);
    table.whole("max_subscribers", o.max_subscribers, 1, 64);
    table.whole("queued_records", o.queued_records, 1, 1024);
    if (table.has("path")) {
        ShareOptions check = o;
        std::string error;
        if (!check_share_options(check, error)) {
            table.fail("path", error);
        }
        if (!settings.enabled_given) {
            settings.enabled = true;  // naming a socket asks for it
        }
    }
}

namespace {

// The group of the bus devices: whoever may read the sensor may watch it.
// The service running in it (as its unit puts it) is asked to use it.
constexpr const char kDefaultGroup[] = "i2c";

// Whether this process may give a file to the group: root, or a member.
// Called once, at start-up, before any thread.
bool may_give_to_group(const char *name) {
    const group *entry = getgrnam(name);
    if (entry == nullptr) {
        return false;
    }
    if (geteuid() == 0 || getegid() == entry->gr_gid) {
        return true;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(count, 0), entry->gr_gid) !=
           groups.begin() + std::max(count, 0);
}

}  // namespace

void settle_share(ShareSettings &settings, const char *runtime_directory,
                  bool (*group_usable)(const char *)) {
    if (!settings.group_given && (group_usable ? group_usable : may_give_to_group)(kDefaultGroup)) {
        settings.options.group = kDefaultGroup;
    }
    std::string directory = runtime_directory ? runtime_directory : "";
    directory = directory.substr(0, directory.find(':'));  // the first of several
    if (settings.options.path.empty() && !directory.empty()) {
        settings.options.path = directory + "/share.sock";
        if (!settings.enabled_given) {
            settings.enabled = true;
        }
    }
    if (settings.options.path.empty()) {
        settings.enabled = false;
    }
}

void finish_share(const config::CommandLine &, ShareSettings &settings) {
    settle_share(settings, std::getenv("RUNTIME_DIRECTORY"));
}

}  // namespace calvendra::service::share
