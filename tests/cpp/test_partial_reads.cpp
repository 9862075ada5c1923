// Parts of a result (chosen bands, lines, samples, or pixels): the values of the whole
// conversion bit for bit, and only the bytes that hold them read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "capture_conversion.h"
#include "float_bits.h"
#include "regular_file.h"
#include "temp_dir.h"

namespace {

// Seven columns, five bands and six lines make 210 samples.
constexpr size_t kWidth = 7, kBands = 5, kLines = 6;

// The value of band b, column x of line y: small counts, some of them zero (so that
// ratios give infinities and NaN), and for floating-point types a NaN and a -0.
double valueAt(size_t y, size_t b, size_t x, SampleType type) {
    // The NaN and the -0 go only into floating-point captures, since integer types cannot store
    // them.
    const bool floating = type == SampleType::float32 || type == SampleType::float64;
    if (floating && y == 2 && b == 1 && x == 3) return std::numeric_limits<double>::quiet_NaN();
    if (floating && y == 4 && b == 2 && x == 0) return -0.0;
    return static_cast<double>((y * 31 + b * 17 + x * 5) % 23);
}

// The bytes of one sample of `type`, in the host's byte order or swapped.
std::string sampleBytesOf(double value, SampleType type, bool swap) {
    std::string bytes;
    // assign replaces the contents, so bytes holds exactly one sample, in host order, before any
    // swap.
    const auto append = [&](auto sample) {
        bytes.assign(reinterpret_cast<const char*>(&sample), sizeof sample);
    };
    switch (type) {
        case SampleType::uint8:
            append(static_cast<std::uint8_t>(value));
            break;
        case SampleType::int16:
            // int16 samples are shifted down by 7, into -7 to 15, so that negative values are
            // stored too.
            append(static_cast<std::int16_t>(value - 7));
            break;
        case SampleType::uint16:
            append(static_cast<std::uint16_t>(value));
            break;
        case SampleType::float32:
            append(static_cast<float>(value));
            break;
        // Every other type, float64 among them, is written as a double.
        default:
            append(value);
    }
    if (swap) std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

// The capture stored in `layout`.
std::string captureBytes(const SampleLayout& layout) {
    // headerOffset filler bytes come before the samples.
    std::string bytes(layout.headerOffset, 'h');
    const size_t count = kWidth * kBands * kLines;
    // i walks the file's order, and the interleave splits it into the line, band and column whose
    // value is stored next.
    for (size_t i = 0; i < count; ++i) {
        size_t y, b, x;
        if (layout.interleave == Interleave::bsq) {
            b = i / (kLines * kWidth), y = i / kWidth % kLines, x = i % kWidth;
        } else if (layout.interleave == Interleave::bil) {
            y = i / (kBands * kWidth), b = i / kWidth % kBands, x = i % kWidth;
        } else {
            // For band-interleaved-by-pixel, i = 12 gives y = 0, x = 12 / 5 % 7 = 2 and b = 12 % 5
            // = 2.
            y = i / (kWidth * kBands), x = i / kBands % kWidth, b = i % kBands;
        }
        bytes += sampleBytesOf(valueAt(y, b, x, layout.type), layout.type, layout.swapBytes);
    }
    return bytes;
}

// One line of unsigned 16-bit reference samples, band-interleaved-by-line.
std::string referenceBytes(std::uint16_t base) {
    std::string bytes;
    for (size_t i = 0; i < kWidth * kBands; ++i) {
        // Samples repeat from base to base + 10, so dark (base 1) and white (base 40) differ by
        // exactly 39 at every sample.
        const auto sample = static_cast<std::uint16_t>(base + i % 11);
        bytes.append(reinterpret_cast<const char*>(&sample), sizeof sample);
    }
    return bytes;
}

// Selects the steps of one run; calibrate means the dark and white references are given.
struct Mode {
    const char* name;
    bool calibrate;
    bool normalize;
    bool derive;
};

// In these modes calibration and normalisation always come together, and each is run with and
// without the derivative.
const Mode kModes[] = {
    {"raw", false, false, false},
    {"derivative", false, false, true},
    {"calibrated_normalised", true, true, false},
    {"calibrated_normalised_derivative", true, true, true},
};

struct SelectionCase {
    const char* name;
    ResultSelection selection;
};

// One sample per piece with step 1 makes each piece a single pixel at its line and column.
ResultSelection pixels(std::vector<size_t> bands, std::vector<LinePiece> points) {
    return ResultSelection{std::move(bands), std::move(points), 1, 1};
}

// Bands below 4, which the derivative's result still has.
const SelectionCase kSelections[] = {
    {"every_band_line_and_sample",
     windowSelection({0, 1, 2, 3}, Stride{0, kLines, 1}, Stride{0, kWidth, 1})},
    {"bands_in_odd_order_with_repeats",
     windowSelection({3, 0, 3, 1}, Stride{1, 5, 1}, Stride{0, kWidth, 1})},
    {"a_run_of_bands", windowSelection({1, 2, 3}, Stride{0, kLines, 1}, Stride{0, kWidth, 1})},
    {"sample_and_line_steps", windowSelection({2}, Stride{0, kLines, 2}, Stride{1, 7, 3})},
    {"bands_turned_round_and_steps",
     windowSelection({3, 2, 1, 0}, Stride{0, kLines, 5}, Stride{2, 6, 2})},
    {"last_line_and_sample", windowSelection({0, 3}, Stride{5, 6, 1}, Stride{6, 7, 1})},
    {"middle_region", windowSelection({2, 0}, Stride{1, 4, 1}, Stride{2, 5, 1})},
    {"no_lines", windowSelection({1}, Stride{3, 3, 1}, Stride{0, kWidth, 1})},
    {"one_pixel", pixels({1}, {{2, 3}})},
    {"pixels_in_any_order_with_repeats", pixels({0, 1, 2, 3}, {{5, 6}, {0, 0}, {2, 3}, {0, 0}})},
    {"pixels_of_chosen_bands", pixels({3, 1, 1}, {{4, 2}, {1, 6}})},
};

using LayoutParam = std::tuple<Interleave, SampleType, bool>;

// Parameterised by layout and selection, each test writes its files in its own temporary
// directory.
class PartialRead : public ::testing::TestWithParam<std::tuple<LayoutParam, SelectionCase>> {
protected:
    TempDir dir_;
};

// The selected values of the whole result `whole` (bands x lines x width).
Floats sliced(const Floats& whole, const ResultSelection& s) {
    Floats out;
    for (const size_t band : s.bands) {
        for (const LinePiece& piece : s.pieces) {
            for (size_t j = 0; j < s.sampleCount; ++j) {
                out.push_back(
                    whole[(band * kLines + piece.line) * kWidth + piece.column + j * s.sampleStep]);
            }
        }
    }
    return out;
}

TEST_P(PartialRead, EqualsTheSliceOfTheWholeConversionInEveryMode) {
    const auto& [layoutParam, selectionCase] = GetParam();
    const auto& [interleave, type, swap] = layoutParam;
    // Swapped captures also get a 3-byte header, so the offset is exercised together with byte
    // order.
    const SampleLayout layout{swap ? size_t{3} : 0, swap, interleave, type};
    const std::string capture = dir_.write("c.raw", captureBytes(layout)).string();
    const std::string dark = dir_.write("d.raw", referenceBytes(1)).string();
    const std::string white = dir_.write("w.raw", referenceBytes(40)).string();
    const ResultSelection& selection = selectionCase.selection;
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        // Empty reference paths mean the conversion runs without dark and white references.
        const CaptureFiles files{capture, mode.calibrate ? dark : "", mode.calibrate ? white : ""};
        const CaptureConversion c = openConversion(
            files, kWidth, kBands, ConversionSteps{1.0f, mode.normalize, mode.derive},
            CaptureLayouts{layout});
        // The whole result, converted in one go, is what every selection is compared against.
        Floats whole(c.outputSize());
        c.convertAll(whole.data());
        const CubeExtrema extrema = c.extrema();
        // Into a destination with a spare sample at the end of each row.
        const size_t rowLength = selection.sampleCount + 1;
        // Every float starts at -1, so a write into a spare slot shows up. Bands are pieces *
        // rowLength floats apart and rows rowLength apart.
        Floats part(selection.bands.size() * selection.pieces.size() * rowLength, -1.0f);
        c.convertSelection(selection, &extrema,
                           CubeView{part.data(), selection.pieces.size() * rowLength, rowLength});
        Floats got;
        // The loop visits each band and piece in turn. With no pieces, part is empty, so got stays
        // empty and matches the empty slice.
        for (size_t row = 0; row * rowLength < part.size(); ++row) {
            got.insert(got.end(), part.begin() + row * rowLength,
                       part.begin() + row * rowLength + selection.sampleCount);
            EXPECT_EQ(part[row * rowLength + selection.sampleCount], -1.0f) << "row " << row;
        }
        expectSameBits(got, sliced(whole, selection));
    }
}

// Each of the five types appears in all three interleaves. uint8 is never swapped, since a
// one-byte sample has no byte order.
const LayoutParam kLayouts[] = {
    {Interleave::bsq, SampleType::uint16, false},  {Interleave::bsq, SampleType::int16, true},
    {Interleave::bsq, SampleType::float32, false}, {Interleave::bsq, SampleType::float64, true},
    {Interleave::bsq, SampleType::uint8, false},   {Interleave::bil, SampleType::uint16, true},
    {Interleave::bil, SampleType::int16, false},   {Interleave::bil, SampleType::float32, true},
    {Interleave::bil, SampleType::float64, false}, {Interleave::bil, SampleType::uint8, false},
    {Interleave::bip, SampleType::uint16, false},  {Interleave::bip, SampleType::int16, true},
    {Interleave::bip, SampleType::float32, false}, {Interleave::bip, SampleType::float64, true},
    {Interleave::bip, SampleType::uint8, false},
};

// The name joins the interleave (indexed by its enum value), the dtype of the matching sampleTypes
// entry and a suffix for swapped bytes.
std::string layoutName(const LayoutParam& layout) {
    const auto& [interleave, type, swap] = layout;
    const char* names[] = {"bsq", "bil", "bip"};
    std::string name = names[static_cast<int>(interleave)];
    for (const SampleTypeName& entry : sampleTypes) {
        if (entry.type == type) name += std::string("_") + entry.dtype;
    }
    return name + (swap ? "_swapped" : "");
}

// Each test is named after its layout and then its selection.
INSTANTIATE_TEST_SUITE_P(Layouts, PartialRead,
                         ::testing::Combine(::testing::ValuesIn(kLayouts),
                                            ::testing::ValuesIn(kSelections)),
                         [](const auto& info) {
                             return layoutName(std::get<0>(info.param)) + "_" +
                                    std::get<1>(info.param).name;
                         });

// A file that records the ranges asked of it.
class RecordingSource : public ByteSource {
public:
    // log is borrowed and must outlive the source. Ranges are appended in the order they are asked
    // for.
    RecordingSource(const std::string& path, std::vector<ByteRange>* log)
        : file_(path), log_(log) {}
    const std::string& name() const override { return file_.name(); }
    size_t byteSize() const override { return file_.byteSize(); }
    // The whole batch is recorded before it is passed on to the real file, so its order is kept.
    void readRanges(const ByteRange* ranges, size_t count, void* dst) const override {
        log_->insert(log_->end(), ranges, ranges + count);
        file_.readRanges(ranges, count, dst);
    }

private:
    RegularFile file_;
    std::vector<ByteRange>* log_;
};

struct RangesCase {
    const char* name;
    Interleave interleave;
    bool derive;
    ResultSelection selection;
    std::vector<ByteRange> expected;  // (offset, length) in bytes of uint16 samples
};

// Width 7, 5 bands, 6 lines of 2-byte samples: a band-sequential band is 84 bytes, a
// band-interleaved line 70.
const RangesCase kRanges[] = {
    {"bsq_whole_bands_are_one_range_each",
     Interleave::bsq,
     false,
     windowSelection({2, 0}, Stride{0, kLines, 1}, Stride{0, kWidth, 1}),
     {{0, 84}, {168, 84}}},
    {"bsq_a_sample_range_per_line",
     Interleave::bsq,
     false,
     windowSelection({1}, Stride{1, 4, 1}, Stride{2, 5, 1}),
     {{102, 6}, {116, 6}, {130, 6}}},
    {"bsq_a_sample_step_reads_the_covering_range",
     Interleave::bsq,
     false,
     windowSelection({0}, Stride{2, 3, 1}, Stride{1, 7, 4}),
     {{30, 10}}},
    {"bsq_line_steps_read_each_line_apart",
     Interleave::bsq,
     false,
     windowSelection({4}, Stride{0, kLines, 3}, Stride{0, kWidth, 1}),
     {{336, 14}, {378, 14}}},
    {"bsq_a_ratio_reads_the_band_above_too",
     Interleave::bsq,
     true,
     windowSelection({1}, Stride{0, 2, 1}, Stride{0, kWidth, 1}),
     {{84, 28}, {168, 28}}},
    {"bil_every_band_of_neighbouring_lines_is_one_range",
     Interleave::bil,
     false,
     windowSelection({0, 1, 2, 3, 4}, Stride{1, 3, 1}, Stride{0, kWidth, 1}),
     {{70, 140}}},
    {"bil_bands_apart_are_ranges_apart",
     Interleave::bil,
     false,
     windowSelection({3, 1}, Stride{0, 2, 1}, Stride{0, kWidth, 1}),
     {{14, 14}, {42, 14}, {84, 14}, {112, 14}}},
    {"bil_neighbouring_bands_are_one_range",
     Interleave::bil,
     false,
     windowSelection({2, 1}, Stride{0, 2, 1}, Stride{0, kWidth, 1}),
     {{14, 28}, {84, 28}}},
    {"bil_a_sample_range_per_band",
     Interleave::bil,
     false,
     windowSelection({0, 4}, Stride{3, 4, 1}, Stride{5, 7, 1}),
     {{220, 4}, {276, 4}}},
    {"bip_the_pixels_from_the_first_band_to_the_last",
     Interleave::bip,
     false,
     windowSelection({0}, Stride{2, 3, 1}, Stride{1, 3, 1}),
     {{150, 12}}},
    {"bip_lines_of_some_bands_are_ranges_apart",
     Interleave::bip,
     false,
     windowSelection({3, 1}, Stride{0, 2, 1}, Stride{0, kWidth, 1}),
     {{2, 66}, {72, 66}}},
    {"bip_whole_lines_are_one_range",
     Interleave::bip,
     false,
     windowSelection({0, 1, 2, 3, 4}, Stride{0, kLines, 1}, Stride{0, kWidth, 1}),
     {{0, 420}}},
    {"bsq_pixels_a_sample_per_band",
     Interleave::bsq,
     false,
     pixels({2, 0}, {{4, 5}, {0, 0}}),
     {{66, 2}, {0, 2}, {234, 2}, {168, 2}}},
    {"bil_pixels_a_sample_per_band",
     Interleave::bil,
     false,
     pixels({0, 1}, {{4, 5}}),
     {{290, 2}, {304, 2}}},
    {"bip_pixels_their_run_of_bands",
     Interleave::bip,
     false,
     pixels({3, 1}, {{4, 5}, {4, 6}}),
     {{332, 6}, {342, 6}}},
    {"bip_neighbouring_whole_pixels_are_one_range",
     Interleave::bip,
     false,
     pixels({0, 1, 2, 3, 4}, {{0, 0}, {0, 1}}),
     {{0, 20}}},
};

class RangesRead : public ::testing::TestWithParam<RangesCase> {
protected:
    TempDir dir_;
};

TEST_P(RangesRead, AreOnlyThoseThatHoldTheSelection) {
    const RangesCase& c = GetParam();
    // Using uint16 in host order with no header lets each expected offset follow from the layout
    // alone.
    const SampleLayout layout{0, false, c.interleave, SampleType::uint16};
    const std::string path = dir_.write("c.raw", captureBytes(layout)).string();
    std::vector<ByteRange> log;
    // No references are given, so only the capture is read, through the recording source.
    const CaptureConversion conversion(
        LineSource(std::make_unique<RecordingSource>(path, &log), kWidth, kBands, layout),
        std::nullopt, ConversionSteps{1.0f, false, c.derive});
    const ResultSelection& s = c.selection;
    // The destination exactly fits the selection: bands are pieces * sampleCount floats apart and
    // rows sampleCount apart.
    Floats out(s.bands.size() * s.pieces.size() * s.sampleCount);
    conversion.convertSelection(
        s, nullptr, CubeView{out.data(), s.pieces.size() * s.sampleCount, s.sampleCount});
    // Both count and order are fixed. For band-sequential pixels of bands {2, 0} at (4, 5) and (0,
    // 0), band 0 comes first at (4 * 7 + 5) * 2 = 66 and then 0, followed by band 2 at 168 + 66 =
    // 234 and 168.
    ASSERT_EQ(log.size(), c.expected.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].offset, c.expected[i].offset) << "range " << i;
        EXPECT_EQ(log[i].length, c.expected[i].length) << "range " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Selections, RangesRead, ::testing::ValuesIn(kRanges),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PartialReadChecks, SelectionsOutsideTheResultAreRefused) {
    TempDir dir;
    const SampleLayout layout{};
    const std::string path = dir.write("c.raw", captureBytes(layout)).string();
    // With the derivative the result has bands 0 to 3 over seven columns and six lines, which
    // bounds what a selection may ask.
    const CaptureConversion c = openConversion(
        {path, "", ""}, kWidth, kBands, ConversionSteps{1.0f, false, true}, CaptureLayouts{layout});
    const ResultSelection refused[] = {
        windowSelection({}, Stride{0, 1, 1}, Stride{0, kWidth, 1}),
        windowSelection({4}, Stride{0, 1, 1}, Stride{0, kWidth, 1}),  // 4 bands after ratios
        windowSelection({0}, Stride{0, 1, 1}, Stride{0, 0, 1}),
        windowSelection({0}, Stride{0, 1, 1}, Stride{0, 8, 1}),
        ResultSelection{{0}, {{0, 1}}, 2, 0},  // no step between samples
        windowSelection({0}, Stride{6, 7, 1}, Stride{0, kWidth, 1}),
        ResultSelection{{0}, {{0, 2}}, 3, 3},  // columns 2, 5 and 8
        pixels({0}, {{0, 7}}),
    };
    // The 8 x 8 destination is larger than any of these selections needs, so the refusal comes
    // from the selection itself.
    Floats out(64);
    for (const ResultSelection& s : refused) {
        EXPECT_THROW(c.convertSelection(s, nullptr, CubeView{out.data(), 8, 8}),
                     std::runtime_error);
    }
    // A normalising conversion given no extrema refuses even this one-pixel selection.
    const CaptureConversion normalizing = openConversion(
        {path, "", ""}, kWidth, kBands, ConversionSteps{1.0f, true, false}, CaptureLayouts{layout});
    EXPECT_THROW(
        normalizing.convertSelection(pixels({0}, {{0, 0}}), nullptr, CubeView{out.data(), 1, 1}),
        std::runtime_error);
}

TEST(PartialReadChecks, TheCaptureCheckRunsBeforeTheReferencesAreRead) {
    TempDir dir;
    const std::string path = dir.write("c.raw", captureBytes(SampleLayout{})).string();
    const std::string empty = dir.write("empty.raw", "").string();
    size_t heightSeen = 0;
    // The check receives the opened capture. Recording its height and then throwing shows it ran,
    // and the references are never read.
    const auto refuse = [&](const LineSource& capture) {
        heightSeen = capture.height();
        throw std::invalid_argument("refused");
    };
    // The references hold no line: reading them would fail with another message.
    EXPECT_THROW(openConversion({path, empty, empty}, kWidth, kBands, ConversionSteps{},
                                CaptureLayouts{}, refuse),
                 std::invalid_argument);
    // The check saw all six lines, so the capture was opened and measured before it refused.
    EXPECT_EQ(heightSeen, kLines);
}

}  // namespace
