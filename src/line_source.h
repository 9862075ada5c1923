// Lines of a raw capture file, handed on as band-interleaved float lines whatever
// the file's interleave and sample type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture_layout.h"
#include "cube_kernels.h"
#include "regular_file.h"

// Receives each run of decoded values while it is still in the cache: `count`
// values of one line, the first at position `lineOffset` of the line.
using RunHandler = std::function<void(float* values, size_t lineOffset, size_t count)>;

// The smallest and largest stored sample of each band and column over the whole
// lines of a file, as floats, band-interleaved like one line. NaN samples are
// passed over, so a column of NaN alone ranges from +inf down to -inf.
struct ColumnRanges {
    std::vector<float> low;
    std::vector<float> high;
    float first;  // the first sample: band 0, column 0 of the first line
};

// Widens `earlier` by the ranges of lines that come after its own.
void mergeColumnRanges(ColumnRanges& earlier, const ColumnRanges& later);

// A raw file of known width and band count, read a block of lines at a time.
class LineSource {
public:
    // Opens and measures the file. Throws when the geometry is empty, the header
    // offset lies beyond the end of the file, or a band-sequential file does not
    // hold whole lines (its bands would start at unknown places).
    LineSource(const std::string& path, size_t width, size_t bands, SampleLayout layout = {});

    const std::string& path() const { return file_.path(); }
    size_t width() const { return width_; }
    size_t bands() const { return bands_; }
    const SampleLayout& layout() const { return layout_; }
    size_t lineSamples() const { return lineSamples_; }
    size_t byteSize() const { return file_.byteSize(); }
    // Samples after the header offset, a partial last line included.
    size_t sampleCount() const {
        return (file_.byteSize() - layout_.headerOffset) / sampleBytes(layout_.type);
    }
    // Whole lines in the file.
    size_t height() const { return sampleCount() / lineSamples_; }
    // The fewest lines worth reading at a time: a band-sequential file is read one
    // band at a time, and short reads would cost more than the copies they save.
    size_t minimumBlockLines() const;

    // Writes lines [firstLine, firstLine + lineCount) as floats to the rows of dst
    // (line 0 of dst is firstLine). `scratch` holds the stored bytes meanwhile;
    // reusing it across calls saves allocations. `handle`, when given, is called on
    // every run of values as it is decoded.
    void readLines(size_t firstLine, size_t lineCount, CubeView dst,
                   std::vector<unsigned char>& scratch, const RunHandler& handle = nullptr) const;
    // Band `band` of lines [firstLine, firstLine + lineCount) of a band-sequential
    // file: line y to dst + y * dstLineStride, `width` floats each, every row handed
    // to `handle` (when given) as it is decoded.
    void readBandRows(size_t band, size_t firstLine, size_t lineCount, float* dst,
                      size_t dstLineStride, std::vector<unsigned char>& scratch,
                      const RunHandler& handle) const;
    // The same lines as host-order samples of an unsigned 16-bit band-interleaved-by-line file.
    void readSamples(size_t firstLine, size_t lineCount, std::uint16_t* dst) const;
    // The column ranges of lines [firstLine, firstLine + lineCount), read once and
    // compared as stored: no decoding of values that only few comparisons keep.
    ColumnRanges columnRanges(size_t firstLine, size_t lineCount) const;
    // Whether the samples are integers, which decode to finite values, zero to +0.
    bool holdsIntegers() const;

private:
    // One stored band-interleaved-by-line line into contiguous floats, in short runs.
    void decodeContiguousLine(const unsigned char* stored, float* line,
                              const RunHandler& handle) const;
    // Hands each band's row of line y of dst to `handle`.
    void handleRows(CubeView dst, size_t y, const RunHandler& handle) const;
    template <class T>
    ColumnRanges storedRanges(size_t firstLine, size_t lineCount) const;

    size_t lineSamples_;  // first: the geometry is checked before the file is opened
    size_t width_;
    size_t bands_;
    SampleLayout layout_;
    RegularFile file_;
};

// The message for a file that holds no more than one line, naming its base name.
std::string tooShortMessage(const LineSource& source);
