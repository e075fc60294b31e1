// The parts of the running system the doctor reads (/sys, /proc, /dev,
// /boot), below a root that tests point at a tree of their own.
#ifndef CALVENDRA_TOOLS_DOCTOR_SYSTEM_TREE_H
#define CALVENDRA_TOOLS_DOCTOR_SYSTEM_TREE_H

#include <optional>
#include <string>
#include <vector>

namespace calvendra::doctor {

class SystemTree {
  public:
    // `root` "" or "/" is the running system.
    explicit SystemTree(std::string root = "/");

    // The real path of an absolute system path ("/sys/...").
    std::string path(const std::string &system_path) const;
    bool exists(const std::string &system_path) const;
    // The whole file, or nothing when it cannot be read.
    std::optional<std::string> read(const std::string &system_path) const;
    // The first line without its end, or nothing.
    std::optional<std::string> read_line(const std::string &system_path) const;
    // Names in a directory, sorted; empty when it cannot be listed.
    std::vector<std::string> list(const std::string &system_path) const;
    // The last component of a symbolic link's target ("i2c-bus-driver" for
    // ".../drivers/i2c-bus-driver"), or nothing when it is not a link.
    std::optional<std::string> link_name(const std::string &system_path) const;

  private:
    std::string root_;
};

}  // namespace calvendra::doctor

#endif
