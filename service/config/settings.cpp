/*
 * Builds the Settings in three passes: defaults from every section, then the file, then each
 * section's finishing step. For the file, each top-level entry is matched to a Section by name and
 * handed to that section's parser through a Table that checks keys and values. A mistake throws
 * Error, so the caller gets complete settings or none; warnings collect inside the Settings and
 * stop nothing.
 */
#include "config/settings.h"

#include <sys/stat.h>

#include <toml++/toml.h>

namespace calvendra::service::config {
namespace {

std::string at(const std::string &path, const toml::source_region &source) {
    return path + ":" + std::to_string(source.begin.line);
}

const Section *find_section(const Schema &schema, const std::string &name) {
    for (const Section &s : schema) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

// The reader lives for one table and remembers which keys the section asked for, so the check for
// unknown keys must follow section.read. A parser that skips a key under some condition makes that
// key unknown in that case.
void read_table(const Section &section, const toml::table &table, const std::string &label,
                const std::string &path, Settings &settings) {
    Table reader(table, label, path, &settings.warnings());
    section.read(reader, settings);
    reader.reject_unknown_keys();
}

// Whoever may write the settings may run commands as the service (an
// alarm's command), as with a key file ssh would not take.
void warn_if_writable_by_others(const std::string &path, Settings &settings) {
    // stat follows links, so the target's mode counts. A failed stat is passed over here because
    // parsing the file comes next.
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH))) {
        settings.warnings().push_back(
            path + ": writable by " + ((info.st_mode & S_IWOTH) ? "every user" : "its group") +
            " (mode " + mode_text(path) +
            "); whoever can write it can run commands as the service: chmod go-w " + path);
    }
}

void read_file(const Schema &schema, const std::string &path, Settings &settings) {
    warn_if_writable_by_others(path, settings);
    toml::table root;
    try {
        root = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        // The line is 0 when the error has no position, as when the file cannot be opened; the
        // message then names the file alone.
        const auto line = e.source().begin.line;
        throw Error(path + (line > 0 ? ":" + std::to_string(line) : "") + ": " +
                    std::string(e.description()));
    }
    for (const auto &[key, node] : root) {
        const std::string name(key.str());
        const Section *section = find_section(schema, name);
        if (!section && !node.is_table() && !node.is_array_of_tables()) {
            throw Error(at(path, key.source()) + ": " + name +
                        " stands outside any table; each setting belongs in its component's "
                        "table, such as [sensor] or [http]");
        }
        if (!section) {
            throw Error(at(path, key.source()) + ": unknown table [" + name + "]");
        }
        if (!section->repeated) {
            const auto *table = node.as_table();
            if (!table) {
                throw Error(at(path, key.source()) + ": " + name + " must be a table: [" + name +
                            "]");
            }
            read_table(*section, *table, "[" + name + "]", path, settings);
            continue;
        }
        // An empty list is not an array of tables either, so `name = []` ends here. Past this
        // check as_table() cannot return null for an item.
        const auto *array = node.as_array();
        if (!array || !array->is_array_of_tables()) {
            throw Error(at(path, key.source()) + ": " + name +
                        " is a list of tables: write each as [[" + name + "]]");
        }
        // Index max_count is the first table too many: with a limit of 2, (*array)[2] is the third
        // table, reported as number 3.
        if (section->max_count > 0 && array->size() > section->max_count) {
            const auto &extra = *(*array)[section->max_count].as_table();
            throw Error(at(path, extra.source()) + ": [[" + name + "]] " +
                        std::to_string(section->max_count + 1) + ": at most " +
                        std::to_string(section->max_count) + " [[" + name + "]] tables are taken");
        }
        int number = 0;
        for (const toml::node &item : *array) {
            read_table(*section, *item.as_table(), "[[" + name + "]] " + std::to_string(++number),
                       path, settings);
        }
    }
}

}  // namespace

// Defaults come first so that every registered type exists even when the file leaves its table
// out; the const get() throws for a missing one. The finishing steps come last so that the command
// line wins over the file, and they run even without a file.
Settings load(const Schema &schema, const CommandLine &command_line) {
    Settings settings;
    for (const Section &s : schema) {
        s.make_default(settings);
    }
    if (!command_line.config_file.empty()) {
        read_file(schema, command_line.config_file, settings);
    }
    for (const Section &s : schema) {
        if (s.finish) {
            s.finish(command_line, settings);
        }
    }
    return settings;
}

}  // namespace calvendra::service::config
