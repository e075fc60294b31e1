/*
 * Gathers metric families from registered collectors, drops those that cannot be written, and
 * renders the rest as text. A scrape runs collect, which calls the collectors and checks each
 * family, and then exposition, which assumes names that have passed that check and only escapes
 * help texts and label values. A Registration ties a collector's life to its owner through an id
 * and a plain pointer to the registry, so the registry has to outlive its registrations.
 */
#include "core/metrics.h"

#include <charconv>
#include <cmath>
#include <set>

namespace calvendra::service::core {
namespace {

bool valid_name(const std::string &name, bool colon_allowed) {
    if (name.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                            (colon_allowed && c == ':');
        // A digit is accepted anywhere but first: "a1" passes, "1a" does not.
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) {
            return false;
        }
    }
    return true;
}

bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// HELP text escapes backslash and newline; label values also the double quote.
void append_escaped(std::string &out, const std::string &text, bool quote) {
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

void append_value(std::string &out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        char buffer[32];
        // to_chars writes the shortest text that reads back as the same double and ignores the
        // locale, so the decimal point is never a comma.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        out.append(buffer, result.ptr);
    }
}

}  // namespace

// `why` is written only on failure and names the first problem found.
bool valid_family(const MetricFamily &family, std::string &why) {
    if (!valid_name(family.name, true)) {
        why = "metric name '" + family.name + "' is not valid";
        return false;
    }
    if (family.type == MetricType::counter && !ends_with(family.name, "_total")) {
        why = "counter '" + family.name + "' does not end in _total";
        return false;
    }
    for (const MetricSample &sample : family.samples) {
        // Fresh for each sample: samples of one family normally repeat the same label names with
        // different values.
        std::set<std::string> seen;
        for (const auto &label : sample.labels) {
            // rfind from position 0 can match only at the start, so this tests for the "__"
            // prefix, which Prometheus reserves for internal use.
            if (!valid_name(label.first, false) || label.first.rfind("__", 0) == 0) {
                why = family.name + ": label name '" + label.first + "' is not valid";
                return false;
            }
            if (!seen.insert(label.first).second) {
                why = family.name + ": label '" + label.first + "' given twice";
                return false;
            }
        }
    }
    return true;
}

std::string exposition(const std::vector<MetricFamily> &families) {
    std::string out;
    for (const MetricFamily &family : families) {
        out += "# HELP " + family.name + " ";
        append_escaped(out, family.help, false);
        out += "\n# TYPE " + family.name +
               (family.type == MetricType::counter ? " counter\n" : " gauge\n");
        for (const MetricSample &sample : family.samples) {
            out += family.name;
            if (!sample.labels.empty()) {
                out += '{';
                for (std::size_t i = 0; i < sample.labels.size(); ++i) {
                    // One label `unit` with the value `a"b` comes out as {unit="a\"b"}.
                    out += (i > 0 ? "," : "") + sample.labels[i].first + "=\"";
                    append_escaped(out, sample.labels[i].second, true);
                    out += '"';
                }
                out += '}';
            }
            out += ' ';
            append_value(out, sample.value);
            out += '\n';
        }
    }
    return out;
}

MetricsRegistry::Registration::~Registration() {
    reset();
}

MetricsRegistry::Registration::Registration(Registration &&other) noexcept
    : registry_(other.registry_), id_(other.id_) {
    // Leaves the moved-from object empty, so that its destructor does not remove the collector now
    // held here.
    other.registry_ = nullptr;
}

MetricsRegistry::Registration &MetricsRegistry::Registration::operator=(
    Registration &&other) noexcept {
    if (this != &other) {
        // Drops the collector held so far before taking over the other; without this it would stay
        // registered with nobody able to remove it.
        reset();
        registry_ = other.registry_;
        id_ = other.id_;
        other.registry_ = nullptr;
    }
    return *this;
}

// Safe to repeat, as the pointer is cleared after the first removal. It waits for a running
// collect to finish, so once it returns the owner may destroy what the collector reads.
void MetricsRegistry::Registration::reset() {
    if (registry_ != nullptr) {
        registry_->remove(id_);
        registry_ = nullptr;
    }
}

MetricsRegistry::Registration MetricsRegistry::add(Collector collector) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Ids only count up and are not reused, so a registration cannot remove a later collector.
    const std::uint64_t id = next_id_++;
    collectors_.emplace_back(id, std::move(collector));
    return Registration(this, id);
}

void MetricsRegistry::remove(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = collectors_.begin(); it != collectors_.end(); ++it) {
        if (it->first == id) {
            collectors_.erase(it);
            return;
        }
    }
}

// Collectors run under the mutex, which is not recursive: one that adds to this registry, scrapes
// it or resets one of its registrations would block itself.
std::vector<MetricFamily> MetricsRegistry::collect(std::vector<std::string> *rejected) const {
    std::vector<MetricFamily> gathered;
    {
        // Held throughout, so a collector is never called after its
        // registration has gone.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto &entry : collectors_) {
            entry.second(gathered);
        }
    }
    std::vector<MetricFamily> families;
    std::set<std::string> names;
    for (MetricFamily &family : gathered) {
        std::string why;
        // Nothing to do in this branch, since valid_family has already filled `why`. The name is
        // claimed only by a valid family, so an invalid one does not shut out a later valid one of
        // the same name.
        if (!valid_family(family, why)) {
        } else if (!names.insert(family.name).second) {
            why = "metric '" + family.name + "' registered twice";
        } else {
            families.push_back(std::move(family));
            continue;
        }
        if (rejected != nullptr) {
            rejected->push_back(why);
        }
    }
    return families;
}

std::string MetricsRegistry::scrape() const {
    return exposition(collect());
}

}  // namespace calvendra::service::core
