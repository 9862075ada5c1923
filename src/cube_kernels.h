// The arithmetic of a conversion over blocks of lines in memory: re-layout into
// band-sequential order, band ratios, gain, normalisation and the extrema scan.
#pragma once

#include <cstddef>
#include <vector>

// Lines of a cube in memory: line y of band b starts at data + b * bandStride +
// y * lineStride, its columns contiguous. A band-sequential result has bandStride =
// height * width; a block of band-interleaved lines has lineStride = bands * width.
// Values are float, unless a result is asked for in double or in the stored type.
template <class V>
struct CubeViewOf {
    V* data;
    size_t bandStride;
    size_t lineStride;
    V* row(size_t b, size_t y) const { return data + b * bandStride + y * lineStride; }
    // The view that starts `lines` lines further on.
    CubeViewOf from(size_t lines) const {
        return CubeViewOf{data + lines * lineStride, bandStride, lineStride};
    }
};
using CubeView = CubeViewOf<float>;

// `lineCount` lines of `bands` bands of `width` columns, as a view lays them out.
template <class V>
struct InterleavedLinesOf {
    const V* data;
    size_t lineCount;
    size_t bands;
    size_t width;
    size_t bandStride;
    size_t lineStride;
    const V* row(size_t y, size_t b) const { return data + b * bandStride + y * lineStride; }
};
using InterleavedLines = InterleavedLinesOf<float>;

// A view of band-interleaved lines stored one after the other.
template <class V>
CubeViewOf<V> interleavedView(V* data, size_t bands, size_t width) {
    return CubeViewOf<V>{data, width, bands * width};
}

// The lines of a view.
template <class V>
InterleavedLinesOf<V> linesOf(CubeViewOf<V> view, size_t lineCount, size_t bands, size_t width) {
    return InterleavedLinesOf<V>{view.data, lineCount,       bands,
                                 width,     view.bandStride, view.lineStride};
}

// T, in a parameter whose type another parameter decides (so that nullptr may be given).
template <class T>
struct NotDeduced {
    using type = T;
};

// The kernels below are instantiated for float and double, and those that only move
// values (scatterBandRange, scatterBands, writeSelectedRows without ratios) for every
// stored sample type too.

// Copies bands [firstBand, endBand) of `lines` to lines [destFirst, destFirst +
// lineCount) of dest, band firstBand becoming dest's band 0.
template <class V>
void scatterBandRange(InterleavedLinesOf<V> lines, size_t firstBand, size_t endBand,
                      CubeViewOf<V> dest, size_t destFirst);

// Copies each band of `lines` to lines [destFirst, destFirst + lineCount) of dest.
template <class V>
void scatterBands(InterleavedLinesOf<V> lines, CubeViewOf<V> dest, size_t destFirst);

// Writes band b + 1 / band b - 1 as band b of dest, for each of the bands - 1 pairs.
template <class V>
void writeBandRatios(InterleavedLinesOf<V> lines, CubeViewOf<V> dest, size_t destFirst);

// Where each band of a selected result lies among rows read: its own row, and for band
// ratios the row of the band above it.
struct SelectedRows {
    std::vector<size_t> lower;
    std::vector<size_t> upper;  // empty unless band ratios are written
};

// For each result band k and piece p < pieceCount: `count` values `step` apart of row
// (lower[k], p) of `rows`, or with ratios row (upper[k], p) / row (lower[k], p) - 1,
// to dest.row(k, p).
template <class V>
void writeSelectedRows(CubeViewOf<V> rows, size_t pieceCount, const SelectedRows& selected,
                       size_t count, size_t step, CubeViewOf<V> dest);

// values[i] = gain * values[i].
template <class V>
void applyGain(V* values, size_t count, float gain) {
    for (size_t i = 0; i < count; ++i) values[i] = static_cast<V>(gain) * values[i];
}

// values[i] = values[i] * gain + offset, rounded after each step.
template <class V>
void scaleValues(V* values, size_t count, V gain, V offset) {
    for (size_t i = 0; i < count; ++i) values[i] = values[i] * gain + offset;
}

// values[i] = values[i] / divisor.
template <class V>
void divideValues(V* values, size_t count, V divisor) {
    for (size_t i = 0; i < count; ++i) values[i] = values[i] / divisor;
}

// The smallest and largest value of a cube, as a scan in band-sequential order
// finds them: the first value is kept on ties (so the sign of a zero and a
// leading NaN survive).
template <class V>
struct CubeExtremaOf {
    V min;
    V max;
};
using CubeExtrema = CubeExtremaOf<float>;

// values[i] = (values[i] - min) / max.
void normalizeValues(float* values, size_t count, CubeExtrema extrema);
void normalizeValues(double* values, size_t count, CubeExtremaOf<double> extrema);

// values[i] = (values[i] - dark[i]) / range[i], in the values' type.
void calibrateValues(float* values, const float* dark, const float* range, size_t count);
void calibrateValues(double* values, const float* dark, const float* range, size_t count);

// Band ratios of normalised values, in place: band b of `cube` (bandCount bands of
// lineCount lines of `width`) becomes n(band b + 1) / n(band b) - 1 with
// n(v) = (v - min) / max, band b + 1 of the last band being `nextBand` (lineCount
// lines of `width`, contiguous).
template <class V>
void normalizedRatiosInPlace(CubeViewOf<V> cube, size_t bandCount, size_t lineCount, size_t width,
                             const V* nextBand, CubeExtremaOf<V> extrema);

// The extrema of a band-sequential cube of `height` lines per band, offered as
// blocks of band-interleaved lines in any order, as a scan in band-sequential
// order finds them.
template <class V>
class ExtremaScan {
public:
    // `first` is the cube's first value (band 0, line 0, column 0). When NaN is
    // passed over, the extrema are those of the other values (+inf and -inf when
    // there are none); otherwise a leading NaN is the result.
    ExtremaScan(V first, size_t height, bool passOverNaN = false);
    // Offers lines [firstLine, firstLine + lines.lineCount) of the cube.
    void offer(InterleavedLinesOf<V> lines, size_t firstLine);
    CubeExtremaOf<V> result() const { return CubeExtremaOf<V>{min_.value, max_.value}; }

private:
    // A running extremum: the value `Before` puts first, at its smallest position.
    template <class Before>
    struct Extremum {
        V value;
        size_t position;
        // `rowBest` is the row's own extremum, which settles most rows at once.
        void offerRow(const V* row, size_t n, size_t rowPosition, V rowBest);
    };
    struct Less {
        bool operator()(V a, V b) const { return a < b; }
    };
    struct Greater {
        bool operator()(V a, V b) const { return a > b; }
    };

    size_t height_;
    Extremum<Less> min_;
    Extremum<Greater> max_;
};
