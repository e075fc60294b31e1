/*
 * Samples the sensor for a limited time and turns what was seen into a list of verdicts. run_live
 * alternates a bounded wait for data with a frame read and gathers counts, timings and supply
 * readings in one LiveResult. live_checks takes that finished record and has one helper judge each
 * aspect of it, without touching the bus again. mark_consequences then rewrites verdicts that an
 * earlier check explains, so it must run on the complete list.
 */
#include "doctor/live_check.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "doctor/device_checks.h"

namespace calvendra::doctor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kInvalidMarker = 0x7FFF;
// The frame holds the pixels first, then the auxiliary words, and ends with control register 1 and
// the sub-page number; these indexes rely on that layout.
constexpr int kFirstAuxWord = MLX90640_PIXEL_COUNT;
constexpr int kControlWord = MLX90640_FRAME_WORDS - 2;
constexpr int kSubPageWord = MLX90640_FRAME_WORDS - 1;

const char *kWiringFix =
    "corrupted transfers: keep the leads short (a few cm at 1 MHz), use 2.2 kOhm pull-ups on SDA "
    "and SCL, and keep the wires away from motors and switching supplies";

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Takes its values as a copy, so sorting leaves the caller's order alone. An even count gives the
// upper of the two middle values: {1, 2, 3, 4} gives 3.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// `p` must lie in 0 to 1. The index is rounded down without interpolation: with 20 values and
// 0.95, 18.05 becomes 18, the second largest value.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::vector<double> widened(const std::vector<float> &values) {
    return {values.begin(), values.end()};
}

// Only the two extremes count, so a single outlier is enough to widen the spread, while the median
// beside it hardly moves.
double spread(const std::vector<float> &values) {
    if (values.empty()) {
        return 0;
    }
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return static_cast<double>(*high - *low);
}

// A count of bad reads: none passes, a few warn, more than one in twenty fails.
Check count_check(const char *id, int count, int total, const std::string &what,
                  const std::string &fix) {
    const std::string detail = std::to_string(count) + " of " + std::to_string(total) + " " + what;
    if (count == 0) {
        return {id, Verdict::pass, detail, ""};
    }
    // Integer form of count / total > 0.05: 5 of 100 gives 100 > 100 and warns, 6 of 100 fails. In
    // a short run one bad read can fail: 1 of 10 gives 20 > 10.
    return {id, count * 20 > total ? Verdict::fail : Verdict::warn, detail, fix};
}

// Looks only at the streak still open when the run ended; refusals followed by an answered read do
// not make the sensor lost.
bool lost(const LiveResult &r) {
    return r.failures_at_end >= kFailuresForLost;
}

Check rate_check(const LiveResult &r, double wanted, bool clock_slow) {
    // Invalid sub-pages arrived on time, so they count towards the rate; refused reads do not.
    const int received = r.sub_pages + r.invalid;
    // A check that gave up on a lost sensor counts the time it was to run.
    const double seconds = lost(r) ? std::max(r.seconds, r.requested_s) : r.seconds;
    // With 16 sub-pages in 2 s and then a lost sensor in a 5 s check, this gives 3.2 a second
    // rather than 8, so the loss shows as a low rate.
    const double per_second = seconds > 0 ? received / seconds : 0;
    std::string detail = fixed(per_second, 1) + " sub-pages a second received of the sensor's " +
                         fixed(wanted, 1) + " (" + std::to_string(received) + " in " +
                         fixed(seconds, 1) + " s";
    detail += r.repeated > 0 ? ", " + std::to_string(r.repeated) + " missed)" : ")";
    if (received == 0) {
        return {"rate", Verdict::fail, detail, "no sub-page arrived: see data-ready above"};
    }
    // A tenth below the nominal rate is tolerated: at 8 sub-pages a second the limit is 7.2.
    if (per_second >= 0.9 * wanted) {
        return {"rate", Verdict::pass, detail, ""};
    }
    // Both outcomes warn; the bus-clock finding only selects which advice fits.
    if (clock_slow) {
        return {"rate", Verdict::warn, detail,
                "reads take longer than the sensor's period: raise the bus clock (bus clock "
                "above), and keep other work off the board while the viewer runs"};
    }
    return {"rate", Verdict::warn, detail,
            "the bus clock allows the full rate, so the reads are held up: keep other work and "
            "other programs using the bus off the board while the viewer runs"};
}

std::string answer_after_text(int error) {
    if (error == 0) {
        return "; a read after the check answers again, so the contact comes and goes";
    }
    // A negative value means that no read was tried afterwards, so nothing is added to the detail.
    if (error < 0) {
        return "";
    }
    // I2C drivers on Linux report a missing acknowledge as either of these codes, so both get the
    // same wording.
    if (error == ENXIO || error == EREMOTEIO) {
        return "; a read after the check: no acknowledge at 0x33 (" + error_text(error) + ")";
    }
    return "; a read after the check: refused (" + error_text(error) + ")";
}

// A streak too short to count as lost passes here and is left to the failed-reads count.
Check answering_check(const LiveResult &r, const LiveContext &context) {
    if (!lost(r)) {
        return {"answering", Verdict::pass, "the sensor answered until the end of the check", ""};
    }
    // failing_since_s belongs to the streak that was open at the end, because count_failure
    // overwrites it whenever a new streak begins.
    return {"answering", Verdict::fail,
            "the sensor stopped answering after " + fixed(r.failing_since_s, 1) +
                " s: every transfer refused from then on (" + std::to_string(r.failures_at_end) +
                " in a row)" + answer_after_text(context.answer_error_after),
            Fix("check the sensor's power (3.3 V and ground at its pins), the connector and its "
                "leads, and its address: it must answer at 0x33, which i2cdetect shows as 33:",
                {"sudo i2cdetect -y 1"})};
}

// A run that ended on refused reads leaves `stalled` false and passes here, so a lost sensor is
// reported by the answering check alone.
Check data_ready_check(const LiveResult &r) {
    if (r.stalled) {
        return {"data-ready", Verdict::fail,
                "the sensor stopped raising data-ready: nothing for the last " +
                    fixed(r.longest_wait_s, 1) + " s of the check (after " +
                    std::to_string(r.sub_pages + r.invalid) + " sub-pages)",
                "the sensor stopped measuring: power it off and on, check the 3.3 V supply "
                "and that nothing else on the bus writes to it"};
    }
    return {"data-ready", Verdict::pass,
            "raised for every sub-page; longest wait " + fixed(r.longest_wait_s * 1e3, 1) + " ms",
            ""};
}

Check vdd_check(const LiveResult &r) {
    if (r.vdd.empty()) {
        return {"vdd", Verdict::skip, "no accepted auxiliary data", ""};
    }
    // The median resists one corrupted reading, and the spread catches what the median hides.
    const double v = median(widened(r.vdd));
    const double s = spread(r.vdd);
    const std::string detail = "supply " + fixed(v, 2) + " V (spread " + fixed(s, 3) + " V)";
    const char *fix =
        "the sensor wants 3.3 V: measure it at the sensor's pins; a low value with "
        "long leads is a voltage drop on them";
    // The wide limits come first: 2.4 V must fail before the narrower warning range below can
    // claim it.
    if (v < 2.5 || v > 4.0) {
        return {"vdd", Verdict::fail, detail + ", not a plausible supply", fix};
    }
    if (v < 3.0 || v > 3.6 || s > 0.1) {
        // When the level and the spread are both off, the instability advice wins: 2.9 V with a
        // spread of 0.15 V is reported as unstable, with 0.02 V as a level problem.
        return {"vdd", Verdict::warn, detail,
                s > 0.1 ? "the supply is unstable: power the sensor "
                          "from a clean 3.3 V rail"
                        : fix};
    }
    return {"vdd", Verdict::pass, detail, ""};
}

Check ta_check(const LiveResult &r) {
    if (r.ta.empty()) {
        return {"ta", Verdict::skip, "no accepted auxiliary data", ""};
    }
    const double t = median(widened(r.ta));
    const double s = spread(r.ta);
    const std::string detail =
        "die temperature " + fixed(t, 1) + " °C (spread " + fixed(s, 2) + " K)";
    if (t < -40 || t > 85) {
        return {"ta", Verdict::fail, detail + ", outside what the sensor can report",
                "the auxiliary readings or the calibration are wrong: see the calibration and "
                "the invalid-frame checks"};
    }
    // A spread above 2 K within one short run is taken as a fault in the readings, even when the
    // median is ordinary.
    if (t < -10 || t > 60 || s > 2) {
        return {"ta", Verdict::warn, detail,
                s > 2 ? "the die temperature jumps: corrupted readings or an unstable supply"
                      : "the sensor is unusually cold or hot: keep it away from heat sources"};
    }
    return {"ta", Verdict::pass, detail, ""};
}

// Judges jitter, not duration: reads that are slow but steady pass here and show up in the rate
// instead. The times include refused reads, since run_live stores them before it looks at the
// status.
Check read_time_check(const LiveResult &r, double period_ms) {
    if (r.read_ms.empty()) {
        return {"read-time", Verdict::skip, "no frame was read", ""};
    }
    const double med = median(r.read_ms);
    const double p95 = percentile(r.read_ms, 0.95);
    const double longest = *std::max_element(r.read_ms.begin(), r.read_ms.end());
    const std::string detail = "frame read " + fixed(med, 2) + " ms median, " + fixed(p95, 2) +
                               " ms at the 95th percentile, " + fixed(longest, 2) +
                               " ms longest (jitter " + fixed(p95 - med, 2) + " ms; period " +
                               fixed(period_ms, 2) + " ms)";
    // At a period of 125 ms the margin is 31.25 ms, so a median of 24 ms with a 95th percentile of
    // 60 ms warns. The longest read is printed but does not decide.
    if (p95 - med > 0.25 * period_ms) {
        return {"read-time", Verdict::warn, detail,
                "reads are held up now and then: another program using the bus or a busy CPU; "
                "stop other bus users and heavy background work"};
    }
    return {"read-time", Verdict::pass, detail, ""};
}

Check settings_check(const LiveResult &r, const paramsMLX90640 &params, int refresh_code) {
    if (!r.have_control) {
        return {"settings", Verdict::skip, "no frame was read", ""};
    }
    // Bits 7 to 9 hold the refresh code, 10 and 11 the resolution, 12 the pattern. 0x1901 gives
    // code 2, resolution 2 (18-bit) and chess.
    const int code = (r.control >> 7) & 7;
    const int resolution = (r.control >> 10) & 3;
    const bool chess = (r.control >> 12) & 1;
    const std::string detail = std::string(chess ? "chess" : "interleaved") +
                               " pattern, refresh-rate code " + std::to_string(code) +
                               ", resolution code " + std::to_string(resolution) + " (" +
                               std::to_string(16 + resolution) + "-bit; the calibration's " +
                               std::to_string(params.resolutionEE) + ")";
    // The resolution is reported but does not affect the verdict.
    if (code != refresh_code || !chess) {
        return {"settings", Verdict::warn,
                detail + "; the viewer sets code " + std::to_string(refresh_code) + " and chess",
                "the sensor did not keep its settings: writes to it fail or something else on "
                "the bus changes them; check the wiring and other bus users"};
    }
    return {"settings", Verdict::pass, detail, ""};
}

// `in_a_row` belongs to the caller, which must zero it after an answered read; that is what makes
// the next failure set a new start time. r.failed keeps growing over the whole run.
void count_failure(LiveResult &r, int &in_a_row, Clock::duration since_start) {
    if (in_a_row == 0) {
        r.failing_since_s = std::chrono::duration<double>(since_start).count();
    }
    r.failed++;
    in_a_row++;
}

}  // namespace

// Ends in one of three ways: the deadline passes, a wait times out, or kFailuresToGiveUp transfers
// in a row are refused. Failed waits and failed reads share that one streak.
LiveResult run_live(sensor::Session &session, double seconds) {
    LiveResult r;
    r.requested_s = seconds;
    const paramsMLX90640 &params = session.calibration();
    // The doctor's own frame record: the marker it puts in the first
    // auxiliary word, which a valid set never holds there, shows whether the
    // library accepted each new set.
    std::array<std::uint16_t, MLX90640_FRAME_WORDS> frame{};
    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    int failures_in_a_row = 0;
    // No 16-bit sub-page word equals -1, so the first frame cannot count as a repeat.
    int last_sub_page = -1;
    for (auto now = start; now < deadline && failures_in_a_row < kFailuresToGiveUp;
         now = Clock::now()) {
        // The wait is given only the time left, which keeps a silent sensor from holding the loop
        // past the deadline.
        const auto waited = session.wait_for_data(
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
        // Recorded before the outcome is examined, so the wait that times out is included and the
        // stall test below can use it.
        r.longest_wait_s = std::max(r.longest_wait_s, seconds_since(now));
        if (waited == sensor::DataWait::timed_out) {
            r.stalled_after_s = std::chrono::duration<double>(now - start).count();
            // Stalled when the wait outlasted a few periods of the code in force.
            const auto code = static_cast<std::uint8_t>(
                r.have_control ? (r.control >> 7) & 7 : session.settings().refresh_rate);
            // A wait that began just before the deadline also times out with a healthy sensor;
            // only one longer than four sub-page periods counts as a stall.
            r.stalled = r.longest_wait_s >
                        4.0 * std::chrono::duration<double>(sensor::sub_page_period(code)).count();
            break;
        }
        // Retried at once with no pause here, so a bus that refuses quickly can use up the allowed
        // streak long before the deadline.
        if (waited == sensor::DataWait::failed) {
            count_failure(r, failures_in_a_row, now - start);
            continue;
        }
        // Must be written again before each read: the buffer is reused, and an auxiliary set
        // accepted earlier would otherwise pass for a new one.
        frame[kFirstAuxWord] = kInvalidMarker;
        const auto read_start = Clock::now();
        const int status = MLX90640_GetFrameData(session.settings().address, frame.data());
        r.read_ms.push_back(seconds_since(read_start) * 1e3);
        if (status == MLX90640_I2C_ERROR) {
            count_failure(r, failures_in_a_row, read_start - start);
            continue;
        }
        // An answered read ends the streak even when its pixels turn out to be invalid.
        failures_in_a_row = 0;
        r.have_control = true;
        r.control = frame[kControlWord];
        // Supply and temperature are calculated from the auxiliary words, so they are taken only
        // from a set that replaced the marker; a rejected set adds no reading.
        if (frame[kFirstAuxWord] != kInvalidMarker) {
            r.vdd.push_back(MLX90640_GetVdd(frame.data(), &params));
            r.ta.push_back(MLX90640_GetTa(frame.data(), &params));
        } else {
            r.aux_rejected++;
        }
        if (status == MLX90640_INVALID_FRAME) {
            r.invalid++;
        } else {
            r.sub_pages++;
        }
        // Adds one when the number did not change. Sub-pages alternate between 0 and 1, so 0, 1,
        // 1, 0 means one was missed. Refused reads leave last_sub_page alone, so the comparison is
        // with the last frame received.
        r.repeated += frame[kSubPageWord] == last_sub_page;
        last_sub_page = frame[kSubPageWord];
    }
    r.seconds = seconds_since(start);
    // Zero unless the run ended inside a streak; lost() depends on this value.
    r.failures_at_end = failures_in_a_row;
    return r;
}

namespace {

// A check that failed explains the problems of the checks after it that it
// causes; `always` effects are wrong whatever they found (a rate measured
// until the sensor was lost, say).
struct Effect {
    const char *id;
    const char *word;  // what the effect is, before "because"
    bool always;
};
struct CauseRule {
    const char *id;
    bool warning_causes;  // a warning of this check explains its effects too
    std::vector<Effect> effects;
};

// The last return serves failed-reads, so a rule with a new cause needs its own branch here.
std::string cause_phrase(const Check &cause, const LiveResult &r) {
    if (cause.id == "answering") {
        return "the sensor stopped answering after " + fixed(r.failing_since_s, 1) + " s";
    }
    if (cause.id == "data-ready") {
        return "the sensor stopped raising data-ready after " + fixed(r.stalled_after_s, 1) + " s";
    }
    return std::to_string(r.failed) + " reads were refused (failed-reads)";
}

// The rules run in order and the first to claim an effect keeps it. When answering fails,
// failed-reads becomes a consequence and so no longer qualifies as a cause itself, which leaves a
// low rate blamed on the lost sensor rather than on the refused reads.
void mark_consequences(std::vector<Check> &checks, const LiveResult &r) {
    static const std::vector<CauseRule> rules = {
        {"answering",
         false,
         {{"failed-reads", "refused", true}, {"rate", "low", false}, {"read-time", "slow", false}}},
        {"data-ready", false, {{"rate", "low", false}, {"read-time", "slow", false}}},
        {"failed-reads", true, {{"rate", "low", false}}},
    };
    auto find = [&](const std::string &id) -> Check * {
        for (Check &c : checks) {
            if (c.id == id) {
                return &c;
            }
        }
        return nullptr;
    };
    for (const CauseRule &rule : rules) {
        const Check *cause = find(rule.id);
        const bool causes = cause && (cause->verdict == Verdict::fail ||
                                      (rule.warning_causes && cause->verdict == Verdict::warn));
        if (!causes) {
            continue;
        }
        for (const Effect &effect : rule.effects) {
            Check *c = find(effect.id);
            // A check that passed is left alone unless the effect is marked `always`; a skipped
            // one has no finding to explain.
            if (!c || c->verdict == Verdict::consequence || c->verdict == Verdict::skip ||
                (c->verdict == Verdict::pass && !effect.always)) {
                continue;
            }
            c->verdict = Verdict::consequence;
            c->detail += "; " + std::string(effect.word) + " because " + cause_phrase(*cause, r);
            // The cause already carries the fix, so the effect's own advice is dropped rather than
            // sending the reader after a symptom.
            c->fix = Fix();
            c->because = rule.id;
        }
    }
}

}  // namespace

std::vector<Check> live_checks(const LiveResult &r, const paramsMLX90640 &params, int refresh_code,
                               const LiveContext &context) {
    // Each code doubles the rate, starting from half a sub-page a second: code 4 gives 16 / 2 = 8
    // a second, hence a period of 125 ms.
    const double wanted = static_cast<double>(1 << refresh_code) / 2.0;
    // Invalid and refused reads are weighed against all attempts. Auxiliary sets are weighed only
    // against frames that arrived, because a refused read brings none.
    const int total = r.sub_pages + r.invalid + r.failed;
    std::vector<Check> checks = {
        answering_check(r, context),
        data_ready_check(r),
        count_check("invalid-frames", r.invalid, total, "sub-pages with invalid pixel readings",
                    kWiringFix),
        count_check("auxiliary-data", r.aux_rejected, r.sub_pages + r.invalid,
                    "auxiliary sets rejected (the previous set was kept)", kWiringFix),
        count_check("failed-reads", r.failed, total, "reads refused by the bus", kWiringFix),
        rate_check(r, wanted, context.clock_slow),
        read_time_check(r, 1e3 / wanted),
        vdd_check(r),
        ta_check(r),
        settings_check(r, params, refresh_code),
    };
    mark_consequences(checks, r);
    return checks;
}

}  // namespace calvendra::doctor
