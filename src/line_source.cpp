#include "line_source.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#ifdef __SSE__
#include <xmmintrin.h>
#endif

namespace {

size_t checkedLineSamples(size_t width, size_t bands) {
    if (width == 0 || bands == 0) {
        throw std::runtime_error(
            "Width and band count must be at least 1 (width = " + std::to_string(width) +
            ", bands = " + std::to_string(bands) + ")");
    }
    return width * bands;
}

std::string baseName(const std::string& path) {
#ifdef _WIN32
    const size_t slash = path.find_last_of("/\\");
#else
    const size_t slash = path.rfind('/');
#endif
    return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

// The items separated by commas, the last one by `lastSeparator`.
std::string listed(const std::vector<std::string>& items, const char* lastSeparator) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += i + 1 == items.size() ? lastSeparator : ", ";
        text += items[i];
    }
    return text;
}

// Reverses the byte order of each `width`-byte sample.
void swapSampleBytes(unsigned char* bytes, size_t count, size_t width) {
    for (size_t i = 0; i < count; ++i) std::reverse(bytes + i * width, bytes + (i + 1) * width);
}

// Stored samples of type T as floats, each converted as a C cast converts it
// (which is what NumPy's astype(np.float32) does).
template <class T>
void decodeRun(const unsigned char* src, size_t count, float* dst) {
    for (size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, src + i * sizeof(T), sizeof(T));
        dst[i] = static_cast<float>(value);
    }
}

// Stores tile[i][b] at dst[b * stride + i] for `rows` rows (i) and `count` bands (b).
template <size_t tileBands>
void storeTransposed(const float (*tile)[tileBands], size_t rows, size_t count, float* dst,
                     size_t stride) {
    size_t b = 0;
#ifdef __SSE__
    if (rows == 4) {
        // Four by four at a time, in registers.
        for (; b + 4 <= count; b += 4) {
            __m128 r0 = _mm_loadu_ps(tile[0] + b), r1 = _mm_loadu_ps(tile[1] + b);
            __m128 r2 = _mm_loadu_ps(tile[2] + b), r3 = _mm_loadu_ps(tile[3] + b);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(dst + b * stride, r0);
            _mm_storeu_ps(dst + (b + 1) * stride, r1);
            _mm_storeu_ps(dst + (b + 2) * stride, r2);
            _mm_storeu_ps(dst + (b + 3) * stride, r3);
        }
    }
#endif
    for (; b < count; ++b) {
        for (size_t i = 0; i < rows; ++i) dst[b * stride + i] = tile[i][b];
    }
}

// One band-interleaved-by-pixel line of T (column after column, each band after
// band) as float rows, band b at dst + b * bandStride. Tiles of 4 columns x 64 bands are
// decoded as contiguous runs first, which vectorises, then stored transposed.
template <class T>
void decodeTransposedLine(const unsigned char* src, size_t width, size_t bands, float* dst,
                          size_t bandStride) {
    constexpr size_t tileColumns = 4, tileBands = 64;
    float tile[tileColumns][tileBands];
    for (size_t x0 = 0; x0 < width; x0 += tileColumns) {
        const size_t columns = std::min(tileColumns, width - x0);
        for (size_t b0 = 0; b0 < bands; b0 += tileBands) {
            const size_t count = std::min(tileBands, bands - b0);
            for (size_t i = 0; i < columns; ++i) {
                decodeRun<T>(src + ((x0 + i) * bands + b0) * sizeof(T), count, tile[i]);
            }
            storeTransposed(tile, columns, count, dst + b0 * bandStride + x0, bandStride);
        }
    }
}

// Calls f(T{}) with the C++ type of `type`.
template <class F>
void withSampleType(SampleType type, F&& f) {
    switch (type) {
        case SampleType::uint8:
            return f(std::uint8_t{});
        case SampleType::int16:
            return f(std::int16_t{});
        case SampleType::int32:
            return f(std::int32_t{});
        case SampleType::float32:
            return f(float{});
        case SampleType::float64:
            return f(double{});
        case SampleType::uint16:
            return f(std::uint16_t{});
        case SampleType::uint32:
            return f(std::uint32_t{});
        case SampleType::int64:
            return f(std::int64_t{});
        case SampleType::uint64:
            return f(std::uint64_t{});
    }
}

// lows[i] and highs[i] widened to take in values[i], for i < n; a NaN value never
// replaces a bound, as `v < low ? v : low` and `v > high ? v : high` keep it out.
template <class T>
void widenRanges(const T* values, const T* valueHighs, T* lows, T* highs, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        lows[i] = values[i] < lows[i] ? values[i] : lows[i];
        highs[i] = valueHighs[i] > highs[i] ? valueHighs[i] : highs[i];
    }
}

// Running per-position extrema of runs of stored samples of type T.
template <class T>
struct RunningRanges {
    std::vector<T> low, high;
    explicit RunningRanges(size_t positions)
        : low(positions, endOf(true)), high(positions, endOf(false)) {}
    // The value every sample is below (top) or above, +-inf for floating point.
    static T endOf(bool top) {
        using limits = std::numeric_limits<T>;
        if (limits::has_infinity) return top ? limits::infinity() : -limits::infinity();
        return top ? limits::max() : limits::lowest();
    }
    void add(const T* run, size_t count, size_t firstPosition) {
        widenRanges(run, run, low.data() + firstPosition, high.data() + firstPosition, count);
    }
};

void decodeRun(SampleType type, const unsigned char* src, size_t count, float* dst) {
    withSampleType(type, [&](auto sample) { decodeRun<decltype(sample)>(src, count, dst); });
}

}  // namespace

size_t sampleBytes(SampleType type) {
    size_t bytes = 0;
    withSampleType(type, [&](auto sample) { bytes = sizeof(sample); });
    return bytes;
}

SampleType sampleTypeOf(int dataType) {
    for (const SampleTypeName& entry : sampleTypes) {
        if (static_cast<int>(entry.type) == dataType) return entry.type;
    }
    const std::string named = "'data type = " + std::to_string(dataType) + "' ";
    if (dataType == 6 || dataType == 9) {
        throw std::runtime_error(named + "is complex, which is not supported");
    }
    std::vector<std::string> numbers;
    for (const SampleTypeName& entry : sampleTypes) {
        numbers.push_back(std::to_string(static_cast<int>(entry.type)));
    }
    throw std::runtime_error(named + "is not an ENVI data type that is supported (" +
                             listed(numbers, ", ") + ")");
}

Interleave interleaveOf(const std::string& name) {
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const InterleaveName& entry : interleaves) {
        if (lower == entry.name) return entry.interleave;
    }
    std::vector<std::string> names;
    for (const InterleaveName& entry : interleaves) names.push_back(entry.name);
    throw std::runtime_error("'interleave = " + name + "' is not supported; use " +
                             listed(names, " or "));
}

LineSource::LineSource(const std::string& path, size_t width, size_t bands, SampleLayout layout)
    : lineSamples_(checkedLineSamples(width, bands)),
      width_(width),
      bands_(bands),
      layout_(layout),
      file_(path) {
    if (layout_.headerOffset > file_.byteSize()) {
        throw std::runtime_error("The header offset of " + std::to_string(layout_.headerOffset) +
                                 " bytes lies beyond the end of " + path + " (" +
                                 std::to_string(file_.byteSize()) + " bytes)");
    }
    if (layout_.interleave == Interleave::bsq && sampleCount() % lineSamples_ != 0) {
        throw std::runtime_error("The band-sequential file " + path +
                                 " does not hold whole bands of " + std::to_string(width) + " x " +
                                 std::to_string(bands) + " samples per line");
    }
}

size_t LineSource::minimumBlockLines() const {
    if (layout_.interleave != Interleave::bsq) return 1;
    constexpr size_t readBytes = size_t{32} << 10;
    return std::max<size_t>(1, readBytes / (width_ * sampleBytes(layout_.type)));
}

void LineSource::readSamples(size_t firstLine, size_t lineCount, std::uint16_t* dst) const {
    const size_t lineBytes = lineSamples_ * sizeof(std::uint16_t);
    file_.readBytes(dst, layout_.headerOffset + firstLine * lineBytes, lineCount * lineBytes);
    if (layout_.swapBytes) {
        for (size_t i = 0; i < lineCount * lineSamples_; ++i) {
            dst[i] = static_cast<std::uint16_t>(dst[i] << 8 | dst[i] >> 8);
        }
    }
}

void LineSource::readLines(size_t firstLine, size_t lineCount, CubeView dst,
                           std::vector<unsigned char>& scratch, const RunHandler& handle) const {
    if (layout_.interleave == Interleave::bsq) {
        for (size_t b = 0; b < bands_; ++b) {
            readBandRows(b, firstLine, lineCount, dst.row(b, 0), dst.lineStride, scratch, handle);
        }
        return;
    }
    const size_t bytes = sampleBytes(layout_.type);
    const size_t count = lineCount * lineSamples_;
    scratch.resize(count * bytes);
    file_.readBytes(scratch.data(), layout_.headerOffset + firstLine * lineSamples_ * bytes,
                    scratch.size());
    if (layout_.swapBytes) swapSampleBytes(scratch.data(), count, bytes);
    for (size_t y = 0; y < lineCount; ++y) {
        const unsigned char* stored = scratch.data() + y * lineSamples_ * bytes;
        if (layout_.interleave == Interleave::bip) {
            withSampleType(layout_.type, [&](auto sample) {
                decodeTransposedLine<decltype(sample)>(stored, width_, bands_, dst.row(0, y),
                                                       dst.bandStride);
            });
            if (handle) handleRows(dst, y, handle);
        } else if (dst.bandStride == width_) {
            decodeContiguousLine(stored, dst.row(0, y), handle);
        } else {
            for (size_t b = 0; b < bands_; ++b) {
                decodeRun(layout_.type, stored + b * width_ * bytes, width_, dst.row(b, y));
                if (handle) handle(dst.row(b, y), b * width_, width_);
            }
        }
    }
}

void LineSource::decodeContiguousLine(const unsigned char* stored, float* line,
                                      const RunHandler& handle) const {
    // Runs short enough to stay in the first-level cache until they are handled.
    constexpr size_t run = 4096;
    const size_t bytes = sampleBytes(layout_.type);
    for (size_t i = 0; i < lineSamples_; i += run) {
        const size_t n = std::min(run, lineSamples_ - i);
        decodeRun(layout_.type, stored + i * bytes, n, line + i);
        if (handle) handle(line + i, i, n);
    }
}

void LineSource::handleRows(CubeView dst, size_t y, const RunHandler& handle) const {
    for (size_t b = 0; b < bands_; ++b) handle(dst.row(b, y), b * width_, width_);
}

void LineSource::readBandRows(size_t band, size_t firstLine, size_t lineCount, float* dst,
                              size_t dstLineStride, std::vector<unsigned char>& scratch,
                              const RunHandler& handle) const {
    const size_t bytes = sampleBytes(layout_.type);
    const size_t runBytes = width_ * bytes;
    scratch.resize(lineCount * runBytes);
    file_.readBytes(scratch.data(), layout_.headerOffset + (band * height() + firstLine) * runBytes,
                    scratch.size());
    if (layout_.swapBytes) swapSampleBytes(scratch.data(), lineCount * width_, bytes);
    for (size_t y = 0; y < lineCount; ++y) {
        float* row = dst + y * dstLineStride;
        decodeRun(layout_.type, scratch.data() + y * runBytes, width_, row);
        if (handle) handle(row, band * width_, width_);
    }
}

template <class T>
ColumnRanges LineSource::storedRanges(size_t firstLine, size_t lineCount) const {
    // The lines as runs of stored samples: whole lines, or the band rows of a
    // band-sequential file, read a few at a time into a block that stays in the cache.
    const bool bsq = layout_.interleave == Interleave::bsq;
    const size_t runLength = bsq ? width_ : lineSamples_;
    const size_t runCount = bsq ? bands_ * lineCount : lineCount;
    constexpr size_t blockBytes = size_t{256} << 10;
    const size_t blockRuns = std::max<size_t>(1, blockBytes / (runLength * sizeof(T)));
    std::vector<T> block(std::min(blockRuns, runCount) * runLength);
    RunningRanges<T> ranges(lineSamples_);
    T first{};
    for (size_t run = 0; run < runCount;) {
        // Runs that lie one after the other in the file: within one band when band-sequential.
        const size_t band = bsq ? run / lineCount : 0;
        const size_t line = bsq ? run % lineCount : run;
        const size_t runs = std::min(blockRuns, bsq ? lineCount - line : runCount - run);
        const size_t storedRun = bsq ? band * height() + firstLine + line : firstLine + run;
        file_.readBytes(block.data(), layout_.headerOffset + storedRun * runLength * sizeof(T),
                        runs * runLength * sizeof(T));
        if (layout_.swapBytes) {
            swapSampleBytes(reinterpret_cast<unsigned char*>(block.data()), runs * runLength,
                            sizeof(T));
        }
        if (run == 0) first = block[0];
        for (size_t k = 0; k < runs; ++k) {
            ranges.add(block.data() + k * runLength, runLength, band * width_);
        }
        run += runs;
    }
    // Stored positions to band-interleaved ones: column x, band b of a
    // band-interleaved-by-pixel line is stored at x * bands + b.
    const bool bip = layout_.interleave == Interleave::bip;
    ColumnRanges result{std::vector<float>(lineSamples_), std::vector<float>(lineSamples_),
                        static_cast<float>(first)};
    for (size_t b = 0; b < bands_; ++b) {
        for (size_t x = 0; x < width_; ++x) {
            const size_t stored = bip ? x * bands_ + b : b * width_ + x;
            result.low[b * width_ + x] = static_cast<float>(ranges.low[stored]);
            result.high[b * width_ + x] = static_cast<float>(ranges.high[stored]);
        }
    }
    return result;
}

ColumnRanges LineSource::columnRanges(size_t firstLine, size_t lineCount) const {
    ColumnRanges ranges;
    withSampleType(layout_.type, [&](auto sample) {
        ranges = storedRanges<decltype(sample)>(firstLine, lineCount);
    });
    return ranges;
}

void mergeColumnRanges(ColumnRanges& earlier, const ColumnRanges& later) {
    widenRanges(later.low.data(), later.high.data(), earlier.low.data(), earlier.high.data(),
                earlier.low.size());
}

bool LineSource::holdsIntegers() const {
    return layout_.type != SampleType::float32 && layout_.type != SampleType::float64;
}

std::string tooShortMessage(const LineSource& source) {
    char buff[255];
    std::snprintf(buff, sizeof buff,
                  "Cannot deduce height from file %s. Size = %zu is not a multiple of (Width = %d "
                  "* Bands = %d)\n",
                  baseName(source.path()).c_str(), source.sampleCount(),
                  static_cast<int>(source.width()), static_cast<int>(source.bands()));
    return buff;
}
