// One frame's temperatures as CSV: the numbers calvendra-tool exports and the
// service serves as /frame.csv.
#pragma once

#include <string>

namespace calvendra::imaging {

// 24 lines of 32 comma-separated values in °C, in the sensor's orientation
// (line 1 is sensor row 0, value 1 of a line is column 0). Each value is the
// shortest text that reads back as the same float; "nan", "inf" and "-inf"
// stand for the non-finite ones.
std::string frame_csv(const float *temperatures);

}  // namespace calvendra::imaging
