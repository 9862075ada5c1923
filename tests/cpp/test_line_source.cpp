/*
 * Checks that LineSource turns stored samples into floats exactly as a C cast does, for each
 * sample type, interleave, byte order and header offset. Helpers build band-interleaved-by-line
 * values, rewrite them as file bytes in the layout under test, and compute the expected floats and
 * column ranges. Each test writes those bytes to a temporary file, opens a LineSource over it and
 * compares the results bit for bit. Further tests cover wide band-interleaved-by-pixel lines, the
 * parsing of type and interleave names, the size check on band-sequential files, no-data samples,
 * and per-band scaling or division.
 */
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

// Three columns, two bands and three lines make 18 samples, few enough that every window of lines
// can be read.
constexpr size_t kWidth = 3, kBands = 2, kLines = 3;

// Stored values of one type, in band-interleaved-by-line order, and the floats
// they must become (what a C cast gives, as NumPy's astype(np.float32) does).
template <class T>
std::vector<T> storedValues() {
    // Each value is i * 7 % 11 + 1, between 1 and 11, so it fits even uint8; for example i = 2
    // gives 14 % 11 + 1 = 4.
    std::vector<T> values(kWidth * kBands * kLines);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(i * 7 % 11 + 1);
    return values;
}

// Values at the edges of each type: rounding to float, signs, NaN and infinities.
template <class T>
void addEdges(std::vector<T>& values) {
    using Limits = std::numeric_limits<T>;
    // For 32- and 64-bit integers the largest value cannot be held exactly by a float, so its cast
    // rounds.
    values[0] = Limits::max();
    values[1] = Limits::lowest();
    // 16777217 is 2^24 + 1, the smallest positive integer a float cannot hold; only types of four
    // or more bytes can store it.
    if constexpr (sizeof(T) >= 4 && Limits::is_integer) values[2] = static_cast<T>(16777217);
    // Bitwise comparison tells -0 from 0 and NaN from any number, and a float64 0.1 rounds when
    // cast to float.
    if constexpr (!Limits::is_integer) {
        values[3] = Limits::quiet_NaN();
        values[4] = -Limits::infinity();
        values[5] = static_cast<T>(-0.0);
        values[6] = static_cast<T>(0.1);
    }
}

// The expected result is each stored value passed through static_cast to float, one for one.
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
    // The header is filled with 'h' bytes, so any header byte wrongly read as a sample shows up as
    // a wrong value.
    std::string bytes(offset, 'h');
    // i counts samples in file order. The interleave splits it into line y, band b and column x,
    // and the sample is fetched from its band-interleaved-by-line index. For band-sequential, i =
    // 10 gives b = 1, y = 0, x = 1 and source index (0 * 2 + 1) * 3 + 1 = 4.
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
        // Reversing the bytes stores the sample in the byte order opposite to the host's.
        if (swap) std::reverse(sample, sample + sizeof(T));
        bytes.append(sample, sizeof(T));
    }
    return bytes;
}

// Per band and column, the smallest and largest of band-interleaved-by-line
// `values` over the lines, NaN passed over.
ColumnRanges rangesOf(const Floats& values) {
    // n = 6 values make one line. In band-interleaved-by-line order, i % n is band * kWidth +
    // column, so each slot collects one band and column over all lines.
    const size_t n = kWidth * kBands;
    const float inf = std::numeric_limits<float>::infinity();
    // Bounds start at +inf and -inf, so the first non-NaN value replaces both. first holds the
    // very first sample, whether or not it is NaN.
    ColumnRanges ranges{Floats(n, inf), Floats(n, -inf), values[0]};
    for (size_t i = 0; i < values.size(); ++i) {
        float& low = ranges.low[i % n];
        float& high = ranges.high[i % n];
        // Any comparison with NaN is false, so a NaN sample leaves the current bound as it is.
        low = values[i] < low ? values[i] : low;
        high = values[i] > high ? values[i] : high;
    }
    return ranges;
}

// Writes one set of values in every interleave and byte order. It then reads every window of lines
// into two differently shaped destinations and checks the column ranges, both whole and merged.
template <class T>
void checkEveryLayout(SampleType type) {
    std::vector<T> values = storedValues<T>();
    addEdges(values);
    const Floats expected = expectedFloats(values);
    TempDir dir;
    for (Interleave interleave : {Interleave::bsq, Interleave::bil, Interleave::bip}) {
        for (bool swap : {false, true}) {
            // The 7-byte header used with swapped files puts samples at odd offsets, not aligned
            // to their size.
            const size_t offset = swap ? 7 : 0;
            const std::string path =
                dir.write("f.raw", fileBytes(values, interleave, swap, offset)).string();
            const LineSource source(path, kWidth, kBands,
                                    SampleLayout{offset, swap, interleave, type});
            ASSERT_EQ(source.height(), kLines);
            std::vector<unsigned char> scratch;
            // Every window of lines, so that band-sequential offsets are checked too.
            for (size_t first = 0; first < kLines; ++first) {
                // The windows are (0,1), (0,2), (0,3), (1,1), (1,2) and (2,1): six in all.
                for (size_t count = 1; first + count <= kLines; ++count) {
                    Floats lines(count * kWidth * kBands);
                    source.readLines(first, count, interleavedView(lines.data(), kBands, kWidth),
                                     scratch);
                    // The same lines straight into a band-sequential array of one
                    // spare line per band, read back band-interleaved.
                    Floats bandwise((count + 1) * kWidth * kBands);
                    // Bands start (count + 1) * kWidth floats apart and lines within a band kWidth
                    // apart.
                    const CubeView view{bandwise.data(), (count + 1) * kWidth, kWidth};
                    source.readLines(first, count, view, scratch);
                    Floats regathered;
                    // Gathering rows line by line, then band by band, rebuilds
                    // band-interleaved-by-line order, which can be compared with the expected
                    // window.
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
                    // These are the expected floats of lines first to first + count - 1, each line
                    // being kWidth * kBands floats.
                    const Floats window(expected.begin() + first * kWidth * kBands,
                                        expected.begin() + (first + count) * kWidth * kBands);
                    expectSameBits(lines, window);
                    expectSameBits(regathered, window);
                }
            }
            // The whole file's column ranges, read whole and merged from two parts.
            const ColumnRanges expectedRanges = rangesOf(expected);
            // The first image line and the other two are ranged apart and then merged. The merge
            // must equal one pass over all three lines, including the first sample.
            ColumnRanges merged = source.columnRanges(0, 1);
            mergeColumnRanges(merged, source.columnRanges(1, kLines - 1));
            for (const ColumnRanges& ranges : {source.columnRanges(0, kLines), merged}) {
                expectSameBits(ranges.low, expectedRanges.low);
                expectSameBits(ranges.high, expectedRanges.high);
                // first must be the file's first sample, which addEdges set to the type's largest
                // value, cast to float.
                expectSameBits({ranges.first}, {expected[0]});
            }
        }
    }
}

// Each C++ type is paired with the SampleType that names it, so the stored bytes and the expected
// casts agree.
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
    // Sample i of the line is pixel i / bands, band i % bands, so pixel x, band b holds x * bands
    // + b. All 3150 values fit uint16 and a float exactly.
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
    // The band-interleaved-by-pixel line must come out band-major, with band b, column x at b *
    // width + x.
    source.readLines(0, 1, interleavedView(line.data(), bands, width), scratch);
    for (size_t b = 0; b < bands; ++b) {
        for (size_t x = 0; x < width; ++x)
            ASSERT_EQ(line[b * width + x], static_cast<float>(x * bands + b));
    }
}

TEST(LineSource, NamesOfTypesAndInterleaves) {
    // The codes are numeric ENVI data types, and "BiP" shows that interleave names are accepted in
    // mixed case.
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
            // This is reached only if sampleTypeOf returned instead of throwing.
            ADD_FAILURE() << type;
        } catch (const std::runtime_error& e) {
            // rfind(message, 0) == 0 holds when the error text begins with message, allowing more
            // text after it.
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
    EXPECT_THROW(interleaveOf("bsl"), std::runtime_error);
}

TEST(LineSource, BandSequentialFilesMustHoldWholeBands) {
    TempDir dir;
    // Thirteen bytes are not a whole number of 6-byte lines, so they cannot hold two whole bands.
    // A 1-byte header leaves 12 bytes: two bands of two lines.
    const std::string path = dir.write("part.bsq", std::string(13, '\0')).string();
    EXPECT_THROW(LineSource(path, 3, 2, SampleLayout{0, false, Interleave::bsq, SampleType::uint8}),
                 std::runtime_error);
    EXPECT_NO_THROW(
        LineSource(path, 3, 2, SampleLayout{1, false, Interleave::bsq, SampleType::uint8}));
}

}  // namespace

// sampleEqualTo returns the stored bytes of a sample equal to the given number, or no bytes when
// the type has none; the size shows which.
TEST(LineSource, NoDataValuesAsSamplesOfEachType) {
    struct Case {
        SampleType type;
        GivenNumber number;
        bool someSampleEqualsIt;
    };
    // The largest uint64 is held exactly, while 2^63 is one above int64's largest; infinity and
    // the largest float are float32 samples.
    const Case cases[] = {
        {SampleType::int16, std::int64_t{-9999}, true},
        {SampleType::int16, -9999.0, true},
        {SampleType::uint16, std::int64_t{-9999}, false},  // below the type's range
        {SampleType::uint8, std::int64_t{256}, false},     // above it
        {SampleType::int32, 0.5, false},                   // a fraction
        {SampleType::uint64, std::uint64_t{18446744073709551615u}, true},
        {SampleType::int64, std::uint64_t{9223372036854775808u}, false},
        {SampleType::float32, std::int64_t{-9999}, true},
        {SampleType::float64, 1e300, true},
        {SampleType::float32, 1e39, false},  // beyond the type's range: no nearest float
        {SampleType::float32, -1e39, false},
        {SampleType::float32, 3.4028234663852886e38, true},  // the largest float
        {SampleType::float32, std::numeric_limits<double>::infinity(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const std::vector<unsigned char> sample = sampleEqualTo(c.type, c.number);
        EXPECT_EQ(sample.size(), c.someSampleEqualsIt ? sampleBytes(c.type) : 0u);
    }
    // The bytes are in host order, so copying them into an int16 gives back -9999.
    std::int16_t stored = 0;
    const std::vector<unsigned char> sample = sampleEqualTo(SampleType::int16, -9999.0);
    std::memcpy(&stored, sample.data(), sizeof stored);
    EXPECT_EQ(stored, -9999);
}

// No data is compared in the stored type: 16777217 and 16777216 are one float, but
// only the first is no data. Then band b is scaled by gain b + 1 and offset -b.
TEST(LineSource, NoDataThenScalingInEveryInterleave) {
    std::vector<std::int32_t> values = storedValues<std::int32_t>();
    values[0] = 16777217;
    values[1] = 16777216;
    values[kWidth * kBands + 2] = 16777217;
    ValueMeaning meaning;
    meaning.noData = true;
    // No data is the int32 pattern of 16777217. values[1], 16777216, casts to the same float yet
    // stays data.
    meaning.ignoredSample = sampleEqualTo(SampleType::int32, std::int64_t{16777217});
    meaning.gains = {0.1f, 3.0f};
    meaning.offsets = {0.0f, -0.3f};
    Floats expected(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // In band-interleaved-by-line order the band of sample i is i / kWidth % kBands; for
        // example, i = 8 gives 2 % 2 = 0.
        const size_t band = i / kWidth % kBands;
        // A no-data sample becomes NaN and stays NaN through gain and offset. Others are cast,
        // multiplied by their band's gain, and then have its offset added; band 1 uses 3 and -0.3.
        const float value = values[i] == 16777217 ? std::numeric_limits<float>::quiet_NaN()
                                                  : static_cast<float>(values[i]);
        expected[i] = value * static_cast<float>(meaning.gains[band]) +
                      static_cast<float>(meaning.offsets[band]);
    }
    TempDir dir;
    for (Interleave interleave : {Interleave::bsq, Interleave::bil, Interleave::bip}) {
        for (bool swap : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(interleave)) + (swap ? " swapped" : ""));
            const std::string path =
                dir.write("f.raw", fileBytes(values, interleave, swap, 0)).string();
            const LineSource source(path, kWidth, kBands,
                                    SampleLayout{0, swap, interleave, SampleType::int32, meaning});
            Floats lines(kLines * kWidth * kBands);
            std::vector<unsigned char> scratch;
            source.readLines(0, kLines, interleavedView(lines.data(), kBands, kWidth), scratch);
            expectSameBits(lines, expected);
            // Band 1 alone, of every line from column 1: in a band-interleaved-by-pixel
            // file read with a stride.
            const std::vector<size_t> band1{1};
            // Each piece is a line and a starting column; here that is column 1 of every line, two
            // samples each.
            std::vector<LinePiece> pieces;
            for (size_t y = 0; y < kLines; ++y) pieces.push_back(LinePiece{y, 1});
            Floats rows(kLines * (kWidth - 1));
            // The view's band step is 0 because only one band is read, and its rows are kWidth - 1
            // floats apart.
            source.readRows(PieceRows{band1, pieces.data(), kLines, kWidth - 1},
                            CubeView{rows.data(), 0, kWidth - 1}, scratch);
            for (size_t y = 0; y < kLines; ++y) {
                // The expected values of line y, band 1, from column 1 start at (y * kBands + 1) *
                // kWidth + 1.
                const auto from = expected.begin() + (y * kBands + 1) * kWidth + 1;
                expectSameBits(
                    Floats(rows.begin() + y * (kWidth - 1), rows.begin() + (y + 1) * (kWidth - 1)),
                    Floats(from, from + kWidth - 1));
            }
        }
    }
}

TEST(LineSource, DividesByAScaleFactorAndRefusesMeaningsThatDoNotFit) {
    const std::vector<std::int16_t> values = storedValues<std::int16_t>();
    TempDir dir;
    const std::string path =
        dir.write("f.raw", fileBytes(values, Interleave::bil, false, 0)).string();
    ValueMeaning divided;
    // Each sample is cast to float and then divided by 10000.
    divided.divisor = 10000.0f;
    const LineSource source(path, kWidth, kBands,
                            SampleLayout{0, false, Interleave::bil, SampleType::int16, divided});
    Floats lines(kLines * kWidth * kBands);
    std::vector<unsigned char> scratch;
    source.readLines(0, kLines, interleavedView(lines.data(), kBands, kWidth), scratch);
    Floats expected(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        expected[i] = static_cast<float>(values[i]) / 10000.0f;
    expectSameBits(lines, expected);

    // With two bands but a single gain and offset, opening the source must fail.
    ValueMeaning oneGain;
    oneGain.gains = {2.0f};
    oneGain.offsets = {0.0f};
    EXPECT_THROW(LineSource(path, kWidth, kBands,
                            SampleLayout{0, false, Interleave::bil, SampleType::int16, oneGain}),
                 std::runtime_error);
}
