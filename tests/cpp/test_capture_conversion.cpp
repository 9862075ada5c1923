/*
 * Exercises CaptureConversion, which reads a raw cube and optional dark and white references and
 * produces band-sequential float output. The checks cover four things: windows of lines match
 * whole conversions bit for bit; failures throw runtime_error with exact messages and print
 * nothing; interleave, sample type, byte order and header offset leave the values unchanged; and
 * extrema agree with an ExtremaScan. The Conversion fixture keeps every file of a test in one
 * TempDir. window converts a run of lines into a fresh array so it can be compared with
 * convertAll. CaptureExtrema reruns one check over many sample types and calibrations.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_conversion.h"
#include "float_bits.h"
#include "temp_dir.h"

namespace {

using Samples = std::vector<std::uint16_t>;

// Fixture whose helpers place every file of a test in one TempDir: writeSamples stores unsigned
// 16-bit samples in host order with no header and returns the path, while missing only builds a
// path and creates nothing.
class Conversion : public ::testing::Test {
protected:
    std::string writeSamples(const std::string& name, const Samples& samples) {
        return dir_
            .write(name, std::string(reinterpret_cast<const char*>(samples.data()),
                                     samples.size() * sizeof(std::uint16_t)))
            .string();
    }
    std::string missing(const std::string& name) const { return (dir_.path() / name).string(); }

    TempDir dir_;
};

// One window of a conversion into a fresh contiguous array.
Floats window(const CaptureConversion& c, size_t first, size_t count,
              const CubeExtrema* e = nullptr) {
    // Output is band-sequential: each output band holds count lines of width values, so band b
    // starts at b * count * width, the band stride handed to the view.
    Floats out(c.outputBands() * count * c.width());
    c.convertLines(first, count, e, CubeView{out.data(), count * c.width(), c.width()});
    return out;
}

TEST_F(Conversion, WindowsMatchTheWholeResultAndPrintNothing) {
    // Width 2, 3 bands, 5 lines, calibrated, normalised and derived.
    Samples cube(30), dark(12, 1), white(12);
    // Cube values run from 3 to 25. Dark is two lines of 1s and white rises from 40 to 51, so
    // every white sample exceeds its dark one.
    for (size_t i = 0; i < cube.size(); ++i) cube[i] = static_cast<std::uint16_t>(3 + (i * 7) % 23);
    for (size_t i = 0; i < white.size(); ++i) white[i] = static_cast<std::uint16_t>(40 + i);
    const CaptureFiles files{writeSamples("c.raw", cube), writeSamples("d.raw", dark),
                             writeSamples("w.raw", white)};
    ::testing::internal::CaptureStdout();
    const CaptureConversion c =
        openConversion(files, 2, 3, ConversionSteps{1, true, true}, CaptureLayouts{});
    // Every window gets these same extrema, so each window must normalise with the range of the
    // whole cube, not with the range of its own lines.
    const CubeExtrema e = c.extrema();
    Floats whole(c.outputSize());
    c.convertAll(whole.data());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Three input bands give two output bands when deriving.
    ASSERT_EQ(c.outputBands(), 2u);
    // Each window runs from line first to the last line. In the whole array band b holds 10 values
    // (5 lines of width 2), so window value i of band b sits at b*10 + first*2 + i. For first = 3,
    // b = 1, i = 1: part index 1*4+1 = 5 maps to whole index 10+6+1 = 17.
    for (size_t first = 0; first < 5; ++first) {
        const Floats part = window(c, first, 5 - first, &e);
        for (size_t b = 0; b < 2; ++b) {
            for (size_t i = 0; i < (5 - first) * 2; ++i) {
                // Comparing bits keeps NaN payloads and the sign of zero, which == would not.
                EXPECT_EQ(bitsOf(part[b * (5 - first) * 2 + i]),
                          bitsOf(whole[b * 10 + first * 2 + i]));
            }
        }
    }
    // This view is what window would build for one line, so the only difference from the calls
    // above is the null extrema passed to a normalising conversion.
    EXPECT_THROW(c.convertLines(0, 1, nullptr, CubeView{whole.data(), 2, 2}), std::runtime_error);
}

TEST_F(Conversion, FailuresAreExceptionsWithoutMessages) {
    // Four samples are two lines of width 2 with one band.
    const std::string cube = writeSamples("c.raw", Samples{1, 2, 3, 4});
    // One sample is 2 bytes, less than the 4 bytes of a line.
    const std::string empty = writeSamples("empty.raw", Samples{1});
    // Three samples are 6 bytes: one whole line and half of another.
    const std::string oddSize = writeSamples("odd.raw", Samples{1, 2, 3});
    // Each case pairs files with the exact what() text. An empty path means that reference is not
    // given; only a named but absent file raises a missing-file message.
    struct Case {
        CaptureFiles files;
        std::string message;
    } cases[] = {
        {{missing("absent.raw"), "", ""},
         "Can't find the cube file. Make sure you point at the correct location."},
        {{cube, missing("d.raw"), ""}, "Can't find the dark reference file " + missing("d.raw")},
        {{cube, cube, missing("w.raw")}, "Can't find the white reference file " + missing("w.raw")},
        {{empty, "", ""},
         "The capture " + empty + " holds no whole line of 2 samples x 1 bands (2 bytes)"},
        {{cube, empty, cube},
         "The dark reference " + empty + " holds no whole line of 2 samples x 1 bands (2 bytes)"},
        {{cube, cube, oddSize},
         "The white reference " + oddSize +
             " holds 6 bytes, not a whole number of lines of 2 samples "
             "x 1 bands of unsigned 16-bit samples (4 bytes each); if it is laid out otherwise, "
             "give its header"},
    };
    // Stdout is captured per case, so a failure that prints as well as throws is caught.
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        try {
            openConversion(c.files, 2, 1, ConversionSteps{}, CaptureLayouts{});
            // Reached only if opening succeeds, which no case here may do.
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    // A cube with no references opens without error.
    const CaptureConversion c =
        openConversion({cube, "", ""}, 2, 1, ConversionSteps{}, CaptureLayouts{});
    // The window starts at the second and last line of the cube and asks for two lines, one past
    // the end.
    EXPECT_THROW(window(c, 1, 2), std::runtime_error);
}

TEST_F(Conversion, CapturesOfMoreThanSixteenBitsOfLines) {
    // A sparse file of 70000 lines of width 2 and one band, with values near both ends.
    const size_t lines = 70000;
    const std::string path = missing("tall.raw");
    {
        // Only the first and last lines are written. Seeking past the end leaves a gap that reads
        // back as zeros, so every line between them is zero.
        std::ofstream out(path, std::ios::binary);
        const Samples first{7, 8}, last{65534, 65535};
        out.write(reinterpret_cast<const char*>(first.data()), 4);
        // (lines - 1) * 4 = 279996 bytes is the start of the last line, making the file 280000
        // bytes long.
        out.seekp(static_cast<std::streamoff>((lines - 1) * 4));
        out.write(reinterpret_cast<const char*>(last.data()), 4);
    }
    const CaptureConversion c =
        openConversion({path, "", ""}, 2, 1, ConversionSteps{}, CaptureLayouts{});
    // 70000 lines need more than 16 bits to count.
    EXPECT_EQ(c.height(), lines);
    expectSameBits(window(c, 0, 2), Floats{7, 8, 0, 0});
    expectSameBits(window(c, lines - 2, 2), Floats{0, 0, 65534, 65535});
    const CubeExtrema e = c.extrema();
    // The zero lines give the minimum and the last sample gives the maximum.
    expectSameBits({e.min, e.max}, {0, 65535});
}

TEST_F(Conversion, EveryInterleaveGivesTheSameWindows) {
    // Width 3, 4 bands, 5 lines stored in each interleave; calibrated, every step.
    const size_t width = 3, bands = 4, lines = 5;
    Samples bil(width * bands * lines), bsq(bil.size()), bip(bil.size());
    for (size_t y = 0; y < lines; ++y) {
        for (size_t b = 0; b < bands; ++b) {
            for (size_t x = 0; x < width; ++x) {
                // Each value depends on line, band and column and lies in 5..44. Each store puts
                // it at the index its interleave gives: bil orders by line then band, bsq by band
                // then line, and bip by line then column.
                const auto v = static_cast<std::uint16_t>(5 + (y * 31 + b * 7 + x * 3) % 40);
                bil[(y * bands + b) * width + x] = v;
                bsq[(b * lines + y) * width + x] = v;
                bip[(y * width + x) * bands + b] = v;
            }
        }
    }
    // Dark is one line of 2s and white is two lines of 60s, so every span is positive.
    Samples dark(width * bands, 2), white(width * bands * 2, 60);
    const std::string darkPath = writeSamples("d.raw", dark),
                      whitePath = writeSamples("w.raw", white);
    const std::pair<Interleave, std::string> files[] = {
        {Interleave::bil, writeSamples("c.bil", bil)},
        {Interleave::bsq, writeSamples("c.bsq", bsq)},
        {Interleave::bip, writeSamples("c.bip", bip)}};
    // All four combinations of normalising and deriving are run for each interleave.
    for (const bool normalize : {false, true}) {
        for (const bool derive : {false, true}) {
            std::vector<Floats> results;
            for (const auto& [interleave, path] : files) {
                SampleLayout layout;
                layout.interleave = interleave;
                const CaptureConversion c =
                    openConversion({path, darkPath, whitePath}, width, bands,
                                   ConversionSteps{1, normalize, derive}, CaptureLayouts{layout});
                const CubeExtrema e = c.extrema();
                Floats all(c.outputSize());
                c.convertAll(all.data());
                const Floats part = window(c, 1, 3, &e);
                all.insert(all.end(), part.begin(), part.end());
                results.push_back(all);
            }
            // bsq and bip must match bil bit for bit.
            expectSameBits(results[1], results[0]);
            expectSameBits(results[2], results[0]);
        }
    }
}

// The bytes of `values` stored as samples of `type`.
std::string storedAs(SampleType type, const std::vector<double>& values) {
    std::string bytes;
    // Appends the sample's bytes in host order; the cast in each case decides the stored type and
    // width.
    const auto append = [&](auto sample) {
        bytes.append(reinterpret_cast<const char*>(&sample), sizeof sample);
    };
    for (double v : values) {
        switch (type) {
            case SampleType::uint8:
                append(static_cast<std::uint8_t>(v));
                break;
            case SampleType::int16:
                append(static_cast<std::int16_t>(v));
                break;
            case SampleType::uint16:
                append(static_cast<std::uint16_t>(v));
                break;
            case SampleType::float32:
                append(static_cast<float>(v));
                break;
            case SampleType::float64:
                append(v);
                break;
            default:
                // Only the types used by the cases can be written.
                throw std::logic_error("no test writes this type");
        }
    }
    return bytes;
}

// One parameter set: cube samples stored as type, with optional one-line dark and white
// references.
struct ExtremaCase {
    const char* name;
    SampleType type;
    std::vector<double> cube;       // 3 lines of 2 bands of width 2, band-interleaved
    Samples dark = {}, white = {};  // one line each; none when empty
};

// Parameterised over ExtremaCase while reusing the Conversion fixture's temporary directory.
class CaptureExtrema : public Conversion, public ::testing::WithParamInterface<ExtremaCase> {};

// Whether the extrema come from the column ranges or from a scan, they are what
// a scan of the calibrated cube in band-sequential order finds, and the
// normalised result is built from them.
TEST_P(CaptureExtrema, AreTheBandSequentialScansAndNormaliseTheResult) {
    const ExtremaCase& c = GetParam();
    // Only the cube is stored as the case's type; the references are written as unsigned 16-bit
    // samples.
    CaptureFiles files{dir_.write("c.raw", storedAs(c.type, c.cube)).string(), "", ""};
    // Cases give dark and white together or not at all.
    if (!c.dark.empty()) {
        files.dark = writeSamples("d.raw", c.dark);
        files.white = writeSamples("w.raw", c.white);
    }
    SampleLayout layout;
    layout.type = c.type;
    const auto open = [&](bool normalize, bool derive) {
        return openConversion(files, 2, 2, ConversionSteps{1, normalize, derive},
                              CaptureLayouts{layout});
    };
    // Neither normalised nor derived, this output is band 0's six values followed by band 1's six.
    const CaptureConversion plain = open(false, false);
    Floats values(plain.outputSize());
    plain.convertAll(values.data());
    // Scanning the plain output gives the reference extrema the conversion must reproduce.
    ExtremaScan scan(values[0], 3);
    scan.offer(InterleavedLines{values.data(), 3, 2, 2, 6, 2}, 0);
    const CubeExtrema e = scan.result();

    const CaptureConversion normalized = open(true, true);
    // Extrema must not depend on how many threads split the lines.
    for (size_t threads : {1, 2, 5}) {  // 5: more threads than lines
        const CubeExtrema found = normalized.extrema(threads);
        expectSameBits({found.min, found.max}, {e.min, e.max});
    }
    Floats expected(6);
    // The expected result subtracts the minimum, divides by the maximum, and takes band 1 over
    // band 0 minus one at each of the six positions of the single output band.
    const auto n = [&](float v) { return (v - e.min) / e.max; };
    for (size_t i = 0; i < 6; ++i) expected[i] = n(values[6 + i]) / n(values[i]) - 1.0f;
    Floats result(normalized.outputSize());
    normalized.convertAll(result.data());
    // Compared bitwise, so NaN, infinities and -0 produced by zero or negative spans must come out
    // identically.
    expectSameBits(result, expected);
}

// Shared by the float cases below.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The cases cover each sample type, with and without calibration, and the values that decide
// extrema. These include a zero minimum, white below dark, white equal to dark, -0, a leading NaN,
// a NaN column, infinities, and doubles beyond float range.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureExtrema,
    ::testing::Values(
        ExtremaCase{
            "uint16_zero_minimum", SampleType::uint16, {5, 0, 7, 9, 3, 4, 8, 2, 6, 1, 0, 11}},
        ExtremaCase{"uint16_calibrated",
                    SampleType::uint16,
                    {5, 6, 7, 9, 3, 4, 8, 2, 6, 1, 30, 11},
                    {1, 1, 1, 2},
                    {40, 41, 42, 43}},
        // Band 0's white lies below its dark: the order of its values turns round.
        ExtremaCase{"negative_spans",
                    SampleType::uint16,
                    {5, 6, 7, 9, 3, 4, 8, 2, 6, 1, 30, 11},
                    {50, 50, 1, 1},
                    {10, 20, 40, 40}},
        // Column 0 of band 0 has white = dark: infinities and a NaN, which leads.
        ExtremaCase{"zero_span",
                    SampleType::uint16,
                    {3, 6, 7, 9, 5, 4, 8, 2, 1, 1, 30, 11},
                    {3, 3, 3, 3},
                    {3, 9, 9, 9}},
        // Samples equal to the dark mean under a negative span give -0, the maximum.
        ExtremaCase{"negative_zero_maximum",
                    SampleType::uint16,
                    {5, 6, 7, 9, 5, 8, 8, 5, 6, 7, 30, 11},
                    {5, 5, 5, 5},
                    {2, 2, 2, 2}},
        ExtremaCase{"int16_negative", SampleType::int16, {-5, 6, 7, -9, 3, 4, 8, 2, 6, 1, 3, 11}},
        ExtremaCase{"uint8_calibrated",
                    SampleType::uint8,
                    {5, 6, 7, 9, 3, 4, 8, 2, 6, 1, 255, 11},
                    {1, 1, 1, 1},
                    {40, 40, 40, 40}},
        // Line 0 of band 1 holds -0, line 1 of band 0 holds +0, which comes first
        // in band-sequential order.
        ExtremaCase{"float32_nan_and_signed_zeros",
                    SampleType::float32,
                    {1, nan, -0.0, 2, 0.0, 3, 4, 5, 6, 7, 8, 9}},
        ExtremaCase{
            "float32_leading_nan", SampleType::float32, {nan, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2}},
        // Column 1 of band 0 is NaN on every line.
        ExtremaCase{"float32_nan_column",
                    SampleType::float32,
                    {1, nan, 2, -inf, 3, nan, inf, 2, 6, nan, 4, 5}},
        ExtremaCase{"float64_beyond_float",
                    SampleType::float64,
                    {1, 1e39, 2, 3, 4, 5, -1e39, 2, 6, 7, 4, 5},
                    {0, 0, 0, 0},
                    {2, 2, 2, 2}}),
    [](const ::testing::TestParamInfo<ExtremaCase>& info) { return std::string(info.param.name); });

// The file is 11 bytes: a 3-byte header, then four samples. With offset 3 and swapped bytes, 01 02
// reads as 0x0102, 00 05 as 5, and ff ff as 65535.
TEST_F(Conversion, HeaderOffsetAndSwappedBytes) {
    const std::string path =
        dir_.write("o.raw", std::string("HDR") + std::string("\x01\x02\x00\x05\x00\x00\xff\xff", 8))
            .string();
    const CaptureConversion c = openConversion({path, "", ""}, 2, 1, ConversionSteps{},
                                               CaptureLayouts{SampleLayout{3, true}});
    expectSameBits(window(c, 0, 2), Floats{0x0102, 0x0005, 0, 65535});
    // An offset of 12 lies past the end of the 11-byte file, so opening throws.
    EXPECT_THROW(openConversion({path, "", ""}, 2, 1, ConversionSteps{},
                                CaptureLayouts{SampleLayout{12, false}}),
                 std::runtime_error);
}

}  // namespace
