#include "line_source.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "regular_file.h"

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

// Stored samples of type T as values of V, each converted as a C cast converts it
// (which is what NumPy's astype does).
template <class T, class V>
void decodeRun(const unsigned char* src, size_t count, V* dst) {
    for (size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, src + i * sizeof(T), sizeof(T));
        dst[i] = static_cast<V>(value);
    }
}

// Sets values[i] to NaN where the sample of T stored at src + i * stride samples
// equals `ignored`.
template <class T, class V>
void markIgnored(const unsigned char* src, size_t stride, T ignored, V* values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, src + i * stride * sizeof(T), sizeof(T));
        if (value == ignored) values[i] = std::numeric_limits<V>::quiet_NaN();
    }
}

// `count` samples of T stored `stride` samples apart, as values of V.
template <class T, class V>
void decodeStrided(const unsigned char* src, size_t count, size_t stride, V* dst) {
    for (size_t i = 0; i < count; ++i) decodeRun<T>(src + i * stride * sizeof(T), 1, dst + i);
}

// Stores tile[i][b] at dst[b * stride + i] for `rows` rows (i) and `count` bands (b).
template <size_t tileBands, class V>
void storeTransposed(const V (*tile)[tileBands], size_t rows, size_t count, V* dst, size_t stride) {
    size_t b = 0;
#ifdef __SSE__
    if constexpr (std::is_same_v<V, float>) {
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
    }
#endif
    for (; b < count; ++b) {
        for (size_t i = 0; i < rows; ++i) dst[b * stride + i] = tile[i][b];
    }
}

// The first `bands` bands of `width` band-interleaved-by-pixel pixels of T, stored
// `pixelStride` samples apart, as rows of V, band b at dst + b * bandStride. Tiles of
// 4 columns x 64 bands are decoded as contiguous runs first, which vectorises, then
// stored transposed.
template <class T, class V>
void decodeTransposed(const unsigned char* src, size_t width, size_t pixelStride, size_t bands,
                      V* dst, size_t bandStride) {
    constexpr size_t tileColumns = 4, tileBands = 64;
    V tile[tileColumns][tileBands];
    for (size_t x0 = 0; x0 < width; x0 += tileColumns) {
        const size_t columns = std::min(tileColumns, width - x0);
        for (size_t b0 = 0; b0 < bands; b0 += tileBands) {
            const size_t count = std::min(tileBands, bands - b0);
            for (size_t i = 0; i < columns; ++i) {
                decodeRun<T>(src + ((x0 + i) * pixelStride + b0) * sizeof(T), count, tile[i]);
            }
            storeTransposed(tile, columns, count, dst + b0 * bandStride + x0, bandStride);
        }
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

// The integer `value` as a T, when T holds it.
template <class T, class V>
std::optional<T> integerAs(V value) {
    using limits = std::numeric_limits<T>;
    if constexpr (std::is_signed_v<V>) {
        if (value < 0) {
            if (!limits::is_signed || value < static_cast<std::int64_t>(limits::lowest())) {
                return std::nullopt;
            }
            return static_cast<T>(value);
        }
    }
    if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(limits::max())) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

// `number` as a sample of T: see sampleEqualTo.
template <class T>
std::optional<T> sampleOf(const GivenNumber& number) {
    return std::visit(
        [](auto value) -> std::optional<T> {
            using V = decltype(value);
            if constexpr (std::is_floating_point_v<T>) {
                // A finite number beyond the type's range has no nearest sample (and its
                // cast is undefined); infinities and NaN convert as they are.
                if (std::isfinite(static_cast<double>(value)) &&
                    std::fabs(static_cast<double>(value)) >
                        static_cast<double>(std::numeric_limits<T>::max())) {
                    return std::nullopt;
                }
                return static_cast<T>(value);
            } else if constexpr (std::is_floating_point_v<V>) {
                // A whole number within 64 bits, first as an integer (NaN is not whole).
                if (!(value == std::trunc(value))) return std::nullopt;
                if (value >= -9223372036854775808.0 && value < 0) {
                    return integerAs<T>(static_cast<std::int64_t>(value));
                }
                if (value >= 0 && value < 18446744073709551616.0) {
                    return integerAs<T>(static_cast<std::uint64_t>(value));
                }
                return std::nullopt;
            } else {
                return integerAs<T>(value);
            }
        },
        number);
}

// Throws unless `meaning` fits a file of `bands` bands of samples of `type`.
void checkMeaning(const ValueMeaning& meaning, size_t bands, SampleType type) {
    const bool scaledByBand = !meaning.gains.empty() || !meaning.offsets.empty();
    if (scaledByBand && (meaning.gains.size() != bands || meaning.offsets.size() != bands)) {
        throw std::runtime_error("Scaling needs one gain and one offset for each of the " +
                                 std::to_string(bands) + " bands");
    }
    if (!meaning.ignoredSample.empty() && meaning.ignoredSample.size() != sampleBytes(type)) {
        throw std::runtime_error("The no-data value must be one sample of the file's type");
    }
}

// The file at `path`, opened once the geometry is known to be readable.
std::unique_ptr<const ByteSource> openAfterGeometry(const std::string& path, size_t width,
                                                    size_t bands) {
    checkedLineSamples(width, bands);
    return std::make_unique<RegularFile>(path);
}

// Calls f(band index, piece) for runs [first, end) of `bands` x `pieces` runs in
// their order: piece after piece for each band index when band-major, else band
// index after band index for each piece.
template <class F>
void forEachRun(bool bandMajor, size_t bands, size_t pieces, size_t first, size_t end, F&& f) {
    if (first >= end) return;  // no runs, perhaps of no pieces
    const size_t inner = bandMajor ? pieces : bands;
    size_t outer = first / inner, i = first % inner;
    for (size_t run = first; run < end; ++outer, i = 0) {
        const size_t stop = std::min(inner, i + (end - run));
        for (; i < stop; ++i, ++run) {
            if (bandMajor) {
                f(outer, i);
            } else {
                f(i, outer);
            }
        }
    }
}

}  // namespace

std::vector<unsigned char> sampleEqualTo(SampleType type, const GivenNumber& number) {
    std::vector<unsigned char> bytes;
    withSampleType(type, [&](auto sample) {
        if (const auto value = sampleOf<decltype(sample)>(number)) {
            bytes.resize(sizeof(*value));
            std::memcpy(bytes.data(), &*value, sizeof(*value));
        }
    });
    return bytes;
}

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
    : LineSource(openAfterGeometry(path, width, bands), width, bands, layout) {}

LineSource::LineSource(std::unique_ptr<const ByteSource> source, size_t width, size_t bands,
                       SampleLayout layout)
    : lineSamples_(checkedLineSamples(width, bands)),
      width_(width),
      bands_(bands),
      layout_(layout),
      source_(std::move(source)) {
    if (layout_.headerOffset > byteSize()) {
        throw std::runtime_error("The header offset of " + std::to_string(layout_.headerOffset) +
                                 " bytes lies beyond the end of " + path() + " (" +
                                 std::to_string(byteSize()) + " bytes)");
    }
    if (layout_.interleave == Interleave::bsq && sampleCount() % lineSamples_ != 0) {
        throw std::runtime_error("The band-sequential file " + path() +
                                 " does not hold whole bands of " + std::to_string(width) + " x " +
                                 std::to_string(bands) + " samples per line");
    }
    checkMeaning(layout_.meaning, bands_, layout_.type);
}

size_t LineSource::minimumBlockLines() const {
    if (layout_.interleave != Interleave::bsq) return 1;
    constexpr size_t readBytes = size_t{32} << 10;
    return std::max<size_t>(1, readBytes / (width_ * sampleBytes(layout_.type)));
}

void LineSource::readSamples(size_t firstLine, size_t lineCount, std::uint16_t* dst) const {
    const size_t lineBytes = lineSamples_ * sizeof(std::uint16_t);
    source_->readBytes(dst, layout_.headerOffset + firstLine * lineBytes, lineCount * lineBytes);
    if (layout_.swapBytes) {
        for (size_t i = 0; i < lineCount * lineSamples_; ++i) {
            dst[i] = static_cast<std::uint16_t>(dst[i] << 8 | dst[i] >> 8);
        }
    }
}

template <class F>
void LineSource::withLineRows(size_t firstLine, size_t lineCount, F&& f) const {
    std::vector<size_t> everyBand(bands_);
    std::iota(everyBand.begin(), everyBand.end(), size_t{0});
    std::vector<LinePiece> lines(lineCount);
    for (size_t y = 0; y < lineCount; ++y) lines[y] = LinePiece{firstLine + y, 0};
    f(PieceRows{everyBand, lines.data(), lineCount, width_});
}

template <class V>
void LineSource::readLines(size_t firstLine, size_t lineCount, CubeViewOf<V> dst,
                           std::vector<unsigned char>& scratch,
                           const RunHandlerOf<V>& handle) const {
    withLineRows(firstLine, lineCount,
                 [&](const PieceRows& rows) { readRows(rows, dst, scratch, handle); });
}

RangeList LineSource::lineRanges(size_t firstLine, size_t lineCount) const {
    RangeList ranges;
    withLineRows(firstLine, lineCount, [&](const PieceRows& rows) { ranges = rowRanges(rows); });
    return ranges;
}

RangeList LineSource::rowRanges(const PieceRows& rows) const {
    RangeList ranges;
    addRunRanges(rows, 0, runBands(rows) * rows.pieceCount, ranges);
    return ranges;
}

LineSource::SampleStrides LineSource::strides() const {
    switch (layout_.interleave) {
        case Interleave::bsq:
            return {height() * width_, width_, 1};
        case Interleave::bil:
            return {width_, lineSamples_, 1};
        case Interleave::bip:
            break;
    }
    return {1, lineSamples_, bands_};
}

size_t LineSource::runBands(const PieceRows& rows) const {
    return layout_.interleave == Interleave::bip ? 1 : rows.bands.size();
}

size_t LineSource::runSamples(const PieceRows& rows) const {
    if (layout_.interleave != Interleave::bip) return rows.span;
    return (rows.span - 1) * bands_ + rows.bands.back() - rows.bands.front() + 1;
}

template <class F>
void LineSource::forEachRunOffset(const PieceRows& rows, size_t first, size_t end, F&& f) const {
    // Run (i, p) is band rows.bands[i] (the first band of a pixel's run) of piece p.
    const size_t item = sampleBytes(layout_.type);
    const SampleStrides stride = strides();
    forEachRun(layout_.interleave == Interleave::bsq, runBands(rows), rows.pieceCount, first, end,
               [&](size_t i, size_t p) {
                   const LinePiece& piece = rows.pieces[p];
                   const size_t sample = rows.bands[i] * stride.band + piece.line * stride.line +
                                         piece.column * stride.column;
                   f(i, p, layout_.headerOffset + sample * item);
               });
}

void LineSource::addRunRanges(const PieceRows& rows, size_t first, size_t end,
                              RangeList& ranges) const {
    const size_t runBytes = runSamples(rows) * sampleBytes(layout_.type);
    forEachRunOffset(rows, first, end,
                     [&](size_t, size_t, size_t offset) { ranges.add(offset, runBytes); });
}

template <class V>
void LineSource::readRows(const PieceRows& rows, CubeViewOf<V> target,
                          std::vector<unsigned char>& scratch,
                          const RunHandlerOf<V>& handle) const {
    withSampleType(layout_.type, [&](auto sample) {
        using T = decltype(sample);
        // Stored samples are given as they are only in their own type.
        if constexpr (std::is_floating_point_v<V> || std::is_same_v<T, V>) {
            readRowsOf<T>(rows, target, scratch, handle);
        } else {
            throw std::logic_error("Samples of one type read as another integer type");
        }
    });
}

template <class T, class V>
void LineSource::readRowsOf(const PieceRows& rows, CubeViewOf<V> target,
                            std::vector<unsigned char>& scratch,
                            const RunHandlerOf<V>& handle) const {
    const size_t runs = runBands(rows) * rows.pieceCount;
    const size_t runBytes = runSamples(rows) * sizeof(T);
    // A band-interleaved-by-pixel run holds samples of bands not selected, unless the
    // selected bands are a block and each piece one pixel.
    const bool partlyUsed = runSamples(rows) > rows.span * rows.bands.size();
    // Runs are taken a batch at a time, which keeps the list of ranges short. A batch is
    // decoded in place where the source gives its bytes so (swapped bytes need a copy),
    // else copied into scratch, where it stays in the cache until it is decoded; runs
    // decoded in part are worth longer batches in place.
    constexpr size_t batchBytes = size_t{256} << 10, mostBatchRuns = 4096;
    const size_t batchRuns =
        std::clamp<size_t>((partlyUsed ? 16 : 1) * batchBytes / runBytes, 1, mostBatchRuns);
    RangeList ranges;
    for (size_t first = 0; first < runs; first += batchRuns) {
        const size_t end = std::min(runs, first + batchRuns);
        ranges.clear();
        addRunRanges(rows, first, end, ranges);
        const unsigned char* mapped =
            layout_.swapBytes ? nullptr : source_->inPlace(ranges, partlyUsed);
        if (mapped) {
            // Loads of scattered runs stall on memory: each run starts loading a range a
            // few ahead (ranges that touch are one, so this runs ahead of the runs).
            constexpr size_t ahead = 16;
            const std::vector<ByteRange>& list = ranges.ranges();
            size_t run = 0;
            forEachRunOffset(rows, first, end, [&](size_t i, size_t p, size_t offset) {
                if (run + ahead < list.size()) prefetch(mapped + list[run + ahead].offset);
                ++run;
                decodeStoredRun<T>(rows, i, p, mapped + offset, target, handle);
            });
            continue;
        }
        if (scratch.size() < ranges.byteCount()) scratch.resize(ranges.byteCount());
        source_->readRanges(ranges, scratch.data());
        if (layout_.swapBytes) {
            swapSampleBytes(scratch.data(), ranges.byteCount() / sizeof(T), sizeof(T));
        }
        const unsigned char* stored = scratch.data();
        forEachRun(layout_.interleave == Interleave::bsq, runBands(rows), rows.pieceCount, first,
                   end, [&](size_t i, size_t p) {
                       decodeStoredRun<T>(rows, i, p, stored, target, handle);
                       stored += runBytes;
                   });
    }
}

template <class T, class V>
void LineSource::decodeStoredRun(const PieceRows& rows, size_t i, size_t p,
                                 const unsigned char* stored, CubeViewOf<V> target,
                                 const RunHandlerOf<V>& handle) const {
    if (layout_.interleave == Interleave::bip)
        return decodePixels<T>(rows, p, stored, target, handle);
    V* values = target.row(i, p);
    decodeRun<T>(stored, rows.span, values);
    giveMeaning<T>(stored, 1, rows.bands[i], values, rows.span);
    if (handle) handle(values, rows.bands[i] * width_ + rows.pieces[p].column, rows.span);
}

template <class T, class V>
void LineSource::decodePixels(const PieceRows& rows, size_t piece, const unsigned char* stored,
                              CubeViewOf<V> target, const RunHandlerOf<V>& handle) const {
    const size_t firstBand = rows.bands.front();
    const size_t bandSpan = rows.bands.back() - firstBand + 1;
    if (bandSpan == rows.bands.size()) {
        decodeTransposed<T>(stored, rows.span, bands_, bandSpan, target.row(0, piece),
                            target.bandStride);
    } else {
        for (size_t i = 0; i < rows.bands.size(); ++i) {
            decodeStrided<T>(stored + (rows.bands[i] - firstBand) * sizeof(T), rows.span, bands_,
                             target.row(i, piece));
        }
    }
    const size_t column = rows.pieces[piece].column;
    for (size_t i = 0; i < rows.bands.size(); ++i) {
        V* values = target.row(i, piece);
        giveMeaning<T>(stored + (rows.bands[i] - firstBand) * sizeof(T), bands_, rows.bands[i],
                       values, rows.span);
        if (handle) handle(values, rows.bands[i] * width_ + column, rows.span);
    }
}

template <class T, class V>
void LineSource::giveMeaning(const unsigned char* stored, size_t stride, size_t band, V* values,
                             size_t count) const {
    // Stored samples given as they are have no meaning to give.
    if constexpr (std::is_floating_point_v<V>) {
        const ValueMeaning& meaning = layout_.meaning;
        if (!meaning.ignoredSample.empty()) {
            T ignored;
            std::memcpy(&ignored, meaning.ignoredSample.data(), sizeof(T));
            markIgnored(stored, stride, ignored, values, count);
        }
        if (!meaning.gains.empty()) {
            scaleValues(values, count, static_cast<V>(meaning.gains[band]),
                        static_cast<V>(meaning.offsets[band]));
        } else if (!(meaning.divisor == 1.0)) {
            divideValues(values, count, static_cast<V>(meaning.divisor));
        }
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
        source_->readBytes(block.data(), layout_.headerOffset + storedRun * runLength * sizeof(T),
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

#define CUBELIFT_READ_AS(V)                                                                        \
    template void LineSource::readLines(                                                           \
        size_t, size_t, CubeViewOf<V>, std::vector<unsigned char>&, const RunHandlerOf<V>&) const; \
    template void LineSource::readRows(const PieceRows&, CubeViewOf<V>,                            \
                                       std::vector<unsigned char>&, const RunHandlerOf<V>&) const;
CUBELIFT_READ_AS(float)
CUBELIFT_READ_AS(double)
CUBELIFT_READ_AS(std::uint8_t)
CUBELIFT_READ_AS(std::int16_t)
CUBELIFT_READ_AS(std::uint16_t)
CUBELIFT_READ_AS(std::int32_t)
CUBELIFT_READ_AS(std::uint32_t)
CUBELIFT_READ_AS(std::int64_t)
CUBELIFT_READ_AS(std::uint64_t)
#undef CUBELIFT_READ_AS
