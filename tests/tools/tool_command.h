// Runs calvendra-tool's command line inside the test process, as its main()
// would, and gives the exit status.
#ifndef CALVENDRA_TESTS_TOOLS_TOOL_COMMAND_H
#define CALVENDRA_TESTS_TOOLS_TOOL_COMMAND_H

#include <string>
#include <vector>

#include "cli/tool.h"

namespace calvendra::test {

inline int tool(std::vector<std::string> args) {
    args.insert(args.begin(), "calvendra-tool");
    std::vector<const char *> argv;
    for (const auto &a : args) {
        argv.push_back(a.c_str());
    }
    return calvendra::tools::run_tool(static_cast<int>(argv.size()), argv.data());
}

}  // namespace calvendra::test

#endif
