/*
 * Reads one parsed TOML table through typed readers that check before they assign. Readers look
 * keys up through find(), which records each name, and reject_unknown_keys() compares that record
 * with the keys present, so it has to run after the last reader. A bad value ends in fail(), which
 * throws with file and line. An absent key leaves the caller's value, normally its default, in
 * place. Nested tables get a Table of their own but share the path and the warning list.
 */
#include "config/table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <toml++/toml.h>

namespace calvendra::service::config {
namespace {

std::string range_text(double low, double high) {
    char text[96];
    std::snprintf(text, sizeof text, "from %g to %g", low, high);
    return text;
}

// A NUL would cut the value where a C function reads it: what is checked
// would not be what is used.
bool has_nul(const std::string &text) {
    return text.find('\0') != std::string::npos;
}

// The first line of a small regular file; never blocks on a pipe or device.
bool read_first_line(const std::string &path, std::string &line, std::string &error) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the check below can
    // refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    std::string text;
    bool ok = false;
    // The open descriptor is examined, not the path, so the file checked is the file read even if
    // the path is replaced meanwhile.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = path + " is not a regular file";
    } else if (info.st_size > static_cast<off_t>(Table::kMaxSecretFileBytes)) {
        error = path + " is larger than " + std::to_string(Table::kMaxSecretFileBytes) +
                " bytes; it should hold the secret on its first line";
    } else {
        // One byte above the limit: a file that grew after fstat yields 4097 bytes and is refused
        // instead of being cut short.
        char buffer[Table::kMaxSecretFileBytes + 1];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        ok = got >= 0 && static_cast<std::size_t>(got) <= Table::kMaxSecretFileBytes;
        if (ok && got == 0) {
            ok = false;
            error = path + " is empty";
        } else if (ok) {
            text.assign(buffer, static_cast<std::size_t>(got));
        } else {
            error = "cannot read " + path;
        }
    }
    ::close(fd);
    if (!ok) {
        return false;
    }
    // Without a newline, find gives npos and the whole text is the line. Only the '\r' of a CRLF
    // ending is dropped; other trailing blanks stay part of the secret.
    line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (has_nul(line)) {
        error = path + " holds a NUL character";
        return false;
    }
    return true;
}

}  // namespace

std::string mode_text(const std::string &path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        return "";
    }
    // The mask drops the file type bits: 0100640 becomes "0640".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return text;
}

// Keeps a pointer to the TOML table and to the warning list, so both must outlive this object.
// With a null list, warn() does nothing.
Table::Table(const toml::table &table, std::string label, std::string path,
             std::vector<std::string> *warnings)
    : table_(&table), label_(std::move(label)), path_(std::move(path)), warnings_(warnings) {}
Table::Table(Table &&) noexcept = default;
Table::~Table() = default;

// Does not mark the key as asked for: a key tested only here still counts as unknown later.
bool Table::has(const std::string &key) const {
    return table_->contains(key);
}

// Marks the key before looking it up, whether or not it is present. A reader that bypassed this
// would have its key rejected as unknown.
const toml::node *Table::find(const std::string &key) {
    asked_.insert(key);
    return table_->get(key);
}

std::string Table::where(const std::string &key) const {
    const toml::node *node = table_->get(key);
    const auto &source = node ? node->source() : table_->source();
    return path_ + ":" + std::to_string(source.begin.line);
}

void Table::fail(const std::string &key, const std::string &message) const {
    throw Error(where(key) + ": " + label_ + " " + key + ": " + message);
}

void Table::text(const std::string &key, std::string &value) {
    if (const toml::node *node = find(key)) {
        const auto *text = node->as_string();
        if (!text) {
            fail(key, "must be a string in quotes");
        }
        if (has_nul(text->get())) {
            fail(key, "must not contain a NUL character (\\u0000)");
        }
        value = text->get();
    }
}

void Table::warn(const std::string &key, const std::string &message) {
    if (warnings_) {
        warnings_->push_back(where(key) + ": " + label_ + " " + key + ": " + message);
    }
}

void Table::warn_if_readable_by_others(const std::string &key, const std::string &path) {
    struct stat info;
    // Only the bit for other users counts: mode 0644 warns, 0640 does not.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH)) {
        warn(key, path + " is readable by every user (mode " + mode_text(path) +
                      "); make it readable by the service only: chmod o-r " + path);
    }
}

void Table::flag(const std::string &key, bool &value) {
    if (const toml::node *node = find(key)) {
        const auto *flag = node->as_boolean();
        if (!flag) {
            fail(key, "must be true or false");
        }
        value = flag->get();
    }
}

// A float is refused even when whole, so 5.0 fails where 5 passes. whole() casts the result
// unchecked, so its bounds must fit the caller's integer type.
std::optional<long long> Table::read_whole(const std::string &key, long long low, long long high) {
    const toml::node *node = find(key);
    if (!node) {
        return std::nullopt;
    }
    const std::string wanted =
        "must be a whole number " + std::to_string(low) + " to " + std::to_string(high);
    const auto *integer = node->as_integer();
    if (!integer || integer->get() < low || integer->get() > high) {
        fail(key, wanted);
    }
    return integer->get();
}

std::optional<double> Table::read_number(const std::string &key, double low, double high) {
    const toml::node *node = find(key);
    if (!node) {
        return std::nullopt;
    }
    double value = NAN;
    // Integers are taken as well, so a user may write 5 for 5.0.
    if (const auto *integer = node->as_integer()) {
        value = static_cast<double>(integer->get());
    } else if (const auto *floating = node->as_floating_point()) {
        value = floating->get();
    } else {
        fail(key, "must be a number " + range_text(low, high));
    }
    if (!(value >= low && value <= high)) {  // NaN fails too
        fail(key, "must be a number " + range_text(low, high));
    }
    return value;
}

void Table::number(const std::string &key, std::optional<float> &value, double low, double high) {
    if (const auto read = read_number(key, low, high)) {
        value = static_cast<float>(*read);
    }
}

void Table::seconds(const std::string &key, std::chrono::milliseconds &value, double low,
                    double high) {
    if (const auto read = read_number(key, low, high)) {
        // Rounds to the nearest millisecond instead of cutting: 0.0126 s becomes 13 ms. A value
        // under half a millisecond becomes 0, so `low` must exclude it where zero will not do.
        value = std::chrono::milliseconds(std::llround(*read * 1000.0));
    }
}

// Returns the position in `words`, which choice() uses as an index into its pairs; both must keep
// the same order. The match is exact, including case. No return follows the last fail() because it
// never returns.
std::optional<std::size_t> Table::read_choice(const std::string &key,
                                              const std::vector<std::string> &words) {
    const toml::node *node = find(key);
    if (!node) {
        return std::nullopt;
    }
    std::string list;
    for (const auto &w : words) {
        list += (list.empty() ? "\"" : ", \"") + w + "\"";
    }
    const auto *text = node->as_string();
    if (text) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (text->get() == words[i]) {
                return i;
            }
        }
    }
    fail(key, "must be one of " + list);
}

void Table::strings(const std::string &key, std::vector<std::string> &value,
                    std::size_t min_count) {
    const toml::node *node = find(key);
    if (!node) {
        return;
    }
    const auto *array = node->as_array();
    const std::string wanted =
        min_count > 0 ? "must be a list of at least " + std::to_string(min_count) + " strings"
                      : "must be a list of strings";
    if (!array || array->size() < min_count) {
        fail(key, wanted);
    }
    // Items gather in a local list, so a bad one leaves `value` as it was. A good list replaces
    // the defaults; it does not add to them.
    std::vector<std::string> read;
    for (const toml::node &item : *array) {
        const auto *text = item.as_string();
        if (!text) {
            fail(key, wanted);
        }
        if (has_nul(text->get())) {
            fail(key, "must not contain a NUL character (\\u0000)");
        }
        read.push_back(text->get());
    }
    value = std::move(read);
}

// The key "password" pairs with "password_file". An absent or empty file key leaves `value` alone,
// while a named file that cannot be used is an error, so a mistyped path does not pass as "no
// secret".
void Table::secret(const std::string &key, std::string &value) {
    const std::string file_key = key + "_file";
    const bool inline_secret = has(key);
    const bool file_secret = has(file_key);
    if (inline_secret && file_secret) {
        asked_.insert(key);
        fail(file_key, "give " + key + " or " + file_key + ", not both");
    }
    if (inline_secret) {
        text(key, value);
        return;
    }
    std::string path;
    text(file_key, path);
    if (path.empty()) {
        return;
    }
    std::string line, error;
    if (!read_first_line(path, line, error)) {
        fail(file_key, error);
    }
    warn_if_readable_by_others(file_key, path);
    value = line;
}

void Table::table(const std::string &key, const std::function<void(Table &)> &read) {
    const toml::node *node = find(key);
    if (!node) {
        return;
    }
    const auto *inner = node->as_table();
    if (!inner) {
        fail(key, "must be a table such as {a = 1, b = 2}");
    }
    // The nested reader has its own record of asked keys, because the outer one sees only `key`
    // itself. The label grows with the depth: "[sensor]" and "region" give "[sensor] region".
    Table nested(*inner, label_ + " " + key, path_, warnings_);
    read(nested);
    nested.reject_unknown_keys();
}

// toml++ keeps keys sorted, so of several unknown keys the first by name is reported, not the
// first in the file.
void Table::reject_unknown_keys() const {
    for (const auto &[key, node] : *table_) {
        const std::string name(key.str());
        if (asked_.count(name) == 0) {
            throw Error(path_ + ":" + std::to_string(key.source().begin.line) + ": " + label_ +
                        " has no key " + name);
        }
    }
}

}  // namespace calvendra::service::config
