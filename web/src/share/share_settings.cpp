/*
 * Reads the share table and then settles whether sharing is on and where its socket lies. The
 * reader must run first, because it sets enabled_given, and both steps turn sharing on by
 * themselves only when the table left that choice open.
 */
#include "share_settings.h"

#include <cstdlib>

namespace calvendra::web {

void read_share_table(config::Table &table, ShareSettings &settings) {
    ShareOptions &o = settings.options;
    settings.enabled_given = table.has("enabled");
    table.flag("enabled", settings.enabled);
    table.text("path", o.path);
    table.whole("mode", o.mode, 0, 0777);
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

void settle_share(ShareSettings &settings, const char *runtime_directory) {
    std::string directory = runtime_directory ? runtime_directory : "";
    // /run/a:/run/b gives /run/a; without a colon find returns npos and the whole text stays.
    directory = directory.substr(0, directory.find(':'));  // the first of several
    if (settings.options.path.empty() && !directory.empty()) {
        settings.options.path = directory + "/share.sock";
        if (!settings.enabled_given) {
            settings.enabled = true;
        }
    }
    // With no path from either source there is nothing to listen on, so even an explicit enabled
    // is dropped.
    if (settings.options.path.empty()) {
        settings.enabled = false;
    }
}

void finish_share(const config::CommandLine &, ShareSettings &settings) {
    settle_share(settings, std::getenv("RUNTIME_DIRECTORY"));
}

}  // namespace calvendra::web
