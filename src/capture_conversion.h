// The conversion of a capture into a band-sequential float cube: blocks of lines
// read, calibrated, gained and normalised, then re-laid out or replaced by their
// band ratios. Prints nothing; every failure is an exception.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "calibration.h"
#include "cube_kernels.h"
#include "line_source.h"

// What a conversion does after the samples are read.
struct ConversionSteps {
    float pixelGain = 1.0f;
    bool normalize = false;
    bool log_derive = false;
};

// Throws unless lines [firstLine, firstLine + lineCount) lie in the capture.
void checkLinesIn(const LineSource& capture, size_t firstLine, size_t lineCount);

// Every `step`-th position of [first, end): first, first + step, ... below end.
struct Stride {
    size_t first;
    size_t end;
    size_t step;
    size_t count() const { return first < end ? (end - first - 1) / step + 1 : 0; }
};

// A part of a conversion's result: the result bands `bands` (any order, repeats
// allowed) of each piece, `sampleCount` samples of the piece's line from its column,
// `sampleStep` apart.
struct ResultSelection {
    std::vector<size_t> bands;
    std::vector<LinePiece> pieces;
    size_t sampleCount = 1;
    size_t sampleStep = 1;
};

// Result bands `bands` of the lines and samples that two strides pick.
ResultSelection windowSelection(std::vector<size_t> bands, Stride lines, Stride samples);

class CaptureConversion {
public:
    // `calibration`, when given, must hold one line of the capture's samples.
    CaptureConversion(LineSource capture, std::optional<Calibration> calibration,
                      ConversionSteps steps);

    size_t width() const { return capture_.width(); }
    size_t height() const { return capture_.height(); }
    size_t inputBands() const { return capture_.bands(); }
    size_t outputBands() const { return derives() ? inputBands() - 1 : inputBands(); }
    size_t outputSize() const { return outputBands() * height() * width(); }

    // The extrema of the calibrated, gained cube, computed in V (float or double), in
    // one streaming pass; in float, when the capture's column ranges settle them,
    // those are read by `threads` threads, each a part of the lines.
    template <class V = float>
    CubeExtremaOf<V> extrema(size_t threads = 1) const;
    // Throws unless lines [firstLine, firstLine + lineCount) lie in the capture.
    void checkLines(size_t firstLine, size_t lineCount) const;
    // Writes lines [firstLine, firstLine + lineCount) of the result into dest
    // (outputBands() bands of lineCount lines). Normalisation uses `extrema`,
    // which must come from extrema() of the same capture. Values are computed in V,
    // float or double, or are the stored samples when V is their own type (with no
    // calibration, normalisation, ratios or meaning).
    template <class V>
    void convertLines(size_t firstLine, size_t lineCount,
                      const typename NotDeduced<CubeExtremaOf<V>>::type* extrema,
                      CubeViewOf<V> dest) const;
    // The whole result into dest, a C-contiguous array of outputSize() floats, on the
    // machine's cores (at most eight), each converting a part of the lines.
    void convertAll(float* dest) const;
    // Throws unless `selection` lies in the result: at least one band, each below
    // outputBands(), at least one sample, and its pieces in the capture.
    void checkSelection(const ResultSelection& selection) const;
    // Writes the selected part of the result, result band selection.bands[k] of piece p
    // to dest.row(k, p), reading only the stored samples it needs. The values are those
    // of the whole result, bit for bit; normalisation uses `extrema` as convertLines does.
    // Up to `threads` threads convert shares of the pieces side by side when they hold
    // enough samples to be worth a thread each.
    template <class V>
    void convertSelection(const ResultSelection& selection,
                          const typename NotDeduced<CubeExtremaOf<V>>::type* extrema,
                          CubeViewOf<V> dest, size_t threads = 1) const;

    // The capture's byte ranges that convertLines(firstLine, lineCount, ...) reads, after
    // the same check: ascending, those that overlap or touch as one. Reads nothing.
    std::vector<ByteRange> lineRanges(size_t firstLine, size_t lineCount) const;
    // The same for convertSelection(selection, ...).
    std::vector<ByteRange> selectionRanges(const ResultSelection& selection) const;

private:
    // The capture bands (ascending, once each) that a selection's result bands are made
    // of, and the columns each of its pieces reads, from its first sample to its last.
    struct RowsRead {
        std::vector<size_t> bands;
        size_t span;
    };
    RowsRead rowsRead(const ResultSelection& selection) const;
    bool derives() const { return steps_.log_derive && inputBands() >= 2; }
    // Whether lines are decoded straight into the result. Band ratios need a block
    // of whole lines; a band-interleaved-by-pixel line is transposed in a block in the
    // cache, since transposed straight into the result its stores would scatter over
    // every band.
    bool readsStraightIntoResult() const {
        return !derives() && capture_.layout().interleave != Interleave::bip;
    }
    size_t linesPerBlock() const;
    // The extrema that normalisation uses, null when it is off; throws when it needs
    // them and they are not given.
    template <class V>
    const CubeExtremaOf<V>* normalizingExtrema(const CubeExtremaOf<V>* extrema) const;
    // convertSelection on this thread.
    template <class V>
    void convertSelectionHere(const ResultSelection& selection, const CubeExtremaOf<V>* extrema,
                              CubeViewOf<V> dest) const;
    // Calibration, gain and normalisation (when `extrema` is given) of each run of
    // values as it is decoded; empty when there is nothing to do.
    template <class V>
    RunHandlerOf<V> runSteps(const CubeExtremaOf<V>* extrema) const;
    // Calls f(lines, first) for consecutive blocks of lines [firstLine, firstLine +
    // lineCount), read as floats, calibrated, gained and normalised (when `extrema`
    // is given), into `target` (line 0 of target being firstLine) or a block.
    template <class V, class F>
    void forEachBlock(size_t firstLine, size_t lineCount, const CubeExtremaOf<V>* extrema,
                      const CubeViewOf<V>* target, F&& f) const;
    // The extrema from the capture's column ranges, when those settle them exactly.
    std::optional<CubeExtrema> extremaFromColumnRanges(size_t threads) const;
    // The capture's column ranges, read by `threads` threads, each a part of the lines.
    ColumnRanges columnRanges(size_t threads) const;
    // Offers lines to `scan`, which the first block of the cube starts.
    template <class V>
    void offerTo(std::optional<ExtremaScan<V>>& scan, InterleavedLinesOf<V> lines,
                 size_t firstLine) const;
    // The whole normalised result into dest, a C-contiguous array.
    void normalizeAll(CubeView dest) const;
    // Threads that convert a whole capture, each a part of its lines.
    size_t wholeThreads() const;
    // Every line into dest (line 0 the capture's first), `threads` threads each
    // converting a part of the lines; normalised when `extrema` is given.
    void convertLinesSideBySide(size_t threads, const CubeExtrema* extrema, CubeView dest) const;

    LineSource capture_;
    std::optional<Calibration> calibration_;
    ConversionSteps steps_;
};

// A file of `size` bytes whose parts memory holds.
struct HeldFile {
    std::vector<HeldSegment> segments;
    size_t size;
};

// The raw files of a conversion; an empty reference path means no calibration.
// When memory holds the capture's bytes, its path only names them.
struct CaptureFiles {
    std::string capture;
    std::string dark;
    std::string white;
    std::optional<HeldFile> captureBytes = std::nullopt;
};

// How the files of a conversion lie. A reference without a layout is a headerless
// file of unsigned 16-bit samples, band-interleaved-by-line in the host's byte
// order, that must hold a whole number of lines.
struct CaptureLayouts {
    SampleLayout capture{};
    std::optional<SampleLayout> dark = std::nullopt;
    std::optional<SampleLayout> white = std::nullopt;
};

// The calibration that two references define, read as `layouts` says.
Calibration referenceCalibration(const CaptureFiles& files, size_t width, size_t bands,
                                 const CaptureLayouts& layouts);

// Called on the opened capture before any reference is read; throws to refuse it.
using CaptureCheck = std::function<void(const LineSource& capture)>;

// Opens a conversion for the window functions: every named file must exist and
// hold at least one line of the capture's width and bands.
CaptureConversion openConversion(const CaptureFiles& files, size_t width, size_t bands,
                                 ConversionSteps steps, const CaptureLayouts& layouts,
                                 const CaptureCheck& check = nullptr);

// The same with a calibration computed before (or none), which must hold one line
// of the capture's width and bands; the files' references are not read.
CaptureConversion openConversion(const CaptureFiles& files, size_t width, size_t bands,
                                 ConversionSteps steps, SampleLayout layout,
                                 std::optional<Calibration> calibration,
                                 const CaptureCheck& check = nullptr);
