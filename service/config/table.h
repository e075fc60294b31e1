// Checked reading of one table of the service's configuration file. Every
// reader names the file and line of a bad value, and a table rejects the keys
// nobody asked for. Mistakes throw config::Error with the whole message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace toml {
inline namespace v3 {
class table;
class node;
}  // namespace v3
}  // namespace toml

namespace calvendra::service::config {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Table {
  public:
    // `label` names the table in messages, e.g. "[mqtt]" or "[[alarm]] 2".
    Table(const toml::table &table, std::string label, std::string path,
          std::vector<std::string> *warnings = nullptr);
    Table(const Table &) = delete;
    Table(Table &&) noexcept;
    ~Table();

    bool has(const std::string &key) const;

    // Each reader leaves `value` alone when the key is absent.
    void text(const std::string &key, std::string &value);
    void flag(const std::string &key, bool &value);
    // An integer from `low` to `high`.
    template <typename Integer>
    void whole(const std::string &key, Integer &value, long long low, long long high) {
        if (const auto read = read_whole(key, low, high)) {
            value = static_cast<Integer>(*read);
        }
    }
    // An integer or a float from `low` to `high`.
    template <typename Float>
    void number(const std::string &key, Float &value, double low, double high) {
        if (const auto read = read_number(key, low, high)) {
            value = static_cast<Float>(*read);
        }
    }
    void number(const std::string &key, std::optional<float> &value, double low, double high);
    // Seconds, integer or float, from `low` to `high`.
    void seconds(const std::string &key, std::chrono::milliseconds &value, double low, double high);
    // One of the named strings.
    template <typename T>
    void choice(const std::string &key, T &value,
                std::initializer_list<std::pair<const char *, T>> names) {
        std::vector<std::string> words;
        for (const auto &n : names) {
            words.push_back(n.first);
        }
        if (const auto index = read_choice(key, words)) {
            value = (names.begin() + *index)->second;
        }
    }
    // A list of strings, at least `min_count` of them.
    void strings(const std::string &key, std::vector<std::string> &value,
                 std::size_t min_count = 0);
    // A secret from `key` itself or from the file named by `key`_file (its
    // first line; a regular file of at most kMaxSecretFileBytes), never both.
    // Messages never show it; a file others may read is warned about.
    void secret(const std::string &key, std::string &value);
    static constexpr std::size_t kMaxSecretFileBytes = 4096;
    // Warns when the file named by `key` is readable by others.
    void warn_if_readable_by_others(const std::string &key, const std::string &path);
    // A warning: said at start-up and by --check, stops nothing.
    void warn(const std::string &key, const std::string &message);
    // A table within this one, e.g. an inline `region = {...}`, given to
    // `read` when present; its unknown keys are rejected after.
    void table(const std::string &key, const std::function<void(Table &)> &read);

    // "FILE:LINE" of the key's value (of the table when the key is absent).
    std::string where(const std::string &key) const;
    [[noreturn]] void fail(const std::string &key, const std::string &message) const;
    // Throws for the first key that no reader asked for.
    void reject_unknown_keys() const;

  private:
    const toml::node *find(const std::string &key);
    std::optional<long long> read_whole(const std::string &key, long long low, long long high);
    std::optional<double> read_number(const std::string &key, double low, double high);
    std::optional<std::size_t> read_choice(const std::string &key,
                                           const std::vector<std::string> &words);

    const toml::table *table_;
    std::string label_;
    std::string path_;
    std::set<std::string> asked_;
    std::vector<std::string> *warnings_;
};

// The permission bits of `path` as "0644", or "" when it cannot be looked at.
std::string mode_text(const std::string &path);

}  // namespace calvendra::service::config
