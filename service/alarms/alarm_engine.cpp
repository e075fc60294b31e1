/*
 * Watches thermal frames and raises or clears alarms on them. One worker thread takes frames from
 * the hub, reduces each to a value per alarm, runs that value through the alarm's hold and
 * hysteresis, and on a change tells the listeners and starts the alarm's command. Other threads
 * may call snapshot() and set_threshold() meanwhile, so mutex_ guards the alarm states and the
 * thresholds. The rise history and the hold start belong to the worker alone while it runs. The
 * list of alarms is fixed at construction, which lets the worker walk it without the lock.
 */
#include "alarms/alarm_engine.h"

#include "core/json_string.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace calvendra::service::alarms {
namespace {

using core::kColumns;
// A rise window is kept as this many means, so memory stays fixed however
// long the window and however fast the frames.
constexpr int kBucketsPerWindow = 60;

std::string number(double value) {
    // JSON has no infinity or NaN, so such a value is written as null; the command's environment
    // gets the same word.
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

float region_max(const core::ThermalFrame &frame, const Region &r) {
    float hottest = -INFINITY;
    for (int row = r.row; row < r.row + r.rows; ++row) {
        for (int column = r.column; column < r.column + r.columns; ++column) {
            // A NaN pixel is passed over, since comparing with it is false and std::max then keeps
            // its first argument. A region without a usable pixel yields -infinity, which reaches
            // no threshold. The region must lie inside the frame: the index is not checked.
            hottest = std::max(hottest, frame.to[row * kColumns + column]);
        }
    }
    return hottest;
}

std::vector<std::string> environment_of(const AlarmState &s) {
    return {
        "CALVENDRA_ALARM_NAME=" + s.name,
        std::string("CALVENDRA_ALARM_KIND=") + kind_name(s.kind),
        std::string("CALVENDRA_ALARM_ACTIVE=") + (s.active ? "1" : "0"),
        "CALVENDRA_ALARM_VALUE=" + number(s.value),
        "CALVENDRA_ALARM_THRESHOLD=" + number(s.threshold),
        "CALVENDRA_ALARM_SINCE_UNIX_MS=" +
            (s.since_unix_ms ? std::to_string(*s.since_unix_ms) : std::string()),
    };
}

}  // namespace

std::string to_json(const AlarmState &s) {
    return "{\"name\":" + core::json_quoted(s.name) + ",\"kind\":\"" + kind_name(s.kind) +
           "\",\"active\":" + (s.active ? "true" : "false") + ",\"value_c\":" + number(s.value) +
           ",\"threshold_c\":" + number(s.threshold) + ",\"since_unix_ms\":" +
           (s.since_unix_ms ? std::to_string(*s.since_unix_ms) : std::string("null")) +
           (s.region ? ",\"region\":{\"row\":" + std::to_string(s.region->row) +
                           ",\"column\":" + std::to_string(s.region->column) +
                           ",\"rows\":" + std::to_string(s.region->rows) +
                           ",\"columns\":" + std::to_string(s.region->columns) + "}"
                     : std::string()) +
           "}";
}

std::string to_json(const std::vector<AlarmState> &states) {
    std::string out = "[";
    for (const AlarmState &s : states) {
        // `out` holds just the bracket before the first element, so a size above 1 means a comma
        // is due.
        out += (out.size() > 1 ? "," : "") + to_json(s);
    }
    return out + "]";
}

AlarmEngine::AlarmEngine(std::vector<AlarmSettings> alarms, CommandRunner::Log log)
    : runner_(std::move(log)) {
    for (AlarmSettings &settings : alarms) {
        Alarm alarm;
        alarm.state.name = settings.name;
        alarm.state.kind = settings.kind;
        alarm.state.threshold = settings.threshold;
        alarm.configured_threshold = settings.threshold;
        if (settings.kind == Kind::region) {
            alarm.state.region = settings.region;
        }
        // Moved last, because the lines above still read from `settings`.
        alarm.settings = std::move(settings);
        alarms_.push_back(std::move(alarm));
    }
}

AlarmEngine::~AlarmEngine() {
    stop();
}

void AlarmEngine::on_change(Listener listener) {
    // Taken without the lock, while changed() walks the list on the worker: register listeners
    // before start().
    listeners_.push_back(std::move(listener));
}

double AlarmEngine::value_of(Alarm &alarm, const core::ThermalFrame &frame, double t) {
    const AlarmSettings &s = alarm.settings;
    if (s.kind == Kind::region) {
        return region_max(frame, s.region);
    }
    const double hottest = *std::max_element(frame.to.begin(), frame.to.end());
    if (s.kind == Kind::max) {
        return hottest;
    }
    // Rise: the mean maximum of the newest bucket against the oldest one a
    // window earlier, in K per minute; nothing until the window has filled.
    const double window = std::chrono::duration<double>(s.window).count();
    const double width = window / kBucketsPerWindow;
    auto &h = alarm.history;
    // A bucket is dated by its first frame and takes in frames for one width. A 60 s window has
    // buckets of 1 s, so one opened at t = 12.0 is followed by a new one from t = 13.0 on.
    if (h.empty() || t >= h.back().t + width) {
        h.push_back({t, 0.0, 0});
    }
    h.back().sum += hottest;
    h.back().count += 1;
    // The front goes only when its successor is old enough to replace it. With a 60 s window at t
    // = 100 and buckets from 39, 40 and 41, the one from 39 is dropped and the one from 40 stays
    // as the reference.
    while (h.size() > 1 && h[1].t <= t - window) {
        h.pop_front();
    }
    const double span = h.back().t - h.front().t;
    // One width short of the window is enough, as buckets start at intervals: 59 s for a window of
    // 60 s. Until then the 0.0 stays below 0.01, the lowest rise threshold set_threshold()
    // accepts.
    if (span < window - width) {
        return 0.0;
    }
    const double rise = h.back().sum / h.back().count - h.front().sum / h.front().count;
    // Divided by the real span, not the nominal window: 2 K gained over 10 s gives 2 / 10 * 60 =
    // 12 K/min.
    return rise / span * 60.0;
}

void AlarmEngine::step(Alarm &alarm, double value, double t, std::int64_t unix_ms) {
    const AlarmSettings &s = alarm.settings;
    AlarmState &state = alarm.state;
    bool change = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state.value = value;
        if (!state.active) {
            if (value >= s.threshold) {
                if (!alarm.above_since) {
                    alarm.above_since = t;
                }
                // The value must stay at or above the threshold for the whole hold. With a hold of
                // 5 s and a first crossing at t = 10, the alarm is raised by the first frame from
                // t = 15 on; one lower value in between starts the count again. A hold of zero
                // raises it on the first frame.
                if (t - *alarm.above_since >= std::chrono::duration<double>(s.hold).count()) {
                    state.active = true;
                    state.since_unix_ms = unix_ms;
                    change = true;
                }
            } else {
                alarm.above_since.reset();
            }
        } else if (value < s.threshold - s.hysteresis) {
            // Clearing takes a value below the threshold less the hysteresis: with 60 and 2, an
            // active alarm stays on at 58.0 and ends at 57.9, so noise around 60 does not toggle
            // it.
            state.active = false;
            state.since_unix_ms.reset();
            alarm.above_since.reset();
            change = true;
        }
    }
    // Called after the lock is released: changed() takes the same non-recursive mutex, and a
    // listener may want snapshot().
    if (change) {
        changed(alarm);
    }
}

void AlarmEngine::changed(const Alarm &alarm) {
    AlarmState state;
    {
        std::lock_guard<std::mutex> lock(mutex_);  // set_threshold() may write it meanwhile
        state = alarm.state;
    }
    for (const Listener &listener : listeners_) {
        listener(state);
    }
    if (!alarm.settings.command.empty()) {
        runner_.run(alarm.settings.command, environment_of(state));
    }
}

void AlarmEngine::evaluate(const core::ThermalFrame &frame) {
    // Holds and rises are timed by the record's own timestamp, so a delay before evaluation does
    // not distort them; unix_ms only dates the alarm for its readers.
    const double t = static_cast<double>(frame.record.timestamp_ns) / 1e9;
    const std::int64_t unix_ms = frame.unix_ns / 1'000'000;
    for (Alarm &alarm : alarms_) {
        step(alarm, value_of(alarm, frame, t), t, unix_ms);
    }
}

bool AlarmEngine::set_threshold(const std::string &name, std::optional<double> threshold,
                                std::string &error) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Alarm &alarm : alarms_) {
        if (alarm.settings.name != name) {
            continue;
        }
        const bool rise = alarm.settings.kind == Kind::rise;
        const double low = rise ? 0.01 : -40.0;
        const double high = rise ? 1000.0 : 300.0;
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (threshold && !(*threshold >= low && *threshold <= high)) {
            error = rise ? "must be a number from 0.01 to 1000 (K/min)"
                         : "must be a number from -40 to 300 (°C)";
            return false;
        }
        // No threshold given means back to the configured one. Whether the alarm is active is not
        // decided here but by the next frame.
        alarm.settings.threshold = threshold.value_or(alarm.configured_threshold);
        alarm.state.threshold = alarm.settings.threshold;
        return true;
    }
    error = "no alarm of that name";
    return false;
}

std::vector<AlarmState> AlarmEngine::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<AlarmState> states;
    for (const Alarm &alarm : alarms_) {
        states.push_back(alarm.state);
    }
    return states;
}

void AlarmEngine::start(const core::FrameHub &hub) {
    if (alarms_.empty() || thread_.joinable()) {
        return;
    }
    // Reset before the thread exists, or a start after stop() would leave its loop at once.
    stopping_ = false;
    // The thread keeps a reference to the hub, which therefore has to outlive it until stop() has
    // returned.
    thread_ = std::thread([this, &hub] {
        std::uint64_t last = 0;
        while (!stopping_) {
            // The time limit lets the loop notice stopping_ and reap commands even when no frames
            // arrive.
            const auto frame = hub.wait_next(last, std::chrono::milliseconds(250));
            runner_.reap();
            if (frame) {
                last = frame->seq;
                evaluate(*frame);
            } else if (hub.closed()) {
                break;
            }
        }
    });
}

void AlarmEngine::stop() {
    // The worker sees the flag after its current wait or evaluation, and join() waits for that. A
    // second call finds nothing to join. Listeners run on the worker and must not call this, since
    // a thread cannot join itself.
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace calvendra::service::alarms
