#include "cube_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The value of a row (n >= 1) that `Before` puts first, as `v < m ? v : m` keeps
// it; eight lanes let the compiler use vector minimum instructions, which compare
// the same way.
template <class Before>
float rowExtremum(const float* row, size_t n) {
    float lanes[8];
    std::fill(lanes, lanes + 8, row[0]);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (size_t k = 0; k < 8; ++k)
            lanes[k] = Before{}(row[i + k], lanes[k]) ? row[i + k] : lanes[k];
    }
    for (; i < n; ++i) lanes[0] = Before{}(row[i], lanes[0]) ? row[i] : lanes[0];
    float best = lanes[0];
    for (size_t k = 1; k < 8; ++k) best = Before{}(lanes[k], best) ? lanes[k] : best;
    return best;
}

}  // namespace

void scatterBandRange(InterleavedLines lines, size_t firstBand, size_t endBand, CubeView dest,
                      size_t destFirst) {
    for (size_t b = firstBand; b < endBand; ++b) {
        for (size_t y = 0; y < lines.lineCount; ++y) {
            std::memcpy(dest.row(b - firstBand, destFirst + y), lines.row(y, b),
                        lines.width * sizeof(float));
        }
    }
}

void scatterBands(InterleavedLines lines, CubeView dest, size_t destFirst) {
    scatterBandRange(lines, 0, lines.bands, dest, destFirst);
}

void writeBandRatios(InterleavedLines lines, CubeView dest, size_t destFirst) {
    for (size_t b = 0; b + 1 < lines.bands; ++b) {
        for (size_t y = 0; y < lines.lineCount; ++y) {
            const float* lower = lines.row(y, b);
            const float* upper = lines.row(y, b + 1);
            float* out = dest.row(b, destFirst + y);
            for (size_t x = 0; x < lines.width; ++x) out[x] = upper[x] / lower[x] - 1.0f;
        }
    }
}

void applyGain(float* values, size_t count, float gain) {
    for (size_t i = 0; i < count; ++i) values[i] = gain * values[i];
}

void normalizeValues(float* values, size_t count, CubeExtrema extrema) {
    for (size_t i = 0; i < count; ++i) values[i] = (values[i] - extrema.min) / extrema.max;
}

void normalizedRatiosInPlace(CubeView cube, size_t bandCount, size_t lineCount, size_t width,
                             const float* nextBand, CubeExtrema extrema) {
    const float min = extrema.min;
    const float max = extrema.max;
    for (size_t b = 0; b < bandCount; ++b) {
        for (size_t y = 0; y < lineCount; ++y) {
            float* lower = cube.row(b, y);
            const float* upper = b + 1 < bandCount ? cube.row(b + 1, y) : nextBand + y * width;
            for (size_t x = 0; x < width; ++x) {
                lower[x] = ((upper[x] - min) / max) / ((lower[x] - min) / max) - 1.0f;
            }
        }
    }
}

template <class Before>
void ExtremaScan::Extremum<Before>::offerRow(const float* row, size_t n, size_t rowPosition) {
    // Most rows hold nothing that beats or ties the current value.
    if (Before{}(value, rowExtremum<Before>(row, n))) return;
    for (size_t x = 0; x < n; ++x) {
        if (Before{}(row[x], value) || (row[x] == value && rowPosition + x < position)) {
            value = row[x];
            position = rowPosition + x;
        }
    }
}

ExtremaScan::ExtremaScan(float first, size_t height)
    : height_(height), min_{first, 0}, max_{first, 0} {}

void ExtremaScan::offer(InterleavedLines lines, size_t firstLine) {
    // A leading NaN is never replaced.
    if (std::isnan(min_.value)) return;
    for (size_t y = 0; y < lines.lineCount; ++y) {
        for (size_t b = 0; b < lines.bands; ++b) {
            const size_t position = (b * height_ + firstLine + y) * lines.width;
            min_.offerRow(lines.row(y, b), lines.width, position);
            max_.offerRow(lines.row(y, b), lines.width, position);
        }
    }
}
