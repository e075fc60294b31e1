/*
 * Turns a temperature and a range into a colour, and looks palettes up. Palette::colour either
 * calls the viewer's function or maps the temperature to 0..1 with position() and mixes two
 * neighbouring stops with blend_stops(). The lookups hand out references or pointers into the one
 * list that palettes() builds on first use, so a palette can be identified by its address.
 */
#include "palette.h"

#include <cmath>
#include <cstdlib>

#include "palette_table.h"
#include "viewer_colour.h"

namespace calvendra::imaging {
static_assert(kFixedRange.low == vmin && kFixedRange.span == vrange,
              "the fixed range is the viewer's");

namespace {

Rgb unpack(std::uint32_t word) {
    // Red is the lowest byte and blue the third, so 0xff0000 unpacks to pure blue.
    return Rgb{static_cast<std::uint8_t>(word & 0xff), static_cast<std::uint8_t>(word >> 8 & 0xff),
               static_cast<std::uint8_t>(word >> 16 & 0xff)};
}

// Where a temperature falls on the range, clamped to 0..1, in double.
double position(double temperature, Range range) {
    const double offset = temperature - static_cast<double>(range.low);
    double t = 0;
    // A frame of equal temperatures under an automatic range has span 0, which must not become a
    // divisor.
    if (range.span == 0) {
        t = offset > 0 ? 1.0 : 0.0;
    } else {
        t = offset / static_cast<double>(range.span);
    }
    if (std::isnan(t) || t <= 0) {
        return 0;
    }
    return t >= 1 ? 1 : t;
}

// The stop below t (the later one where stops share a position) and a linear
// blend to the next, each channel rounded half up.
Rgb blend_stops(const PaletteStop *stops, int count, double t) {
    int i = 0;
    // The bound keeps stops[i + 1] inside the array when t is 1. With stops at 0, 0.5, 0.5 and 1,
    // t = 0.5 moves i to 2, so the blend runs from the second 0.5 towards 1.
    while (i < count - 2 && stops[i + 1].at <= t) {
        i++;
    }
    const PaletteStop &from = stops[i];
    const PaletteStop &to = stops[i + 1];
    const double fraction = (t - from.at) / (to.at - from.at);
    std::uint8_t channel[3];
    for (int k = 0; k < 3; k++) {
        const double c = from.rgb[k] + (to.rgb[k] - static_cast<double>(from.rgb[k])) * fraction;
        channel[k] = static_cast<std::uint8_t>(std::floor(c + 0.5));
    }
    return Rgb{channel[0], channel[1], channel[2]};
}

}  // namespace

Range automatic_range(const float *temperatures, int count) {
    bool any = false;
    float low = 0;
    float high = 0;
    for (int i = 0; i < count; i++) {
        const float t = temperatures[i];
        if (!std::isfinite(t)) {
            continue;
        }
        // The first finite value seeds both ends, so the initial zeros never enter the range.
        low = any ? std::fmin(low, t) : t;
        high = any ? std::fmax(high, t) : t;
        any = true;
    }
    return any ? Range{low, high - low} : kFixedRange;
}

Range manual_range(float low, float high) {
    return Range{low, high - low};
}

Palette::Palette(const PaletteDefinition &definition)
    : name_(definition.name), label_(definition.label), definition_(&definition) {}

Rgb Palette::colour(double temperature, Range range) const {
    if (definition_->viewer_function) {
        return unpack(false_colour_word(temperature, range.low, range.span));
    }
    return blend_stops(definition_->stops, definition_->stop_count, position(temperature, range));
}

const std::vector<Palette> &palettes() {
    static const std::vector<Palette> all = [] {
        std::vector<Palette> list;
        for (int i = 0; i < kPaletteCount; i++) {
            // Constructed here and then moved in, because emplace_back could not reach the private
            // constructor.
            list.push_back(Palette(kPaletteDefinitions[i]));
        }
        return list;
    }();
    return all;
}

const Palette &default_palette() {
    return palettes()[static_cast<std::size_t>(kDefaultPalette)];
}

const Palette &viewer_palette() {
    for (const Palette &palette : palettes()) {
        if (palette.definition_->viewer_function) {
            return palette;
        }
    }
    // The definitions are checked at build time and by the tests to have one.
    std::abort();
}

const Palette *find_palette(std::string_view name) {
    for (const Palette &palette : palettes()) {
        if (palette.name() == name) {
            return &palette;
        }
    }
    return nullptr;
}

}  // namespace calvendra::imaging
