#include "cube_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// Loops bound by divisions run twice as fast on eight lanes as on four: on x86-64 ELF
// systems they are built for AVX2 too, the build the machine supports picked when the
// module loads. Each lane does the same operations, so the values are the same.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define CUBELIFT_WIDE_LANES __attribute__((target_clones("avx2", "default")))
#else
#define CUBELIFT_WIDE_LANES
#endif

namespace {

template <class V>
void normalizeEach(V* __restrict values, size_t count, CubeExtremaOf<V> extrema) {
    for (size_t i = 0; i < count; ++i) values[i] = (values[i] - extrema.min) / extrema.max;
}

template <class V>
void calibrateEach(V* __restrict values, const float* __restrict dark,
                   const float* __restrict range, size_t count) {
    for (size_t i = 0; i < count; ++i) values[i] = (values[i] - dark[i]) / range[i];
}

}  // namespace

CUBELIFT_WIDE_LANES void normalizeValues(float* values, size_t count, CubeExtrema extrema) {
    normalizeEach(values, count, extrema);
}

void normalizeValues(double* values, size_t count, CubeExtremaOf<double> extrema) {
    normalizeEach(values, count, extrema);
}

CUBELIFT_WIDE_LANES void calibrateValues(float* values, const float* dark, const float* range,
                                         size_t count) {
    calibrateEach(values, dark, range, count);
}

void calibrateValues(double* values, const float* dark, const float* range, size_t count) {
    calibrateEach(values, dark, range, count);
}

namespace {

// The smallest and largest value of a row (n >= 1), as `v < m ? v : m` and
// `v > m ? v : m` keep them from row[0] on (so both are NaN when row[0] is).
// minps and maxps compare exactly that way, so eight lanes of each in vector
// registers give the same values.
// The same for doubles, without vector registers.
CubeExtremaOf<double> rowExtrema(const double* row, size_t n) {
    CubeExtremaOf<double> extrema{row[0], row[0]};
    for (size_t i = 0; i < n; ++i) {
        extrema.min = row[i] < extrema.min ? row[i] : extrema.min;
        extrema.max = row[i] > extrema.max ? row[i] : extrema.max;
    }
    return extrema;
}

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

void storeRatios(const double* upper, const double* lower, double* out, size_t n) {
    for (size_t x = 0; x < n; ++x) out[x] = upper[x] / lower[x] - 1.0;
}

}  // namespace

template <class V>
void scatterBandRange(InterleavedLinesOf<V> lines, size_t firstBand, size_t endBand,
                      CubeViewOf<V> dest, size_t destFirst) {
    for (size_t b = firstBand; b < endBand; ++b) {
        for (size_t y = 0; y < lines.lineCount; ++y) {
            std::memcpy(dest.row(b - firstBand, destFirst + y), lines.row(y, b),
                        lines.width * sizeof(V));
        }
    }
}

template <class V>
void scatterBands(InterleavedLinesOf<V> lines, CubeViewOf<V> dest, size_t destFirst) {
    scatterBandRange(lines, 0, lines.bands, dest, destFirst);
}

template <class V>
void writeBandRatios(InterleavedLinesOf<V> lines, CubeViewOf<V> dest, size_t destFirst) {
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

template <class V>
void writeSelectedRows(CubeViewOf<V> rows, size_t pieceCount, const SelectedRows& selected,
                       size_t count, size_t step, CubeViewOf<V> dest) {
    const bool ratios = !selected.upper.empty();
    for (size_t k = 0; k < selected.lower.size(); ++k) {
        for (size_t p = 0; p < pieceCount; ++p) {
            const V* lower = rows.row(selected.lower[k], p);
            V* out = dest.row(k, p);
            if (!ratios) {
                for (size_t j = 0; j < count; ++j) out[j] = lower[j * step];
                continue;
            }
            if constexpr (std::is_floating_point_v<V>) {
                const V* upper = rows.row(selected.upper[k], p);
                for (size_t j = 0; j < count; ++j) {
                    out[j] = upper[j * step] / lower[j * step] - V{1};
                }
            }
        }
    }
}

template <class V>
void normalizedRatiosInPlace(CubeViewOf<V> cube, size_t bandCount, size_t lineCount, size_t width,
                             const V* nextBand, CubeExtremaOf<V> extrema) {
    const V min = extrema.min;
    const V max = extrema.max;
    for (size_t b = 0; b < bandCount; ++b) {
        for (size_t y = 0; y < lineCount; ++y) {
            V* lower = cube.row(b, y);
            const V* upper = b + 1 < bandCount ? cube.row(b + 1, y) : nextBand + y * width;
            for (size_t x = 0; x < width; ++x) {
                lower[x] = ((upper[x] - min) / max) / ((lower[x] - min) / max) - V{1};
            }
        }
    }
}

template <class V>
template <class Before>
void ExtremaScan<V>::Extremum<Before>::offerRow(const V* row, size_t n, size_t rowPosition,
                                                V rowBest) {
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

template <class V>
ExtremaScan<V>::ExtremaScan(V first, size_t height, bool passOverNaN)
    : height_(height), min_{first, 0}, max_{first, 0} {
    if (passOverNaN && std::isnan(first)) {
        min_ = {std::numeric_limits<V>::infinity(), afterAll};
        max_ = {-std::numeric_limits<V>::infinity(), afterAll};
    }
}

template <class V>
void ExtremaScan<V>::offer(InterleavedLinesOf<V> lines, size_t firstLine) {
    // A leading NaN is never replaced.
    if (std::isnan(min_.value)) return;
    for (size_t y = 0; y < lines.lineCount; ++y) {
        for (size_t b = 0; b < lines.bands; ++b) {
            const V* row = lines.row(y, b);
            const size_t position = (b * height_ + firstLine + y) * lines.width;
            const CubeExtremaOf<V> best = rowExtrema(row, lines.width);
            min_.offerRow(row, lines.width, position, best.min);
            max_.offerRow(row, lines.width, position, best.max);
        }
    }
}

// The arithmetic in float and double.
#define CUBELIFT_COMPUTED(V)                                                               \
    template void writeBandRatios(InterleavedLinesOf<V>, CubeViewOf<V>, size_t);           \
    template void normalizedRatiosInPlace(CubeViewOf<V>, size_t, size_t, size_t, const V*, \
                                          CubeExtremaOf<V>);                               \
    template class ExtremaScan<V>;
CUBELIFT_COMPUTED(float)
CUBELIFT_COMPUTED(double)
#undef CUBELIFT_COMPUTED

// Moving values, in every stored type.
#define CUBELIFT_MOVED(V)                                                                         \
    template void scatterBandRange(InterleavedLinesOf<V>, size_t, size_t, CubeViewOf<V>, size_t); \
    template void scatterBands(InterleavedLinesOf<V>, CubeViewOf<V>, size_t);                     \
    template void writeSelectedRows(CubeViewOf<V>, size_t, const SelectedRows&, size_t, size_t,   \
                                    CubeViewOf<V>);
CUBELIFT_MOVED(float)
CUBELIFT_MOVED(double)
CUBELIFT_MOVED(std::uint8_t)
CUBELIFT_MOVED(std::int16_t)
CUBELIFT_MOVED(std::uint16_t)
CUBELIFT_MOVED(std::int32_t)
CUBELIFT_MOVED(std::uint32_t)
CUBELIFT_MOVED(std::int64_t)
CUBELIFT_MOVED(std::uint64_t)
#undef CUBELIFT_MOVED
