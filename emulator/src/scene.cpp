/*
 * Computes the temperature in degrees that a sensor pixel sees at a given time, for four synthetic
 * scenes, and builds one of them from a text such as "heat:20:60:5". temperature() answers for one
 * pixel and states the model; temperatures() answers for a list of pixel indices and has to give
 * the same numbers, so a change to one must be repeated in the other. Indices run row by row, with
 * row p / kColumns and column p % kColumns. No scene changes after construction, so times may be
 * asked for in any order.
 */
#include "calvendra_sim/scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "calvendra_sim/calibration.h"

namespace calvendra::sim {
namespace {

class UniformScene : public Scene {
  public:
    explicit UniformScene(double celsius) : celsius_(celsius) {}
    double temperature(int, int, double) const override { return celsius_; }
    // Neither the pixel list nor the time matters here, so count copies of the one value are the
    // whole answer.
    void temperatures(const std::uint16_t *, int count, double, double *out) const override {
        std::fill(out, out + count, celsius_);
    }

  private:
    double celsius_;
};

class GradientScene : public Scene {
  public:
    GradientScene(double hot, double cold) : hot_(hot), cold_(cold) {
        // Filling the table through temperature() makes both calls return the same values. It
        // works inside the constructor because hot_ and cold_ are already set, and the time
        // argument is ignored.
        for (int p = 0; p < kPixels; ++p)
            celsius_[p] = temperature(p / kColumns, p % kColumns, 0.0);
    }
    double temperature(int row, int column, double) const override {
        // The weight is 0 at row 0, column 0 and 1 at the opposite corner. From 45 to 10 degrees,
        // the last column of row 0 gets (0 + 1) / 2 = 0.5 and so 27.5 degrees. Dividing by a
        // double keeps the fractions from truncating to 0.
        const double w = (row / double(kRows - 1) + column / double(kColumns - 1)) / 2.0;
        return hot_ + (cold_ - hot_) * w;
    }
    void temperatures(const std::uint16_t *pixels, int count, double, double *out) const override {
        for (int i = 0; i < count; ++i)
            out[i] = celsius_[pixels[i]];
    }

  private:
    double hot_, cold_;
    std::array<double, kPixels> celsius_;
};

// How far (row, column) lies inside an ellipse: 0 at the centre, 1 on the rim.
double ellipse_radius(double row, double column, double centre_row, double centre_column,
                      double half_height, double half_width) {
    // Both half axes must be non-zero. Two rows off the centre with a half height of 4 gives 0.5.
    const double dr = (row - centre_row) / half_height, dc = (column - centre_column) / half_width;
    return std::sqrt(dr * dr + dc * dc);
}

// Laid out for the viewer, which turns the sensor a quarter turn: up in the
// room is sensor column 0, left is sensor row 23.
class LivelyScene : public Scene {
  public:
    double temperature(int row, int column, double t) const override {
        // Room: 23 degrees under the ceiling, 21 at the floor.
        double celsius = room_celsius(row, column);
        // A person walking to and fro across the view every 12 s.
        const double x = walked_to(t);
        const double body =
            ellipse_radius(row, column, x, kBody.column, kBody.half_height, kBody.half_width);
        // 33 degrees in the middle, falling to 30 at the rim, which is still warmer than any part
        // of the room.
        if (body < 1.0)
            celsius = std::max(celsius, 33.0 - 3.0 * body * body);
        const double head =
            ellipse_radius(row, column, x, kHead.column, kHead.half_height, kHead.half_width);
        if (head < 1.0)
            celsius = std::max(celsius, 35.0 - 2.0 * head * head);
        // A hot mug on a table at the left that cools slowly and is topped up
        // every five minutes.
        const double mug = ellipse_radius(row, column, 19.0, 26.0, 2.2, 2.2);
        // Set last and without a maximum, so the mug stays in front of the walker, whose body
        // covers its columns.
        if (mug < 1.0)
            celsius = mug_celsius(t);
        return celsius;
    }

    LivelyScene() {
        for (int p = 0; p < kPixels; ++p) {
            const int row = p / kColumns, column = p % kColumns;
            room_[p] = room_celsius(row, column);
            // The mug's position and size are repeated from temperature() and must be changed in
            // both places.
            in_mug_[p] = ellipse_radius(row, column, 19.0, 26.0, 2.2, 2.2) < 1.0;
        }
        for (int column = 0; column < kColumns; ++column) {
            body_dc2_[column] = squared_offset(column, kBody.column, kBody.half_width);
            head_dc2_[column] = squared_offset(column, kHead.column, kHead.half_width);
        }
    }

    // The same terms as temperature(), with what depends on the pixel alone
    // taken from tables and what depends on the time alone worked out once.
    // sqrt(d2) < 1 exactly when d2 < 1 (sqrt is correctly rounded and
    // monotonic), so a radius is only taken inside an ellipse.
    void temperatures(const std::uint16_t *pixels, int count, double t,
                      double *out) const override {
        const double x = walked_to(t);
        const double mug = mug_celsius(t);
        std::array<double, kRows> body_dr2, head_dr2;
        std::array<bool, kRows> crossed;  // by the walker: d2 >= dr2 >= 1 elsewhere
        for (int row = 0; row < kRows; ++row) {
            body_dr2[row] = squared_offset(row, x, kBody.half_height);
            head_dr2[row] = squared_offset(row, x, kHead.half_height);
            // At t = 0 the walker is at row 11.5 and only rows 8 to 15 are crossed: row 8 gives
            // (3.5 / 4)^2 = 0.77, row 7 gives (4.5 / 4)^2 = 1.27. Pixels in other rows skip both
            // ellipse tests.
            crossed[row] = body_dr2[row] < 1.0 || head_dr2[row] < 1.0;
        }
        for (int i = 0; i < count; ++i) {
            const int p = pixels[i], row = p / kColumns, column = p % kColumns;
            double celsius = room_[p];
            if (!crossed[row]) {
                out[i] = in_mug_[p] ? mug : celsius;
                continue;
            }
            const double body2 = body_dr2[row] + body_dc2_[column];
            if (body2 < 1.0) {
                // Taking the root and squaring it again repeats the rounding in temperature().
                // Using body2 directly could differ in the last bit.
                const double body = std::sqrt(body2);
                celsius = std::max(celsius, 33.0 - 3.0 * body * body);
            }
            const double head2 = head_dr2[row] + head_dc2_[column];
            if (head2 < 1.0) {
                const double head = std::sqrt(head2);
                celsius = std::max(celsius, 35.0 - 2.0 * head * head);
            }
            out[i] = in_mug_[p] ? mug : celsius;
        }
    }

  private:
    struct Figure {
        double column, half_height, half_width;  // centred on the walker's row
    };
    static constexpr Figure kBody{20.0, 4.0, 8.5}, kHead{7.0, 2.5, 2.8};

    // ellipse_radius's terms, one coordinate at a time.
    static double squared_offset(double at, double centre, double half) {
        const double d = (at - centre) / half;
        return d * d;
    }
    static double room_celsius(int row, int column) {
        // The row adds up to half a degree, so the room spans 21 to 23.5 degrees.
        return 23.0 - 2.0 * column / (kColumns - 1) + 0.5 * row / (kRows - 1);
    }
    // Swings between rows 3.5 and 19.5: row 11.5 at t = 0, 19.5 at t = 3 and 3.5 at t = 9.
    static double walked_to(double t) { return 11.5 + 8.0 * std::sin(2.0 * M_PI * t / 12.0); }
    static double mug_celsius(double t) {
        // 65 degrees when fresh and about 55.2 just before 300 s, as 40 + 25 * exp(-0.5); then
        // fmod wraps to 0 and it jumps back to 65.
        return 40.0 + 25.0 * std::exp(-std::fmod(t, 300.0) / 600.0);
    }

    std::array<double, kPixels> room_;
    std::array<bool, kPixels> in_mug_;
    std::array<double, kColumns> body_dc2_, head_dc2_;
};

class HeatingScene : public Scene {
  public:
    HeatingScene(double base, double hot, double start, double ramp, double end)
        : base_(base), hot_(hot), start_(start), ramp_(ramp), end_(end) {}
    double temperature(int row, int column, double t) const override {
        if (!in_spot(row, column)) {
            return base_;
        }
        return spot_celsius(t);
    }
    void temperatures(const std::uint16_t *pixels, int count, double t,
                      double *out) const override {
        // The spot has one temperature at any moment, so it is worked out once for the whole list.
        const double spot = spot_celsius(t);
        for (int i = 0; i < count; ++i) {
            const int row = pixels[i] / kColumns, column = pixels[i] % kColumns;
            out[i] = in_spot(row, column) ? spot : base_;
        }
    }

  private:
    static bool in_spot(int row, int column) {
        // Half-open on both axes, so the spot is exactly kHeatSpotSize pixels high and wide.
        return row >= kHeatSpotRow && row < kHeatSpotRow + kHeatSpotSize &&
               column >= kHeatSpotColumn && column < kHeatSpotColumn + kHeatSpotSize;
    }
    double spot_celsius(double t) const {
        // The first term rises after start_, the second falls after end_, and the smaller one
        // rules. With base 20, hot 60, start 10, ramp 4 and end 30, t = 12 and t = 32 both give
        // 0.5 and so 40 degrees. An infinite end_ keeps the second term at 1, so the spot never
        // cools.
        const double heated = std::min(warmth(t - start_), 1.0 - warmth(t - end_));
        return base_ + (hot_ - base_) * heated;
    }

    // 0 before a change, 1 once it is complete, linear in between.
    double warmth(double since) const {
        if (since < 0) {
            return 0.0;
        }
        // A ramp of 0 is a step that is complete at the moment of change itself; testing for it
        // also avoids dividing by zero.
        return ramp_ > 0 ? std::min(1.0, since / ramp_) : 1.0;
    }

    double base_, hot_, start_, ramp_, end_;
};

// Succeeds only if the whole text is one finite number: "12x", "nan", "inf" and an overflowing
// "1e999" are refused. out may be overwritten even when the result is false.
bool parse_number(const std::string &text, double &out) {
    if (text.empty())
        return false;
    char *end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && std::isfinite(out);
}

}  // namespace

// Fallback for scenes without a faster batch version; it asks temperature() once per listed pixel.
void Scene::temperatures(const std::uint16_t *pixels, int count, double t, double *out) const {
    for (int i = 0; i < count; ++i)
        out[i] = temperature(pixels[i] / kColumns, pixels[i] % kColumns, t);
}

std::unique_ptr<Scene> make_uniform_scene(double celsius) {
    return std::make_unique<UniformScene>(celsius);
}
std::unique_ptr<Scene> make_gradient_scene(double hot, double cold) {
    return std::make_unique<GradientScene>(hot, cold);
}
std::unique_ptr<Scene> make_lively_scene() {
    return std::make_unique<LivelyScene>();
}
std::unique_ptr<Scene> make_heating_scene(double base, double hot, double start, double ramp,
                                          double end) {
    return std::make_unique<HeatingScene>(base, hot, start, ramp, end);
}

// Returns null for an unknown kind or malformed numbers. The limits on the times of a heat scene
// are checked here, as make_heating_scene() passes on what it is given.
std::unique_ptr<Scene> parse_scene(const std::string &text) {
    const auto colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    // A missing colon and a trailing one both leave rest empty, so "gradient" and "gradient:" mean
    // the same.
    const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    double a = 0, b = 0;
    if (kind == "lively" && rest.empty()) {
        return make_lively_scene();
    }
    if (kind == "uniform" && parse_number(rest, a)) {
        return make_uniform_scene(a);
    }
    if (kind == "gradient") {
        if (rest.empty())
            return make_gradient_scene(45.0, 10.0);
        const auto second = rest.find(':');
        // Everything after the second colon must be one number, so "gradient:45:10:5" fails on
        // "10:5".
        if (second != std::string::npos && parse_number(rest.substr(0, second), a) &&
            parse_number(rest.substr(second + 1), b)) {
            return make_gradient_scene(a, b);
        }
    }
    if (kind == "heat") {
        // BASE:HOT:START[:RAMP[:END]]
        std::vector<double> values;
        std::size_t from = 0;
        // A trailing colon leaves from equal to the size, which yields an empty part that
        // parse_number() refuses.
        while (from <= rest.size()) {
            const auto to = rest.find(':', from);
            const std::string part =
                rest.substr(from, to == std::string::npos ? std::string::npos : to - from);
            double v = 0;
            if (!parse_number(part, v))
                return nullptr;
            values.push_back(v);
            if (to == std::string::npos)
                break;
            from = to + 1;
        }
        // Padding makes values[2] readable for short input. The NaN then fails the >= 0 test
        // below, so "heat:20:60" is refused for want of a start.
        values.resize(std::max<std::size_t>(values.size(), 3), NAN);
        const double ramp = values.size() > 3 ? values[3] : 0.0;
        const double end = values.size() > 4 ? values[4] : INFINITY;
        // The spot must be fully heated before it may start to cool; otherwise the two ramps would
        // overlap.
        if (values.size() <= 5 && values[2] >= 0 && ramp >= 0 && end >= values[2] + ramp) {
            return make_heating_scene(values[0], values[1], values[2], ramp, end);
        }
    }
    return nullptr;
}

}  // namespace calvendra::sim
