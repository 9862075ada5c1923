/*
 * Tests EnviParser, which reads raw 16-bit captures, may calibrate them against dark and white
 * reference captures, applies a gain, and lays lines out band by band as floats, with optional
 * normalisation and a band-ratio derivative. The CaptureFiles fixture writes bytes or samples into
 * a fresh temporary directory and owns one parser per test. Standard output is captured because
 * several failures are printed as well as thrown, and tests compare both texts exactly. They also
 * check that a failed read leaves the output buffer as it was, and that a missing capture leaves
 * the height unchanged.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "envi_parser.h"
#include "float_bits.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using Samples = std::vector<std::uint16_t>;

namespace {

class CaptureFiles : public ::testing::Test {
protected:
    std::string writeBytes(const std::string& name, const std::string& bytes) {
        return dir_.write(name, bytes).string();
    }
    // Writes the samples' bytes in host byte order, which readRawENVI reads back as they are.
    std::string writeSamples(const std::string& name, const Samples& samples) {
        return writeBytes(name, std::string(reinterpret_cast<const char*>(samples.data()),
                                            samples.size() * sizeof(std::uint16_t)));
    }
    // Path of a file in the temporary directory that is never created.
    std::string missing(const std::string& name) const { return (dir_.path() / name).string(); }

    TempDir dir_;
    EnviParser parser_;
};

struct ReadCase {
    size_t bytes;
    size_t expectedSamples;  // kept after truncation; 0 means the read must fail
    // What readRawENVI returns: the samples in the file, bytes / 2 rounded down, including those
    // of the dropped partial line.
    size_t expectedCount;
};

class ReadRawCases : public CaptureFiles, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadRawCases, KeepsWholeLinesAndRejectsOneLineOrLess) {
    const ReadCase c = GetParam();
    std::string bytes(c.bytes, '\0');
    // Byte i holds i mod 256, so each sample's value shows which two bytes formed it.
    for (size_t i = 0; i < c.bytes; ++i) bytes[i] = static_cast<char>(i);
    std::string path = writeBytes("raw.bin", bytes);
    // Prefilled so a failed read can be checked to leave dst as it was.
    Samples dst{7, 7};
    ::testing::internal::CaptureStdout();
    if (c.expectedSamples == 0) {
        try {
            // Width 4 by 2 bands makes a line of 8 samples, 16 bytes; a file of one line or less
            // yields no height.
            parser_.readRawENVI(dst, path, 4, 2);
            FAIL() << "expected a height error";
        } catch (const std::runtime_error& e) {
            // The same text, newline included, is thrown and printed to standard output; Size
            // counts samples, not bytes.
            const std::string expected =
                "Cannot deduce height from file raw.bin. Size = " + std::to_string(c.bytes / 2) +
                " is not a multiple of (Width = 4 * Bands = 2)\n";
            EXPECT_EQ(e.what(), expected);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
        }
        EXPECT_EQ(dst, (Samples{7, 7}));
        return;
    }
    EXPECT_EQ(parser_.readRawENVI(dst, path, 4, 2), c.expectedCount);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(dst.size(), c.expectedSamples);
    for (size_t i = 0; i < dst.size(); ++i) {
        // Host (little-endian) byte order: bytes 2i, 2i+1 make sample i.
        EXPECT_EQ(dst[i], static_cast<std::uint16_t>(((2 * i + 1) & 0xff) << 8 | ((2 * i) & 0xff)));
    }
}

// 16 bytes is exactly one line and still fails; 18 bytes keep one line, 8 of their 9 samples; 41
// bytes keep two lines, 16 of 20 samples, and their odd last byte never forms a sample.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadRawCases,
                         ::testing::Values(ReadCase{0, 0, 0}, ReadCase{1, 0, 0},
                                           ReadCase{16, 0, 0},   // exactly one line
                                           ReadCase{18, 8, 9},   // one line and a sample
                                           ReadCase{41, 16, 20}  // odd last byte never read
                                           ));

TEST_F(CaptureFiles, HeightMessageShowsOnlyTheBaseNameAndIsBounded) {
    std::string shortPath = "no_separator_here.raw";
    Samples dst;
    ::testing::internal::CaptureStdout();
    // A path that cannot be opened fails before any height message, so nothing is printed.
    EXPECT_THROW(parser_.readRawENVI(dst, shortPath, 4, 2), std::runtime_error);  // cannot open
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    std::string longName(300, 'n');
    // With a 200-character base name the full message would pass 254 characters, so it is cut to
    // 254; it still starts with the base name, and no '/' shows that the directory part is left
    // out.
    std::string path = writeBytes(longName.substr(0, 200), "");
    ::testing::internal::CaptureStdout();
    try {
        parser_.readRawENVI(dst, path, 4, 2);
        FAIL();
    } catch (const std::runtime_error& e) {
        std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(e.what()).size(), 254u);
        EXPECT_EQ(printed, e.what());
        EXPECT_EQ(printed.rfind("Cannot deduce height from file " + longName.substr(0, 200), 0),
                  0u);
        EXPECT_EQ(printed.find('/'), std::string::npos);
    }
}

TEST_F(CaptureFiles, OpenErrorsNameTheWholePath) {
    Samples dst;
    // Unlike the height message, an open failure names the whole path.
    std::string path = missing("absent.raw");
    try {
        parser_.readRawENVI(dst, path, 4, 2);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot open file: " + path);
    }
}

TEST(PathFunctions, BaseNameAndExistence) {
    // getBaseName gives the text after the last '/', and an empty string when there is no '/' or
    // nothing follows it.
    EXPECT_EQ(getBaseName("a/b/c.raw"), "c.raw");
    EXPECT_EQ(getBaseName("c.raw"), "");
    EXPECT_EQ(getBaseName("a/b/"), "");
    EXPECT_FALSE(fileExists("/nonexistent/cubelift/file"));
    EXPECT_TRUE(fileExists("/proc/self/exe"));
}

// Zero width or zero bands is refused with a 'must be at least 1' message, before either could be
// used as a divisor.
TEST_F(CaptureFiles, RejectsEmptyGeometryBeforeDividing) {
    std::string path = writeSamples("c.raw", Samples(64, 1));
    Samples dst;
    for (auto wb : {std::pair<UInt16, UInt16>{0, 2}, {4, 0}}) {
        try {
            parser_.readRawENVI(dst, path, wb.first, wb.second);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("must be at least 1"), std::string::npos);
        }
    }
}

// With width and bands 1 each sample is a line, so 65537 samples exceed the 16-bit height and are
// refused, while 65535 still fit and are all returned.
TEST_F(CaptureFiles, RejectsMoreLinesThanSixteenBitsHold) {
    std::string path = writeSamples("tall.raw", Samples(65537, 3));
    Samples dst;
    try {
        parser_.readRawENVI(dst, path, 1, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  path + " holds 65537 lines; at most 65535 lines are supported");
    }
    std::string fits = writeSamples("fits.raw", Samples(65535, 3));
    EXPECT_EQ(parser_.readRawENVI(dst, fits, 1, 1), 65535u);
}

// Directories, FIFOs and devices pass fileExists but must be refused as not regular files before
// reading; opening a FIFO for reading waits for a writer, and /dev/zero never ends.
TEST_F(CaptureFiles, RejectsNonRegularFilesWithoutBlocking) {
#ifdef _WIN32
    const std::string others[] = {dir_.path().string(), std::string("NUL")};
#else
    std::string fifo = missing("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string others[] = {dir_.path().string(), fifo, std::string("/dev/zero")};
#endif
    for (const std::string& path : others) {
        EXPECT_TRUE(fileExists(path)) << path;
        Samples dst;
        try {
            // The const_cast drops const from the path for readRawENVI's parameter.
            parser_.readRawENVI(dst, const_cast<std::string&>(path), 4, 2);
            FAIL() << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot read " + path + ": not a regular file");
        }
    }
}

TEST(Calibration, WorkedExample) {
    EnviParser parser;
    Floats white{10, 20, 30, 40};  // two lines: means (20, 30)
    Floats dark{0, 10};            // one line: means (0, 10)
    Floats cube{10, 20, 0, 10, 20, 30, 25, 5};
    parser.normalizeENVI(cube, dark, white, 1, EnviParser::elBandInterleaveByLine, 2, 3, 2, 1);
    // The fourth line is beyond cubeRows and stays as it was.
    expectSameBits(cube, Floats{0.5f, 0.5f, 0.0f, 0.0f, 1.0f, 1.0f, 25, 5});
}

// Column 0 has white and dark means both 7, so 2 / 0, 0 / 0 and -2 / 0 give inf, NaN and -inf;
// column 1, with span 40, maps 0 and 90 to -0.25 and 2, unclamped.
TEST(Calibration, EqualMeansAndOutOfRangeValuesAreStoredAsComputed) {
    EnviParser parser;
    Floats white{7, 50};
    Floats dark{7, 10};
    Floats cube{9, 0, 7, 90, 5, 10};
    parser.normalizeENVI(cube, dark, white, 1, EnviParser::elBandInterleaveByLine, 2, 3, 1, 1);
    const float inf = std::numeric_limits<float>::infinity();
    expectSameBits(cube, Floats{inf, -0.25f, std::nanf(""), 2.0f, -inf, 0.0f});
}

TEST(Calibration, MeansAreLineOrderSinglePrecisionSums) {
    // 2^24 + 1 + 1 ... : adding 1s one at a time to 2^24 loses each of them in
    // single precision, while a double sum or another order keeps them.
    EnviParser parser;
    Floats white{16777216.0f, 1, 1, 1};
    Floats dark{0};
    Floats cube{16777216.0f};
    parser.normalizeENVI(cube, dark, white, 1, EnviParser::elBandInterleaveByLine, 1, 1, 4, 1);
    // The float sum stays 2^24, so the white mean is 2^24 / 4 and the result exactly 4.
    expectSameBits(cube, Floats{16777216.0f / (16777216.0f / 4.0f)});
}

// Only band-interleaved-by-line data is calibrated; any other layout throws, with its numeric
// value in the message.
TEST(Calibration, RejectsOtherLayouts) {
    EnviParser parser;
    Floats cube{1}, ref{1};
    for (auto layout : {EnviParser::elBandSequential, EnviParser::elBandInterleaveByPixel}) {
        try {
            parser.normalizeENVI(cube, ref, ref, 1, layout, 1, 1, 1, 1);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("layout " + std::to_string(int{layout})),
                      std::string::npos);
        }
    }
}

TEST(ReLayout, BandInterleavedToBandSequential) {
    EnviParser parser;
    // a0 a1 b0 b1 c0 c1 d0 d1 -> a0 a1 c0 c1 b0 b1 d0 d1
    Floats bil{0, 1, 10, 11, 20, 21, 30, 31};
    // With 2 bands the source rows alternate between bands; the output holds all of band 0's rows,
    // then all of band 1's.
    expectSameBits(parser.BILToTiled(bil, 2, 2, 2), Floats{0, 1, 20, 21, 10, 11, 30, 31});
    bil.push_back(99);  // surplus ignored
    expectSameBits(parser.BILToTiled(bil, 2, 2, 2), Floats{0, 1, 20, 21, 10, 11, 30, 31});
    // Seven floats fall short of the 8 that 2 lines of 2 bands of width 2 need, and the conversion
    // throws.
    bil.resize(7);
    try {
        parser.BILToTiled(bil, 2, 2, 2);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Source image height is not dividable by the number of bands.");
    }
}

// The exact text printed when a reference path is given but no file exists there.
const char* darkMissing =
    "Can't find the dark reference file. Make sure you point at the correct location. Skipping "
    "dark and white correction.\n";
const char* whiteMissing =
    "Can't find the white reference file. Make sure you point at the correct location.Skipping "
    "dark and white correction.\n";

// A missing capture is printed and thrown with the same text, and height keeps its earlier value
// of 77.
TEST_F(CaptureFiles, MissingCaptureThrowsAfterItsMessage) {
    UInt16 height = 77;
    ::testing::internal::CaptureStdout();
    try {
        parser_.makeFloatCube<float>(missing("c.raw"), missing("d"), missing("w"), 2, 1, &height,
                                     1.0f);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Can't find the cube file. Make sure you point at the correct location.");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Can't find the cube file. Make sure you point at the correct location.\n");
    EXPECT_EQ(height, 77);
}

TEST_F(CaptureFiles, ReferenceMessagesAndWhenCalibrationRuns) {
    // Width 2, one band, two lines.
    std::string cube = writeSamples("c.raw", Samples{10, 20, 30, 40});
    std::string dark = writeSamples("d.raw", Samples{0, 10, 0, 10});
    std::string white = writeSamples("w.raw", Samples{20, 30, 20, 30});
    const Floats raw{10, 20, 30, 40};
    const Floats calibrated{0.5f, 0.5f, 1.5f, 1.5f};
    // An empty reference path skips calibration silently; a given but absent one prints its
    // message and also skips. Calibration runs only when both files exist, and when both are
    // absent the dark message is printed first.
    struct Case {
        std::string dark, white, printed;
        const Floats& expected;
    } cases[] = {
        {dark, white, "", calibrated},
        {dark, "", "", raw},
        {"", white, "", raw},
        {"", missing("w"), whiteMissing, raw},
        {missing("d"), white, darkMissing, raw},
        {missing("d"), missing("w"), std::string(darkMissing) + whiteMissing, raw},
    };
    for (const Case& c : cases) {
        UInt16 height = 0;
        ::testing::internal::CaptureStdout();
        Floats result = parser_.makeFloatCube<float>(cube, c.dark, c.white, 2, 1, &height, 1.0f);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        // The height is 2 in every case, with or without calibration.
        EXPECT_EQ(height, 2);
        expectSameBits(result, c.expected);
    }
}

TEST_F(CaptureFiles, GainFollowsCalibration) {
    std::string cube = writeSamples("c.raw", Samples{10, 20, 30, 40});
    std::string dark = writeSamples("d.raw", Samples{0, 10, 0, 10});
    std::string white = writeSamples("w.raw", Samples{20, 30, 20, 30});
    UInt16 height = 0;
    // Gain 2 doubles the calibrated values 0.5 and 1.5.
    expectSameBits(parser_.makeFloatCube<float>(cube, dark, white, 2, 1, &height, 2.0f),
                   Floats{1.0f, 1.0f, 3.0f, 3.0f});
    // A NaN gain reaches every value, so gain is applied without references too.
    for (float v : parser_.makeFloatCube<float>(cube, "", "", 2, 1, &height, std::nanf(""))) {
        EXPECT_TRUE(std::isnan(v));
    }
}

// Ten samples are 2.5 lines of width 2 by 2 bands; the half line is dropped, height is 2, and band
// 0's rows (1 2, 5 6) come before band 1's (3 4, 7 8).
TEST_F(CaptureFiles, PartialLastLineIsDroppedAndLaidOutBandSequentially) {
    // Width 2, 2 bands: 2.5 lines.
    std::string cube = writeSamples("c.raw", Samples{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    UInt16 height = 0;
    expectSameBits(parser_.makeFloatCube<float>(cube, "", "", 2, 2, &height, 1.0f),
                   Floats{1, 2, 5, 6, 3, 4, 7, 8});
    EXPECT_EQ(height, 2);
}

// A one-line dark file fails the height check, printing its base name, and the error ends the
// whole conversion rather than skipping calibration.
TEST_F(CaptureFiles, ShortReferenceFailsTheWholeConversion) {
    std::string cube = writeSamples("c.raw", Samples{10, 20, 30, 40});
    std::string dark = writeSamples("d.raw", Samples{0, 10});  // exactly one line
    std::string white = writeSamples("w.raw", Samples{20, 30, 20, 30});
    UInt16 height = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(parser_.makeFloatCube<float>(cube, dark, white, 2, 1, &height, 1.0f),
                 std::runtime_error);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Cannot deduce height from file d.raw. Size = 2 is not a multiple of (Width = 2 * "
              "Bands = 1)\n");
}

struct PostCase {
    const char* name;
    Samples samples;  // band-interleaved, width 2
    UInt16 bands;
    bool normalize, derive;
    float gain;
    Floats expected;
    // Bands after processing, which expectSameBits alone would not check: deriving over two or
    // more bands leaves one fewer.
    UInt16 expectedBands;
};

class PostProcessing : public CaptureFiles, public ::testing::WithParamInterface<PostCase> {};

TEST_P(PostProcessing, NormalisationAndDerivative) {
    const PostCase& c = GetParam();
    std::string cube = writeSamples("c.raw", c.samples);
    UInt16 bands = c.bands;
    UInt16 height = 0;
    Floats result = parser_.convertCaptureVectorFloat(cube, "", "", 2, &bands, &height, c.gain,
                                                      c.normalize, c.derive);
    expectSameBits(result, c.expected);
    EXPECT_EQ(bands, c.expectedBands);
}

// (4 - 2) / 6 and (6 - 2) / 6 for the normalise case, whose minimum is 2 and maximum 6.
const float third = 2.0f / 6.0f;
const float twoThirds = 4.0f / 6.0f;
const float inf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Steps, PostProcessing,
    ::testing::Values(
        // Divides by the maximum, not by max - min.
        PostCase{"normalise", {2, 4, 6, 2}, 1, true, false, 1, {0, third, twoThirds, 0}, 1},
        PostCase{"equal values", {5, 5, 5, 5}, 1, true, false, 1, {0, 0, 0, 0}, 1},
        // Bands (1, 2), (2, 2), (4, 1) in one line become (1, 0) and (1, -0.5).
        PostCase{"derivative",
                 {1, 2, 2, 2, 4, 1, 1, 1, 1, 1, 1, 1},
                 3,
                 false,
                 true,
                 1,
                 {1, 0, 0, 0, 1, -0.5f, 0, 0},
                 2},
        PostCase{"one band has no derivative", {3, 4, 5, 6}, 1, false, true, 1, {3, 4, 5, 6}, 1},
        // The minimum becomes 0, so the quotient over it is infinite (or NaN for 0 / 0).
        PostCase{"both",
                 {2, 4, 6, 2, 2, 2, 2, 2},
                 2,
                 true,
                 true,
                 1,
                 {inf, -1, std::nanf(""), std::nanf("")},
                 1},
        PostCase{"gain ignored with a flag",
                 {2, 4, 6, 8, 1, 1, 1, 1},
                 2,
                 false,
                 true,
                 3,
                 {2, 1, 0, 0},
                 1},
        PostCase{"gain applied without flags",
                 {2, 4, 6, 8, 1, 1, 1, 1},
                 2,
                 false,
                 false,
                 3,
                 {6, 12, 3, 3, 18, 24, 3, 3},
                 2}),
    [](const ::testing::TestParamInfo<PostCase>& info) {
        // Test names may hold only letters, digits and underscores, so other characters such as
        // spaces become '_'.
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST_F(CaptureFiles, NormalisationKeepsTheFirstOfEqualExtremaInBandOrder) {
    // Width 1, 2 bands, 2 lines. Band 1 has a negative white - dark span, so
    // its line 0 calibrates to -0 while band 0's line 1 gives +0. Read in file
    // order -0 comes first; in band-sequential order +0 does, and is the minimum.
    std::string cube = writeSamples("c.raw", Samples{3, 2, 0, 0});
    std::string dark = writeSamples("d.raw", Samples{0, 2, 0, 2});
    std::string white = writeSamples("w.raw", Samples{1, 1, 1, 1});
    UInt16 bands = 2, height = 0;
    Floats result =
        parser_.convertCaptureVectorFloat(cube, dark, white, 1, &bands, &height, 1, true, false);
    // -0 - (+0) stays -0; with -0 as the minimum it would become +0.
    expectSameBits(result, Floats{1, 0, -0.0f, 2.0f / 3.0f});
}

TEST_F(CaptureFiles, StreamsCapturesLargerThanOneBlock) {
    // Enough lines for several blocks: a line of 100000 samples is 400 kB as floats.
    const UInt16 width = 1000, bands = 100, lines = 50;
    Samples samples(size_t{width} * bands * lines);
    // Values cycle through 1 to 65521 and are never 0, so no band ratio divides by zero.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::uint16_t>(1 + i % 65521);
    std::string cube = writeSamples("big.raw", samples);
    UInt16 outBands = bands, height = 0;
    Floats result =
        parser_.convertCaptureVectorFloat(cube, "", "", width, &outBands, &height, 1, false, true);
    // Deriving leaves bands - 1 = 99 ratio bands of every line.
    ASSERT_EQ(result.size(), size_t{width} * (bands - 1) * lines);
    for (size_t b : {size_t{0}, size_t{50}, size_t{98}}) {
        for (size_t y : {size_t{0}, size_t{25}, size_t{49}}) {
            for (size_t x : {size_t{0}, size_t{999}}) {
                // The capture is band-interleaved by line, so sample (y, b, x) sits at (y * bands
                // + b) * width + x, while the output is band-sequential, at (b * lines + y) *
                // width + x.
                float lower = samples[(y * bands + b) * width + x];
                float upper = samples[(y * bands + b + 1) * width + x];
                EXPECT_EQ(bitsOf(result[(b * lines + y) * width + x]),
                          bitsOf(upper / lower - 1.0f));
            }
        }
    }
}

}  // namespace
