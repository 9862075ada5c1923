#include "cube_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// The smallest and largest value of a row (n >= 1), as `v < m ? v : m` and
// `v > m ? v : m` keep them from row[0] on (so both are NaN when row[0] is).
// minps and maxps compare exactly that way, so eight lanes of each in vector
// registers give the same values.
CubeExtrema rowExtrema(const float* row, size_t n) {
    float low[8], high[8];
    std::fill(low, low + 8, row[0]);
    std::fill(high, high + 8, row[0]);
    size_t i = 0;
#ifdef __SSE2__
    __m128 low0 = _mm_set1_ps(row[0]), low1 = low0, high0 = low0, high1 = low0;
    for (; i + 8 <= n; i += 8) {
        const __m128 a = _mm_loadu_ps(row + i), b = _mm_loadu_ps(row + i + 4);
        low0 = _mm_min_ps(a, low0);
        low1 = _mm_min_ps(b, low1);
        high0 = _mm_max_ps(a, high0);
        high1 = _mm_max_ps(b, high1);
    }
    _mm_storeu_ps(low, low0);
    _mm_storeu_ps(low + 4, low1);
    _mm_storeu_ps(high, high0);
    _mm_storeu_ps(high + 4, high1);
#endif
    for (; i < n; ++i) {
        low[0] = row[i] < low[0] ? row[i] : low[0];
        high[0] = row[i] > high[0] ? row[i] : high[0];
    }
    CubeExtrema extrema{low[0], high[0]};
    for (size_t k = 1; k < 8; ++k) {
        extrema.min = low[k] < extrema.min ? low[k] : extrema.min;
        extrema.max = high[k] > extrema.max ? high[k] : extrema.max;
    }
    return extrema;
}

// out[x] = upper[x] / lower[x] - 1 for x < n. `out` lies in a result that is
// not read again soon: streaming stores skip reading each of its cache lines
// before overwriting it, which otherwise costs about as much as the writes.
void storeRatios(const float* upper, const float* lower, float* out, size_t n) {
    size_t x = 0;
#ifdef __SSE2__
    for (; x < n && reinterpret_cast<std::uintptr_t>(out + x) % 16 != 0; ++x) {
        out[x] = upper[x] / lower[x] - 1.0f;
    }
    const __m128 one = _mm_set1_ps(1.0f);
    for (; x + 4 <= n; x += 4) {
        const __m128 ratio = _mm_div_ps(_mm_loadu_ps(upper + x), _mm_loadu_ps(lower + x));
        _mm_stream_ps(out + x, _mm_sub_ps(ratio, one));
    }
#endif
    for (; x < n; ++x) out[x] = upper[x] / lower[x] - 1.0f;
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
            storeRatios(lines.row(y, b + 1), lines.row(y, b), dest.row(b, destFirst + y),
                        lines.width);
        }
    }
#ifdef __SSE2__
    _mm_sfence();  // the streaming stores reach memory before anything stored after them
#endif
}

void writeSelectedRows(CubeView rows, size_t pieceCount, const SelectedRows& selected, size_t count,
                       size_t step, CubeView dest) {
    const bool ratios = !selected.upper.empty();
    for (size_t k = 0; k < selected.lower.size(); ++k) {
        for (size_t p = 0; p < pieceCount; ++p) {
            const float* lower = rows.row(selected.lower[k], p);
            float* out = dest.row(k, p);
            if (!ratios) {
                for (size_t j = 0; j < count; ++j) out[j] = lower[j * step];
                continue;
            }
            const float* upper = rows.row(selected.upper[k], p);
            for (size_t j = 0; j < count; ++j) out[j] = upper[j * step] / lower[j * step] - 1.0f;
        }
    }
}

void applyGain(float* values, size_t count, float gain) {
    for (size_t i = 0; i < count; ++i) values[i] = gain * values[i];
}

void scaleValues(float* values, size_t count, float gain, float offset) {
    for (size_t i = 0; i < count; ++i) values[i] = values[i] * gain + offset;
}

void divideValues(float* values, size_t count, float divisor) {
    for (size_t i = 0; i < count; ++i) values[i] = values[i] / divisor;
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
void ExtremaScan::Extremum<Before>::offerRow(const float* row, size_t n, size_t rowPosition,
                                             float rowBest) {
    // Most rows hold nothing that beats or ties the current value.
    if (Before{}(value, rowBest)) return;
    for (size_t x = 0; x < n; ++x) {
        if (Before{}(row[x], value) || (row[x] == value && rowPosition + x < position)) {
            value = row[x];
            position = rowPosition + x;
        }
    }
}

namespace {

// Where a scan that passes over NaN starts: a value every other one beats or ties,
// at a position after all of them, so that the first value it meets replaces it.
constexpr size_t afterAll = static_cast<size_t>(-1);

}  // namespace

ExtremaScan::ExtremaScan(float first, size_t height, bool passOverNaN)
    : height_(height), min_{first, 0}, max_{first, 0} {
    if (passOverNaN && std::isnan(first)) {
        min_ = {std::numeric_limits<float>::infinity(), afterAll};
        max_ = {-std::numeric_limits<float>::infinity(), afterAll};
    }
}

void ExtremaScan::offer(InterleavedLines lines, size_t firstLine) {
    // A leading NaN is never replaced.
    if (std::isnan(min_.value)) return;
    for (size_t y = 0; y < lines.lineCount; ++y) {
        for (size_t b = 0; b < lines.bands; ++b) {
            const float* row = lines.row(y, b);
            const size_t position = (b * height_ + firstLine + y) * lines.width;
            const CubeExtrema best = rowExtrema(row, lines.width);
            min_.offerRow(row, lines.width, position, best.min);
            max_.offerRow(row, lines.width, position, best.max);
        }
    }
}
