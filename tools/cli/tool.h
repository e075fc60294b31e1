// The companion command-line tool: capture, export and info, one file each.
#ifndef CALVENDRA_TOOLS_TOOL_H
#define CALVENDRA_TOOLS_TOOL_H

namespace calvendra::tools {

enum ExitStatus {
    kExitOk = 0,
    kExitFailure = 1,  // nothing useful done: no sensor, unreadable file, write error
    kExitUsage = 2,    // bad command line
    kExitDamaged = 3,  // done, but damaged records of the input were skipped
};

// Runs one command line (argv[0] is the program name); returns the exit status.
int run_tool(int argc, const char *const *argv);

}  // namespace calvendra::tools

#endif
