// Dark and white reference calibration.
#pragma once

#include <cstddef>
#include <vector>

#include "cube_kernels.h"

class LineSource;

// Per band and column means of the dark reference, and the span white - dark
// they define, both band-interleaved like one line of the capture.
struct Calibration {
    std::vector<float> dark;
    std::vector<float> range;
};

// Per band and column means of a reference: single-precision sums taken in line
// order, then divided by the line count.
std::vector<float> referenceMeans(const LineSource& reference);

// Adds each of `lineCount` lines to the per band and column sums, line after line.
void addLines(std::vector<float>& sums, const float* lines, size_t lineCount);

// The calibration that the means of a dark and a white reference define.
Calibration calibrationFromMeans(std::vector<float> darkMeans,
                                 const std::vector<float>& whiteMeans);

// The calibration of two references, their means taken side by side; a failure of the
// dark one is thrown first, as if they were taken one after the other.
Calibration calibrationOf(const LineSource& dark, const LineSource& white);

// (sample - dark mean) / (white mean - dark mean) over `lineCount` lines, in place.
void calibrateLines(float* lines, size_t lineCount, const Calibration& calibration);

// The same over `count` values of one line, the first at position `lineOffset`,
// computed in the values' type (float or double).
template <class V>
void calibrateRun(V* values, size_t lineOffset, size_t count, const Calibration& calibration) {
    calibrateValues(values, calibration.dark.data() + lineOffset,
                    calibration.range.data() + lineOffset, count);
}
