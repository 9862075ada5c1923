#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "calibration.h"
#include "cube_kernels.h"
#include "float_bits.h"

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// Two lines, two bands, width 2: line y, band b, column x holds 100y + 10b + x + 1.
const Floats twoByTwo{1, 2, 11, 12, 101, 102, 111, 112};

InterleavedLines linesOf(const Floats& values, size_t lineCount, size_t bands, size_t width) {
    return InterleavedLines{values.data(), lineCount, bands, width, width, bands * width};
}

struct LayoutCase {
    const char* name;
    size_t bandStride, lineStride, destFirst;
    size_t destSize;
    Floats expected;  // NaN marks floats the kernel must not touch
};

class ReLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ReLayout, ScattersBandsIntoAnyCubeView) {
    const LayoutCase& c = GetParam();
    Floats dest(c.destSize, nan);
    scatterBands(linesOf(twoByTwo, 2, 2, 2), CubeView{dest.data(), c.bandStride, c.lineStride},
                 c.destFirst);
    expectSameBits(dest, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Views, ReLayout,
    ::testing::Values(LayoutCase{"contiguous", 4, 2, 0, 8, {1, 2, 101, 102, 11, 12, 111, 112}},
                      // Lines 1 and 2 of a band-sequential cube of three lines per band.
                      LayoutCase{"window_of_a_taller_cube",
                                 6,
                                 2,
                                 1,
                                 12,
                                 {nan, nan, 1, 2, 101, 102, nan, nan, 11, 12, 111, 112}},
                      // Rows padded to three floats and bands to eight: only the runs are written.
                      LayoutCase{"padded_strides",
                                 8,
                                 3,
                                 0,
                                 16,
                                 {1, 2, nan, 101, 102, nan, nan, nan, 11, 12, nan, 111, 112, nan,
                                  nan, nan}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(BandRatios, UpperOverLowerMinusOneWithZerosAsComputed) {
    // One line, three bands, width 3.
    const Floats lines{1, 2, 0, 2, 2, 0, 4, 1, 5};
    Floats dest(6, nan);
    writeBandRatios(linesOf(lines, 1, 3, 3), CubeView{dest.data(), 3, 3}, 0);
    expectSameBits(dest, Floats{1, 0, nan, 1, -0.5f, inf});
    dest.assign(6, nan);
    writeBandRatios(linesOf(lines, 1, 1, 3), CubeView{dest.data(), 3, 3}, 0);
    expectSameBits(dest, Floats(6, nan));  // one band: no pair, nothing written
}

TEST(BandRatios, RowsOfAnyLengthAtAnyAlignment) {
    // Two bands of 13 columns: runs before, in and after the vector stores.
    Floats lines(26);
    for (size_t i = 0; i < lines.size(); ++i) lines[i] = static_cast<float>(i % 7) - 2.5f;
    Floats expected(13);
    for (size_t x = 0; x < 13; ++x) expected[x] = lines[13 + x] / lines[x] - 1.0f;
    for (size_t shift = 0; shift < 4; ++shift) {
        Floats dest(17, nan);
        writeBandRatios(linesOf(lines, 1, 2, 13), CubeView{dest.data() + shift, 13, 13}, 0);
        expectSameBits(Floats(dest.begin() + shift, dest.begin() + shift + 13), expected);
    }
}

TEST(PerValueSteps, GainNormalisationAndCalibration) {
    Floats values{2, -4, 0, nan};
    applyGain(values.data(), values.size(), 0.5f);
    expectSameBits(values, Floats{1, -2, 0, nan});
    normalizeValues(values.data(), values.size(), CubeExtrema{-2, 4});
    // Divides by the maximum, not by max - min.
    expectSameBits(values, Floats{0.75f, 0, 0.5f, nan});

    Floats lines{10, 20, 30, 7};  // two lines of two samples
    const Calibration c = calibrationFromMeans({0, 7}, {20, 7});
    calibrateLines(lines.data(), 2, c);
    expectSameBits(lines, Floats{0.5f, inf, 1.5f, nan});
}

struct ExtremaCase {
    const char* name;
    Floats cube;  // band-interleaved: 2 lines, 2 bands, width 2
    float min, max;
};

class Extrema : public ::testing::TestWithParam<ExtremaCase> {};

// The scan must give what a scan in band-sequential order gives, whichever order
// and block size the lines come in.
TEST_P(Extrema, AsABandSequentialScanFindsThem) {
    const ExtremaCase& c = GetParam();
    for (bool backwards : {false, true}) {
        ExtremaScan scan(c.cube[0], 2);
        for (size_t i = 0; i < 2; ++i) {
            const size_t y = backwards ? 1 - i : i;
            scan.offer(linesOf(Floats(c.cube.begin() + y * 4, c.cube.begin() + y * 4 + 4), 1, 2, 2),
                       y);
        }
        expectSameBits({scan.result().min, scan.result().max}, {c.min, c.max});
    }
    ExtremaScan whole(c.cube[0], 2);
    whole.offer(linesOf(c.cube, 2, 2, 2), 0);
    expectSameBits({whole.result().min, whole.result().max}, {c.min, c.max});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Extrema,
    ::testing::Values(
        ExtremaCase{"plain", {3, 1, 4, 1, 5, 9, 2, 6}, 1, 9},
        // Band 1 line 0 holds -0, band 0 line 1 holds +0: +0 comes first in band order.
        ExtremaCase{"first_zero_in_band_order", {1, 1, -0.0f, 2, 0.0f, 3, 3, 3}, 0.0f, 3},
        ExtremaCase{"leading_nan_stays", {nan, 1, 2, 3, 4, 5, 6, 7}, nan, nan},
        ExtremaCase{"inner_nan_ignored", {2, nan, 1, 3, 4, 5, 6, 7}, 1, 7},
        ExtremaCase{"infinities", {0, -inf, 1, 2, inf, 3, 4, 5}, -inf, inf}),
    [](const ::testing::TestParamInfo<ExtremaCase>& info) { return std::string(info.param.name); });

TEST(Extrema, RowsLongerThanTheVectorLanes) {
    // 19 columns: two rounds of eight lanes and a tail; the minimum sits in the tail.
    Floats row(19);
    for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<float>(50 - x);
    row[17] = -1;
    row[3] = 99;
    ExtremaScan scan(row[0], 1);
    scan.offer(linesOf(row, 1, 1, 19), 0);
    expectSameBits({scan.result().min, scan.result().max}, {-1, 99});
}

}  // namespace
