#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "float_bits.h"
#include "line_source.h"
#include "temp_dir.h"

namespace {

constexpr size_t kWidth = 3, kBands = 2, kLines = 3;

// Stored values of one type, in band-interleaved-by-line order, and the floats
// they must become (what a C cast gives, as NumPy's astype(np.float32) does).
template <class T>
std::vector<T> storedValues() {
    std::vector<T> values(kWidth * kBands * kLines);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(i * 7 % 11 + 1);
    return values;
}

// Values at the edges of each type: rounding to float, signs, NaN and infinities.
template <class T>
void addEdges(std::vector<T>& values) {
    using Limits = std::numeric_limits<T>;
    values[0] = Limits::max();
    values[1] = Limits::lowest();
    if constexpr (sizeof(T) >= 4 && Limits::is_integer) values[2] = static_cast<T>(16777217);
    if constexpr (!Limits::is_integer) {
        values[3] = Limits::quiet_NaN();
        values[4] = -Limits::infinity();
        values[5] = static_cast<T>(-0.0);
        values[6] = static_cast<T>(0.1);
    }
}

template <class T>
Floats expectedFloats(const std::vector<T>& values) {
    Floats out(values.size());
    std::transform(values.begin(), values.end(), out.begin(),
                   [](T v) { return static_cast<float>(v); });
    return out;
}

// The bytes of a file holding `values` (band-interleaved-by-line) in another
// interleave and byte order, after `offset` bytes.
template <class T>
std::string fileBytes(const std::vector<T>& values, Interleave interleave, bool swap,
                      size_t offset) {
    std::string bytes(offset, 'h');
    for (size_t i = 0; i < values.size(); ++i) {
        size_t y, b, x;
        if (interleave == Interleave::bsq) {
            b = i / (kLines * kWidth), y = i / kWidth % kLines, x = i % kWidth;
        } else if (interleave == Interleave::bil) {
            y = i / (kBands * kWidth), b = i / kWidth % kBands, x = i % kWidth;
        } else {
            y = i / (kWidth * kBands), x = i / kBands % kWidth, b = i % kBands;
        }
        char sample[sizeof(T)];
        std::memcpy(sample, &values[(y * kBands + b) * kWidth + x], sizeof(T));
        if (swap) std::reverse(sample, sample + sizeof(T));
        bytes.append(sample, sizeof(T));
    }
    return bytes;
}

// Per band and column, the smallest and largest of band-interleaved-by-line
// `values` over the lines, NaN passed over.
ColumnRanges rangesOf(const Floats& values) {
    const size_t n = kWidth * kBands;
    const float inf = std::numeric_limits<float>::infinity();
    ColumnRanges ranges{Floats(n, inf), Floats(n, -inf), values[0]};
    for (size_t i = 0; i < values.size(); ++i) {
        float& low = ranges.low[i % n];
        float& high = ranges.high[i % n];
        low = values[i] < low ? values[i] : low;
        high = values[i] > high ? values[i] : high;
    }
    return ranges;
}

template <class T>
void checkEveryLayout(SampleType type) {
    std::vector<T> values = storedValues<T>();
    addEdges(values);
    const Floats expected = expectedFloats(values);
    TempDir dir;
    for (Interleave interleave : {Interleave::bsq, Interleave::bil, Interleave::bip}) {
        for (bool swap : {false, true}) {
            const size_t offset = swap ? 7 : 0;
            const std::string path =
                dir.write("f.raw", fileBytes(values, interleave, swap, offset)).string();
            const LineSource source(path, kWidth, kBands,
                                    SampleLayout{offset, swap, interleave, type});
            ASSERT_EQ(source.height(), kLines);
            std::vector<unsigned char> scratch;
            // Every window of lines, so that band-sequential offsets are checked too.
            for (size_t first = 0; first < kLines; ++first) {
                for (size_t count = 1; first + count <= kLines; ++count) {
                    Floats lines(count * kWidth * kBands);
                    source.readLines(first, count, interleavedView(lines.data(), kBands, kWidth),
                                     scratch);
                    // The same lines straight into a band-sequential array of one
                    // spare line per band, read back band-interleaved.
                    Floats bandwise((count + 1) * kWidth * kBands);
                    const CubeView view{bandwise.data(), (count + 1) * kWidth, kWidth};
                    source.readLines(first, count, view, scratch);
                    Floats regathered;
                    for (size_t y = 0; y < count; ++y) {
                        for (size_t b = 0; b < kBands; ++b) {
                            regathered.insert(regathered.end(), view.row(b, y),
                                              view.row(b, y) + kWidth);
                        }
                    }
                    SCOPED_TRACE("type " + std::to_string(static_cast<int>(type)) +
                                 ", interleave " + std::to_string(static_cast<int>(interleave)) +
                                 ", swap " + std::to_string(swap) + ", lines " +
                                 std::to_string(first) + "+" + std::to_string(count));
                    const Floats window(expected.begin() + first * kWidth * kBands,
                                        expected.begin() + (first + count) * kWidth * kBands);
                    expectSameBits(lines, window);
                    expectSameBits(regathered, window);
                }
            }
            // The whole file's column ranges, read whole and merged from two parts.
            const ColumnRanges expectedRanges = rangesOf(expected);
            ColumnRanges merged = source.columnRanges(0, 1);
            mergeColumnRanges(merged, source.columnRanges(1, kLines - 1));
            for (const ColumnRanges& ranges : {source.columnRanges(0, kLines), merged}) {
                expectSameBits(ranges.low, expectedRanges.low);
                expectSameBits(ranges.high, expectedRanges.high);
                expectSameBits({ranges.first}, {expected[0]});
            }
        }
    }
}

TEST(LineSource, EveryTypeInEveryInterleaveAndByteOrder) {
    checkEveryLayout<std::uint8_t>(SampleType::uint8);
    checkEveryLayout<std::int16_t>(SampleType::int16);
    checkEveryLayout<std::int32_t>(SampleType::int32);
    checkEveryLayout<float>(SampleType::float32);
    checkEveryLayout<double>(SampleType::float64);
    checkEveryLayout<std::uint16_t>(SampleType::uint16);
    checkEveryLayout<std::uint32_t>(SampleType::uint32);
    checkEveryLayout<std::int64_t>(SampleType::int64);
    checkEveryLayout<std::uint64_t>(SampleType::uint64);
}

TEST(LineSource, WideBandInterleavedByPixelLinesTransposeAcrossTiles) {
    // 70 columns x 45 bands: more than one 32 x 32 tile each way, with partial tiles.
    const size_t width = 70, bands = 45;
    std::vector<std::uint16_t> bip(width * bands);
    for (size_t i = 0; i < bip.size(); ++i) bip[i] = static_cast<std::uint16_t>(i);
    TempDir dir;
    const std::string path =
        dir.write("wide.bip",
                  std::string(reinterpret_cast<const char*>(bip.data()), bip.size() * 2))
            .string();
    const LineSource source(path, width, bands,
                            SampleLayout{0, false, Interleave::bip, SampleType::uint16});
    Floats line(width * bands);
    std::vector<unsigned char> scratch;
    source.readLines(0, 1, interleavedView(line.data(), bands, width), scratch);
    for (size_t b = 0; b < bands; ++b) {
        for (size_t x = 0; x < width; ++x)
            ASSERT_EQ(line[b * width + x], static_cast<float>(x * bands + b));
    }
}

TEST(LineSource, NamesOfTypesAndInterleaves) {
    EXPECT_EQ(sampleTypeOf(4), SampleType::float32);
    EXPECT_EQ(sampleBytes(SampleType::uint64), 8u);
    EXPECT_EQ(interleaveOf("BiP"), Interleave::bip);
    const std::pair<int, const char*> refusedTypes[] = {
        {6, "'data type = 6' is complex, which is not supported"},
        {9, "'data type = 9' is complex, which is not supported"},
        {7,
         "'data type = 7' is not an ENVI data type that is supported (1, 2, 3, 4, 5, 12, 13, 14, "
         "15)"},
    };
    for (const auto& [type, message] : refusedTypes) {
        try {
            sampleTypeOf(type);
            ADD_FAILURE() << type;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
    EXPECT_THROW(interleaveOf("bsl"), std::runtime_error);
}

TEST(LineSource, BandSequentialFilesMustHoldWholeBands) {
    TempDir dir;
    const std::string path = dir.write("part.bsq", std::string(13, '\0')).string();
    EXPECT_THROW(LineSource(path, 3, 2, SampleLayout{0, false, Interleave::bsq, SampleType::uint8}),
                 std::runtime_error);
    EXPECT_NO_THROW(
        LineSource(path, 3, 2, SampleLayout{1, false, Interleave::bsq, SampleType::uint8}));
}

}  // namespace
