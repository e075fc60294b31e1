// The [share] table: the service's sub-pages on a local socket for display
// viewers on the same board.
//
//   [share]
//   enabled = true                      # default: on under systemd, see below
//   path = "/run/calvendra/share.sock"  # default: $RUNTIME_DIRECTORY/share.sock
//   mode = 0o660                        # permission bits of the socket
//   group = "i2c"                       # default: i2c if the service is in it
//   max_subscribers = 8
//   queued_records = 16                 # per subscriber; the oldest go first
//
// Run as the system service (systemd's RuntimeDirectory= sets
// RUNTIME_DIRECTORY), the service shares by default; run by hand, only when
// the table names a path or says enabled = true with that directory set.
#pragma once

#include "config/command_line.h"
#include "config/table.h"
#include "share/share_server.h"

namespace calvendra::service::share {

struct ShareSettings {
    bool enabled = false;  // after finish_share: whether to share at options.path
    bool enabled_given = false;
    bool group_given = false;
    ShareOptions options;
};

void read_share_table(config::Table &table, ShareSettings &settings);
// Settles the default path, the default group and whether to share at all.
// `runtime_directory` is RUNTIME_DIRECTORY (null: not set); `group_usable`
// tells whether this process may give a file to a group (by default: root
// or a member).
void settle_share(ShareSettings &settings, const char *runtime_directory,
                  bool (*group_usable)(const char *) = nullptr);
void finish_share(const config::CommandLine &command_line, ShareSettings &settings);

}  // namespace calvendra::service::share
