#include "config/table.h"

#include <cmath>
#include <fstream>

#include <toml++/toml.h>

namespace calvendra::service::config {
namespace {

std::string range_text(double low, double high) {
    char text[96];
    std::snprintf(text, sizeof text, "from %g to %g", low, high);
    return text;
}

}  // namespace

Table::Table(const toml::table &table, std::string label, std::string path)
    : table_(&table), label_(std::move(label)), path_(std::move(path)) {}
Table::Table(Table &&) noexcept = default;
Table::~Table() = default;

bool Table::has(const std::string &key) const {
    return table_->contains(key);
}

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
        value = text->get();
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
        value = std::chrono::milliseconds(std::llround(*read * 1000.0));
    }
}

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
    std::vector<std::string> read;
    for (const toml::node &item : *array) {
        const auto *text = item.as_string();
        if (!text) {
            fail(key, wanted);
        }
        read.push_back(text->get());
    }
    value = std::move(read);
}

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
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        fail(file_key, "cannot read " + path);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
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
    Table nested(*inner, label_ + " " + key, path_);
    read(nested);
    nested.reject_unknown_keys();
}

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
