// The arithmetic of a conversion over blocks of lines in memory: re-layout into
// band-sequential order, band ratios, gain, normalisation and the extrema scan.
#pragma once

#include <cstddef>
#include <vector>

// Lines of a cube in memory: line y of band b starts at data + b * bandStride +
// y * lineStride, its columns contiguous. A band-sequential result has bandStride =
// height * width; a block of band-interleaved lines has lineStride = bands * width.
struct CubeView {
    float* data;
    size_t bandStride;
    size_t lineStride;
    float* row(size_t b, size_t y) const { return data + b * bandStride + y * lineStride; }
    // The view that starts `lines` lines further on.
    CubeView from(size_t lines) const {
        return CubeView{data + lines * lineStride, bandStride, lineStride};
    }
};

// `lineCount` lines of `bands` bands of `width` columns, as a view lays them out.
struct InterleavedLines {
    const float* data;
    size_t lineCount;
    size_t bands;
    size_t width;
    size_t bandStride;
    size_t lineStride;
    const float* row(size_t y, size_t b) const { return data + b * bandStride + y * lineStride; }
};

// A view of band-interleaved lines stored one after the other.
inline CubeView interleavedView(float* data, size_t bands, size_t width) {
    return CubeView{data, width, bands * width};
}

// The lines of a view.
inline InterleavedLines linesOf(CubeView view, size_t lineCount, size_t bands, size_t width) {
    return InterleavedLines{view.data, lineCount, bands, width, view.bandStride, view.lineStride};
}

// Copies bands [firstBand, endBand) of `lines` to lines [destFirst, destFirst +
// lineCount) of dest, band firstBand becoming dest's band 0.
void scatterBandRange(InterleavedLines lines, size_t firstBand, size_t endBand, CubeView dest,
                      size_t destFirst);

// Copies each band of `lines` to lines [destFirst, destFirst + lineCount) of dest.
void scatterBands(InterleavedLines lines, CubeView dest, size_t destFirst);

// Writes band b + 1 / band b - 1 as band b of dest, for each of the bands - 1 pairs.
void writeBandRatios(InterleavedLines lines, CubeView dest, size_t destFirst);

// Where each band of a selected result lies among rows read: its own row, and for band
// ratios the row of the band above it.
struct SelectedRows {
    std::vector<size_t> lower;
    std::vector<size_t> upper;  // empty unless band ratios are written
};

// For each result band k and piece p < pieceCount: `count` values `step` apart of row
// (lower[k], p) of `rows`, or with ratios row (upper[k], p) / row (lower[k], p) - 1,
// to dest.row(k, p).
void writeSelectedRows(CubeView rows, size_t pieceCount, const SelectedRows& selected, size_t count,
                       size_t step, CubeView dest);

// values[i] = gain * values[i].
void applyGain(float* values, size_t count, float gain);

// values[i] = values[i] * gain + offset, rounded after each step.
void scaleValues(float* values, size_t count, float gain, float offset);

// values[i] = values[i] / divisor.
void divideValues(float* values, size_t count, float divisor);

// The smallest and largest value of a cube, as a scan in band-sequential order
// finds them: the first value is kept on ties (so the sign of a zero and a
// leading NaN survive).
struct CubeExtrema {
    float min;
    float max;
};

// values[i] = (values[i] - min) / max.
void normalizeValues(float* values, size_t count, CubeExtrema extrema);

// Band ratios of normalised values, in place: band b of `cube` (bandCount bands of
// lineCount lines of `width`) becomes n(band b + 1) / n(band b) - 1 with
// n(v) = (v - min) / max, band b + 1 of the last band being `nextBand` (lineCount
// lines of `width`, contiguous).
void normalizedRatiosInPlace(CubeView cube, size_t bandCount, size_t lineCount, size_t width,
                             const float* nextBand, CubeExtrema extrema);

// The extrema of a band-sequential cube of `height` lines per band, offered as
// blocks of band-interleaved lines in any order, as a scan in band-sequential
// order finds them.
class ExtremaScan {
public:
    // `first` is the cube's first value (band 0, line 0, column 0). When NaN is
    // passed over, the extrema are those of the other values (+inf and -inf when
    // there are none); otherwise a leading NaN is the result.
    ExtremaScan(float first, size_t height, bool passOverNaN = false);
    // Offers lines [firstLine, firstLine + lines.lineCount) of the cube.
    void offer(InterleavedLines lines, size_t firstLine);
    CubeExtrema result() const { return CubeExtrema{min_.value, max_.value}; }

private:
    // A running extremum: the value `Before` puts first, at its smallest position.
    template <class Before>
    struct Extremum {
        float value;
        size_t position;
        // `rowBest` is the row's own extremum, which settles most rows at once.
        void offerRow(const float* row, size_t n, size_t rowPosition, float rowBest);
    };
    struct Less {
        bool operator()(float a, float b) const { return a < b; }
    };
    struct Greater {
        bool operator()(float a, float b) const { return a > b; }
    };

    size_t height_;
    Extremum<Less> min_;
    Extremum<Greater> max_;
};
