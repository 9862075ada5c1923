// Lines, or any rows, of a raw capture file, handed on as float rows whatever the
// file's interleave and sample type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "byte_source.h"
#include "capture_layout.h"
#include "cube_kernels.h"

// Receives each run of decoded values while it is still in the cache: `count`
// values of one line, the first at position `lineOffset` of the line.
template <class V>
using RunHandlerOf = std::function<void(V* values, size_t lineOffset, size_t count)>;
using RunHandler = RunHandlerOf<float>;

// The smallest and largest stored sample of each band and column over the whole
// lines of a file, as floats, band-interleaved like one line. NaN samples are
// passed over, so a column of NaN alone ranges from +inf down to -inf.
struct ColumnRanges {
    std::vector<float> low;
    std::vector<float> high;
    float first;  // the first sample: band 0, column 0 of the first line
};

// A number given for a no-data value: an integer of either sign, or a real.
using GivenNumber = std::variant<std::int64_t, std::uint64_t, double>;

// `number` as one sample of `type` in the host's byte order, for ValueMeaning; empty
// when no sample of the type equals it: a fraction for an integer type, or a finite
// number beyond the type's range. A floating-point type takes the nearest value
// within its range, as a cast gives it.
std::vector<unsigned char> sampleEqualTo(SampleType type, const GivenNumber& number);

// Widens `earlier` by the ranges of lines that come after its own.
void mergeColumnRanges(ColumnRanges& earlier, const ColumnRanges& later);

// Columns [column, column + span) of one line, for a span that PieceRows gives.
struct LinePiece {
    size_t line;
    size_t column;
};

// Rows to read: each band of `bands` (ascending, none twice, at least one) of each of
// `pieceCount` pieces, `span` columns each.
struct PieceRows {
    const std::vector<size_t>& bands;
    const LinePiece* pieces;
    size_t pieceCount;
    size_t span;
};

// A raw file of known width and band count, read a block of lines at a time, or any
// rows of it; its bytes are read as ranges from a ByteSource.
class LineSource {
public:
    // Opens and measures the file. Throws when the geometry is empty, the header
    // offset lies beyond the end of the file, a band-sequential file does not hold
    // whole lines (its bands would start at unknown places), or the layout's meaning
    // does not fit the bands and sample type.
    LineSource(const std::string& path, size_t width, size_t bands, SampleLayout layout = {});
    // The same over the bytes of any source.
    LineSource(std::unique_ptr<const ByteSource> source, size_t width, size_t bands,
               SampleLayout layout = {});

    const std::string& path() const { return source_->name(); }
    size_t width() const { return width_; }
    size_t bands() const { return bands_; }
    const SampleLayout& layout() const { return layout_; }
    size_t lineSamples() const { return lineSamples_; }
    size_t byteSize() const { return source_->byteSize(); }
    // Samples after the header offset, a partial last line included.
    size_t sampleCount() const {
        return (source_->byteSize() - layout_.headerOffset) / sampleBytes(layout_.type);
    }
    // Whole lines in the file.
    size_t height() const { return sampleCount() / lineSamples_; }
    // The fewest lines worth reading at a time: a band-sequential file is read one
    // band at a time, and short reads would cost more than the copies they save.
    size_t minimumBlockLines() const;

    // Every read below gives values with the layout's meaning (no data, scaling);
    // readSamples and columnRanges give the stored samples. readLines and readRows
    // give float or double values, computed in that type, or the stored samples
    // themselves when V is the file's own sample type (which then has no meaning).

    // Writes lines [firstLine, firstLine + lineCount) as values of V to the rows of
    // dst (line 0 of dst is firstLine). `scratch` holds the stored bytes meanwhile;
    // reusing it across calls saves allocations. `handle`, when given, is called on
    // every run of values as it is decoded.
    template <class V>
    void readLines(size_t firstLine, size_t lineCount, CubeViewOf<V> dst,
                   std::vector<unsigned char>& scratch,
                   const RunHandlerOf<V>& handle = nullptr) const;
    // Band rows.bands[i] of piece p to target.row(i, p), rows.span floats, reading
    // only the stored samples of those rows (in a band-interleaved-by-pixel file, where
    // a pixel's bands lie together, the pieces' pixels from the first band to the last).
    // `handle`, when given, is called on each row as it is decoded. The pieces must lie
    // in the file.
    template <class V>
    void readRows(const PieceRows& rows, CubeViewOf<V> target, std::vector<unsigned char>& scratch,
                  const RunHandlerOf<V>& handle = nullptr) const;
    // The byte ranges that readRows(rows, ...) reads, in the order it reads them, those
    // that touch as one. Reads nothing.
    RangeList rowRanges(const PieceRows& rows) const;
    // The same for readLines(firstLine, lineCount, ...).
    RangeList lineRanges(size_t firstLine, size_t lineCount) const;
    // The same lines as host-order samples of an unsigned 16-bit band-interleaved-by-line file.
    void readSamples(size_t firstLine, size_t lineCount, std::uint16_t* dst) const;
    // The column ranges of lines [firstLine, firstLine + lineCount), read once and
    // compared as stored: no decoding of values that only few comparisons keep.
    ColumnRanges columnRanges(size_t firstLine, size_t lineCount) const;
    // Whether the samples are integers, which decode to finite values, zero to +0.
    bool holdsIntegers() const;

private:
    // Where samples lie: band b, line y, column x at sample b * band + y * line +
    // x * column after the header offset.
    struct SampleStrides {
        size_t band, line, column;
    };
    SampleStrides strides() const;
    // The stored runs that hold rows are one per band and piece (band after band in a
    // band-sequential file, piece after piece in a band-interleaved-by-line one), or one
    // per piece, its pixels' bands, in a band-interleaved-by-pixel file: runBands(rows)
    // per piece, each runSamples(rows) long.
    size_t runBands(const PieceRows& rows) const;
    size_t runSamples(const PieceRows& rows) const;
    // Calls f(i, p, offset) with the byte offset of each of runs [first, end) of `rows`
    // (band index i, piece p), in the order they are read: the one place that says where
    // the stored samples of rows lie.
    template <class F>
    void forEachRunOffset(const PieceRows& rows, size_t first, size_t end, F&& f) const;
    // Adds the byte range of each of runs [first, end) of `rows`, in the order they are read.
    void addRunRanges(const PieceRows& rows, size_t first, size_t end, RangeList& ranges) const;
    // Calls f(rows) with the rows of every band of lines [firstLine, firstLine + lineCount).
    template <class F>
    void withLineRows(size_t firstLine, size_t lineCount, F&& f) const;
    template <class T, class V>
    void readRowsOf(const PieceRows& rows, CubeViewOf<V> target,
                    std::vector<unsigned char>& scratch, const RunHandlerOf<V>& handle) const;
    // Decodes run (i, p) of `rows`, stored at `stored`, into its rows of target.
    template <class T, class V>
    void decodeStoredRun(const PieceRows& rows, size_t i, size_t p, const unsigned char* stored,
                         CubeViewOf<V> target, const RunHandlerOf<V>& handle) const;
    // Decodes the band-interleaved-by-pixel run of piece `piece`, stored at `stored`,
    // into its rows of target.
    template <class T, class V>
    void decodePixels(const PieceRows& rows, size_t piece, const unsigned char* stored,
                      CubeViewOf<V> target, const RunHandlerOf<V>& handle) const;
    // Gives `count` values of band `band`, decoded from samples of T stored `stride`
    // samples apart from `stored`, the layout's meaning.
    template <class T, class V>
    void giveMeaning(const unsigned char* stored, size_t stride, size_t band, V* values,
                     size_t count) const;
    template <class T>
    ColumnRanges storedRanges(size_t firstLine, size_t lineCount) const;

    size_t lineSamples_;  // first: the geometry is checked before anything else
    size_t width_;
    size_t bands_;
    SampleLayout layout_;
    std::unique_ptr<const ByteSource> source_;
};

// The message for a file that holds no more than one line, naming its base name.
std::string tooShortMessage(const LineSource& source);
