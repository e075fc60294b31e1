// The CSV of a frame: the sensor's orientation and exact values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/frame_csv.h"
#include "imaging/picture.h"

namespace imaging = calvendra::imaging;

namespace {

// Parses the text back and compares it cell by cell, with row 0 and column 0 first, so a turned or
// mirrored export fails.
TEST(CsvExport, SensorOrientationWithExactValues) {
    std::vector<float> frame(imaging::kPixelCount);
    for (int i = 0; i < imaging::kPixelCount; i++) {
        // Values with long decimal expansions catch any rounding on the way out.
        frame[i] = static_cast<float>(i / 32) + static_cast<float>(i % 32) / 37.0f - 10.1f;
    }
    // Index 33 is row 1, column 1. It is checked as text because NaN compares unequal even to
    // itself.
    frame[33] = std::numeric_limits<float>::quiet_NaN();
    std::istringstream csv(imaging::frame_csv(frame.data()));
    std::string line;
    int row = 0;
    while (std::getline(csv, line)) {
        std::istringstream cells(line);
        std::string cell;
        int column = 0;
        while (std::getline(cells, cell, ',')) {
            const int n = row * 32 + column;
            // Stops before an overlong row could be compared with values of the next one.
            ASSERT_LT(column, 32) << "row " << row;
            if (n == 33) {
                EXPECT_EQ(cell, "nan");
            } else {
                // Exact equality needs enough digits in the text, up to nine significant ones for
                // a float.
                EXPECT_EQ(std::strtof(cell.c_str(), nullptr), frame[n])
                    << "row " << row << " column " << column << ": " << cell;
            }
            column++;
        }
        EXPECT_EQ(column, 32) << "row " << row;
        row++;
    }
    EXPECT_EQ(row, 24);
}

}  // namespace
