// A scratch path of this test process, so that test runs side by side (two
// build directories, ctest -j) never share a file.
#ifndef CALVENDRA_TESTS_TOOLS_SCRATCH_H
#define CALVENDRA_TESTS_TOOLS_SCRATCH_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace calvendra::test {

inline std::string scratch(const std::string &name) {
    const std::string dir =
        testing::TempDir() + "/calvendra-tools-" + std::to_string(static_cast<long>(getpid()));
    std::filesystem::create_directories(dir);
    return dir + "/" + name;
}

}  // namespace calvendra::test

#endif
