/*
 * Hands the command line to run_tool() and exits with its status.
 */
#include "tool.h"

int main(int argc, char **argv) {
    return calvendra::tools::run_tool(argc, argv);
}
