// The byte ranges a conversion reports for a read are exactly the bytes that read asks
// of its file, and those that hold the samples it needs, in every layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "capture_conversion.h"

namespace {

constexpr size_t kWidth = 9, kBands = 4, kLines = 5;

// Bytes in memory that record the ranges asked of them.
class RecordingSource : public ByteSource {
public:
    RecordingSource(const std::vector<unsigned char>& bytes, std::vector<ByteRange>* log)
        : held_("c.raw", {{0, bytes.data(), bytes.size()}}, bytes.size()), log_(log) {}
    const std::string& name() const override { return held_.name(); }
    size_t byteSize() const override { return held_.byteSize(); }
    void readRanges(const ByteRange* ranges, size_t count, void* dst) const override {
        log_->insert(log_->end(), ranges, ranges + count);
        held_.readRanges(ranges, count, dst);
    }

private:
    HeldBytes held_;
    std::vector<ByteRange>* log_;
};

// A read: the result bands of a selection, or (without one) lines [firstLine, firstLine +
// lineCount) whole.
struct ReadCase {
    const char* name;
    std::optional<ResultSelection> selection;
    size_t firstLine = 0;
    size_t lineCount = 0;
};

ResultSelection pixels(std::vector<size_t> bands, std::vector<LinePiece> points) {
    return ResultSelection{std::move(bands), std::move(points), 1, 1};
}

// Result bands below 3, which the derivative's result still has.
const ReadCase kReads[] = {
    {"whole", std::nullopt, 0, kLines},
    {"lines_in_the_middle", std::nullopt, 1, 3},
    {"no_lines", std::nullopt, 2, 0},
    {"every_band_of_a_window",
     windowSelection({0, 1, 2}, Stride{0, kLines, 1}, Stride{0, kWidth, 1})},
    {"bands_apart_in_any_order",
     windowSelection({2, 0, 2}, Stride{0, kLines, 1}, Stride{0, kWidth, 1})},
    {"a_region", windowSelection({1}, Stride{1, 4, 1}, Stride{2, 7, 1})},
    {"stepped_lines_and_samples", windowSelection({0, 2}, Stride{0, kLines, 2}, Stride{1, 9, 3})},
    {"pixels_with_repeats", pixels({1, 0}, {{4, 8}, {0, 0}, {4, 8}, {2, 3}})},
    {"pixels_side_by_side", pixels({0, 1, 2}, {{3, 4}, {3, 5}})},
};

using Layout = std::tuple<Interleave, SampleType, bool, size_t>;  // swapped, header offset

// Where band b, line y, column x lies, in samples after the header offset.
size_t sampleIndex(Interleave interleave, size_t b, size_t y, size_t x) {
    switch (interleave) {
        case Interleave::bsq:
            return (b * kLines + y) * kWidth + x;
        case Interleave::bil:
            return (y * kBands + b) * kWidth + x;
        case Interleave::bip:
            break;
    }
    return (y * kWidth + x) * kBands + b;
}

// The bytes of the samples a read needs: each capture band it is made of (a ratio's band
// above too) of each sampled column, one range per sample; in a band-interleaved-by-pixel
// file, where a pixel's bands lie together, each piece's samples from the first band needed
// of its first column to the last band of its last column, one range.
std::vector<ByteRange> neededSamples(const SampleLayout& layout, const ReadCase& read,
                                     bool derive) {
    std::vector<size_t> bands(kBands);
    std::iota(bands.begin(), bands.end(), size_t{0});
    std::vector<LinePiece> pieces;
    size_t span = kWidth;
    if (read.selection) {
        bands.clear();
        for (const size_t band : read.selection->bands) {
            bands.push_back(band);
            if (derive) bands.push_back(band + 1);
        }
        pieces = read.selection->pieces;
        span = (read.selection->sampleCount - 1) * read.selection->sampleStep + 1;
    } else {
        for (size_t y = 0; y < read.lineCount; ++y) pieces.push_back({read.firstLine + y, 0});
    }
    const size_t item = sampleBytes(layout.type);
    const auto at = [&](size_t band, size_t line, size_t column) {
        return layout.headerOffset + sampleIndex(layout.interleave, band, line, column) * item;
    };
    const auto [low, high] = std::minmax_element(bands.begin(), bands.end());
    std::vector<ByteRange> needed;
    for (const LinePiece& piece : pieces) {
        const size_t last = piece.column + span - 1;
        if (layout.interleave == Interleave::bip) {
            const size_t first = at(*low, piece.line, piece.column);
            needed.push_back({first, at(*high, piece.line, last) + item - first});
            continue;
        }
        for (const size_t band : bands) {
            for (size_t x = piece.column; x <= last; ++x)
                needed.push_back({at(band, piece.line, x), item});
        }
    }
    return needed;
}

void expectSameRanges(const std::vector<ByteRange>& actual,
                      const std::vector<ByteRange>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(actual[i].offset, expected[i].offset) << "range " << i;
        EXPECT_EQ(actual[i].length, expected[i].length) << "range " << i;
    }
}

class ReportedRanges : public ::testing::TestWithParam<Layout> {};

TEST_P(ReportedRanges, AreTheBytesTheReadAsksForAndNeeds) {
    const auto& [interleave, type, swap, offset] = GetParam();
    const SampleLayout layout{offset, swap, interleave, type};
    // Bytes that decode to finite numbers in every type: ratios of them stay quiet.
    const std::vector<unsigned char> bytes(offset + kWidth * kBands * kLines * sampleBytes(type),
                                           0x3c);
    for (const bool derive : {false, true}) {
        for (const ReadCase& read : kReads) {
            SCOPED_TRACE(std::string(read.name) + (derive ? ", derivative" : ""));
            std::vector<ByteRange> log;
            const CaptureConversion conversion(
                LineSource(std::make_unique<RecordingSource>(bytes, &log), kWidth, kBands, layout),
                std::nullopt, ConversionSteps{1.0f, false, derive});
            std::vector<ByteRange> reported;
            std::vector<float> out(kWidth * kBands * kLines * 4);
            if (read.selection) {
                const ResultSelection& s = *read.selection;
                reported = conversion.selectionRanges(s);
                conversion.convertSelection<float>(
                    s, nullptr,
                    CubeView{out.data(), s.pieces.size() * s.sampleCount, s.sampleCount});
            } else {
                reported = conversion.lineRanges(read.firstLine, read.lineCount);
                conversion.convertLines<float>(
                    read.firstLine, read.lineCount, nullptr,
                    CubeView{out.data(), read.lineCount * kWidth, kWidth});
            }
            expectSameRanges(reported, unionOf(log));
            expectSameRanges(reported, unionOf(neededSamples(layout, read, derive)));
        }
    }
}

std::string layoutName(const ::testing::TestParamInfo<Layout>& info) {
    const auto& [interleave, type, swap, offset] = info.param;
    std::string name = interleaves[static_cast<int>(interleave)].name;
    for (const SampleTypeName& entry : sampleTypes) {
        if (entry.type == type) name += std::string("_") + entry.dtype;
    }
    return name + (swap ? "_swapped" : "") + "_offset" + std::to_string(offset);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReportedRanges,
    ::testing::Combine(::testing::Values(Interleave::bsq, Interleave::bil, Interleave::bip),
                       ::testing::Values(SampleType::uint8, SampleType::int16, SampleType::int32,
                                         SampleType::float32, SampleType::float64,
                                         SampleType::uint16, SampleType::uint32, SampleType::int64,
                                         SampleType::uint64),
                       ::testing::Bool(), ::testing::Values(size_t{0}, size_t{13})),
    layoutName);

TEST(ReportedRanges, LinesOutsideTheCaptureAreRefusedAsTheReadRefusesThem) {
    const std::vector<unsigned char> bytes(kWidth * kBands * kLines * 2);
    std::vector<ByteRange> log;
    const CaptureConversion conversion(
        LineSource(std::make_unique<RecordingSource>(bytes, &log), kWidth, kBands, SampleLayout{}),
        std::nullopt, ConversionSteps{});
    EXPECT_THROW(conversion.lineRanges(3, 3), std::runtime_error);
    EXPECT_THROW(conversion.selectionRanges(pixels({0}, {{kLines, 0}})), std::runtime_error);
    EXPECT_THROW(conversion.selectionRanges(pixels({kBands}, {{0, 0}})), std::runtime_error);
    EXPECT_TRUE(log.empty());
}

TEST(UnionOf, JoinsRangesThatOverlapOrTouchInAscendingOrder) {
    expectSameRanges(unionOf({{20, 5}, {0, 4}, {4, 2}, {22, 10}, {40, 0}, {8, 1}, {21, 1}}),
                     {{0, 6}, {8, 1}, {20, 12}});
}

}  // namespace
