// The sensor's grid and frame layout, the one definition every part above the
// library uses: 24 rows of 32 pixels, the calibration EEPROM's 832 words, and
// a frame's 834 words (832 of RAM, then the control register's copy and the
// sub-page number). Pixel number = row * 32 + column.
#ifndef CALVENDRA_GRID_GRID_H
#define CALVENDRA_GRID_GRID_H

namespace calvendra::grid {

constexpr int kRows = 24;
constexpr int kColumns = 32;
constexpr int kPixels = kRows * kColumns;
constexpr int kEepromWords = 832;
constexpr int kFrameWords = 834;

}  // namespace calvendra::grid

#endif
