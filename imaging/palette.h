// False-colour palettes as palettes.json defines them (the web page reads the
// same file): the viewer's own false colour function, and palettes of colour
// stops blended linearly by their position on the range.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace calvendra::imaging {

struct Rgb {
    std::uint8_t red, green, blue;
    bool operator==(const Rgb &other) const {
        return red == other.red && green == other.green && blue == other.blue;
    }
};

// The temperatures drawn as a palette's first (bottom) and last (top) stops.
struct Range {
    float low;
    float span;  // top minus low, in float
    bool operator==(const Range &other) const { return low == other.low && span == other.span; }
};

// The viewer's fixed range: 5 to 50 °C.
constexpr Range kFixedRange{5.0f, 45.0f};

// Minimum to maximum of the frame's finite temperatures; the fixed range when
// it has none.
Range automatic_range(const float *temperatures, int count);

// `low` to `high` (high >= low, both finite), as given by hand.
Range manual_range(float low, float high);

struct PaletteDefinition;

class Palette {
  public:
    std::string_view name() const { return name_; }
    std::string_view label() const { return label_; }

    // The colour of a temperature in °C. Not-a-number is the bottom colour; on
    // a flat range (span 0) the low end is the bottom colour, anything above
    // it the top one. The viewer's palette gives the viewer's colours bit for bit.
    Rgb colour(double temperature, Range range) const;

  private:
    friend const std::vector<Palette> &palettes();
    friend const Palette &viewer_palette();
    explicit Palette(const PaletteDefinition &definition);

    std::string_view name_;
    std::string_view label_;
    const PaletteDefinition *definition_;
};

// Every palette, in the definitions' order.
const std::vector<Palette> &palettes();
// The definitions' default (the viewer's false colour).
const Palette &default_palette();
// The palette drawn by the viewer's own function.
const Palette &viewer_palette();
// The palette of that name, or null.
const Palette *find_palette(std::string_view name);

}  // namespace calvendra::imaging
