// The palette definitions compiled in from imaging/palettes.json.
#pragma once

#include <cstdint>

namespace calvendra::imaging {

struct PaletteStop {
    double at;            // position 0..1 on the range
    std::uint8_t rgb[3];  // colour there
};

struct PaletteDefinition {
    const char *name;          // as in a query: "viewer", "iron", ...
    const char *label;         // for people
    bool viewer_function;      // drawn by the viewer's false colour function, no stops
    const PaletteStop *stops;  // positions never decrease, first 0, last 1
    int stop_count;
};

extern const PaletteDefinition kPaletteDefinitions[];
extern const int kPaletteCount;
extern const int kDefaultPalette;  // index of the file's "default"

}  // namespace calvendra::imaging
