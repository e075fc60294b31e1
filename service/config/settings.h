// The service's settings: one table of the configuration file per component,
// read by that component's own parser and registered with one line in the
// service's schema (service/service_config.cpp). Defaults, then the file,
// then the command line; everything is checked before anything starts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "config/command_line.h"
#include "config/table.h"

namespace calvendra::service::config {

// Each component's settings, found by type.
class Settings {
  public:
    template <typename T>
    T &get() {
        auto &slot = values_[std::type_index(typeid(T))];
        if (!slot) {
            slot = std::make_shared<T>();
        }
        return *std::static_pointer_cast<T>(slot);
    }
    template <typename T>
    const T &get() const {
        const auto found = values_.find(std::type_index(typeid(T)));
        if (found == values_.end()) {
            throw std::logic_error("no settings of this type were registered");
        }
        return *std::static_pointer_cast<T>(found->second);
    }

    // What is unsafe but works ("FILE:LINE: ..."): said at start-up and by --check.
    std::vector<std::string> &warnings() { return warnings_; }
    const std::vector<std::string> &warnings() const { return warnings_; }

  private:
    std::map<std::type_index, std::shared_ptr<void>> values_;
    std::vector<std::string> warnings_;
};

// One table name of the file: how to read it and how to finish its settings
// (command-line overrides, checks across keys, files to load).
struct Section {
    std::string name;
    bool repeated = false;      // [[name]]: a list of tables
    std::size_t max_count = 0;  // of a list of tables; 0: no limit
    std::function<void(Settings &)> make_default;
    std::function<void(Table &, Settings &)> read;
    std::function<void(const CommandLine &, Settings &)> finish;
};
using Schema = std::vector<Section>;

// [name]: settings of type T, read by `read`, finished by `finish`.
template <typename T>
Section table(std::string name, std::function<void(Table &, T &)> read,
              std::function<void(const CommandLine &, T &)> finish = nullptr) {
    Section s;
    s.name = std::move(name);
    s.make_default = [](Settings &all) { all.get<T>(); };
    s.read = [read](Table &t, Settings &all) { read(t, all.get<T>()); };
    if (finish) {
        s.finish = [finish](const CommandLine &c, Settings &all) { finish(c, all.get<T>()); };
    }
    return s;
}

// [[name]]: a list of settings of type T (std::vector<T>), one per table, at
// most `max_count` of them.
template <typename T>
Section tables(std::string name, std::size_t max_count, std::function<void(Table &, T &)> read,
               std::function<void(const CommandLine &, std::vector<T> &)> finish = nullptr) {
    Section s;
    s.name = std::move(name);
    s.repeated = true;
    s.max_count = max_count;
    s.make_default = [](Settings &all) { all.get<std::vector<T>>(); };
    s.read = [read](Table &t, Settings &all) {
        T item;
        read(t, item);
        all.get<std::vector<T>>().push_back(std::move(item));
    };
    if (finish) {
        s.finish = [finish](const CommandLine &c, Settings &all) {
            finish(c, all.get<std::vector<T>>());
        };
    }
    return s;
}

// Reads command_line.config_file (when given) against `schema`, then applies
// the command line. Throws Error naming file and line on any mistake:
// unreadable file, bad TOML, unknown table or key, bad value. A file that
// others may write is a warning.
Settings load(const Schema &schema, const CommandLine &command_line);

}  // namespace calvendra::service::config
