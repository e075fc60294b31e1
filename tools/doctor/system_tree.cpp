/*
 * Looks up system files beneath a chosen root, so the same absolute paths can point at the live
 * system or at a copy of it. Failed lookups come back as false, an empty optional or a shorter
 * list.
 */
#include "doctor/system_tree.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace calvendra::doctor {

namespace fs = std::filesystem;

// System paths bring their own leading slash, so "/" becomes "" and "/tmp/tree/" becomes
// "/tmp/tree".
SystemTree::SystemTree(std::string root) : root_(std::move(root)) {
    while (!root_.empty() && root_.back() == '/') {
        root_.pop_back();
    }
}

std::string SystemTree::path(const std::string &system_path) const {
    return root_ + system_path;
}

bool SystemTree::exists(const std::string &system_path) const {
    std::error_code error;
    return fs::exists(path(system_path), error);
}

std::optional<std::string> SystemTree::read(const std::string &system_path) const {
    std::ifstream in(path(system_path), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    // An empty file still yields an empty string, because only `in` is tested afterwards.
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
}

std::optional<std::string> SystemTree::read_line(const std::string &system_path) const {
    auto text = read(system_path);
    if (!text) {
        return std::nullopt;
    }
    const std::size_t end = text->find('\n');
    return end == std::string::npos ? *text : text->substr(0, end);
}

std::vector<std::string> SystemTree::list(const std::string &system_path) const {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(path(system_path), error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; sorting makes results repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> SystemTree::link_name(const std::string &system_path) const {
    std::error_code error;
    // Reads the link itself, so its target need not exist: "../drivers/foo" gives "foo".
    const fs::path target = fs::read_symlink(path(system_path), error);
    if (error) {
        return std::nullopt;
    }
    return target.filename().string();
}

}  // namespace calvendra::doctor
