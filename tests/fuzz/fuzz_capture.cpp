// Fuzzes capture processing through the entry point of convert,
// EnviParser::convertCaptureVectorFloat, on arbitrary capture, dark and white
// file contents and a geometry taken from the input.
//
// Input layout: width (byte 0, 0..32), band count (byte 1, 0..16), flags (byte 2),
// dark and white sizes in units of 8 bytes (bytes 3 and 4), then the dark
// reference's bytes, the white reference's bytes and the capture's bytes.
//
// Checked: the call throws std::runtime_error exactly when the geometry is empty or
// a file it reads holds no more than one line, and otherwise returns
// outBands x height x width floats with height = (capture bytes / 2) / (width x bands).
// Without calibration and normalisation the values themselves are checked too.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "envi_parser.h"
#include "fuzz_support.h"

namespace {

enum Flag : std::uint8_t {
    kNormalize = 1 << 0,
    kDerive = 1 << 1,
    kDarkGiven = 1 << 2,
    kWhiteGiven = 1 << 3,
    kDarkMissing = 1 << 4,   // the dark path names no file
    kWhiteMissing = 1 << 5,  // the white path names no file
    kGain = 1 << 6,          // a pixel gain of 2 instead of 1
    kDarkIsFolder = 1 << 7,  // the dark path names a directory
};

constexpr size_t kPreludeSize = 5;
constexpr size_t kSizeUnit = 8;

struct Reference {
    bool given = false;
    bool missing = false;
    bool folder = false;
    size_t samples = 0;
    std::string path;
};

Reference makeReference(const char* name, const std::uint8_t* bytes, size_t size, bool given,
                        bool missing, bool folder) {
    Reference r{given, missing, folder, size / 2, ""};
    if (!given) return r;
    if (missing) {
        r.path = (fuzz::scratchDir() / "absent.raw").string();
    } else if (folder) {
        r.path = fuzz::scratchDir().string();
    } else {
        r.path = fuzz::writeFile(name, bytes, size);
    }
    return r;
}

// Whether a reference takes part in calibration and makes the call fail.
bool referenceFails(const Reference& r, size_t lineSamples) {
    return r.folder || r.samples <= lineSamples;
}

std::uint32_t bitsOf(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

bool sameFloat(float a, float b) {
    return std::isnan(a) ? std::isnan(b) : bitsOf(a) == bitsOf(b);
}

// The uncalibrated, unnormalised result: the samples (times the gain)
// band-sequential, or their band ratios minus one.
void checkPlainValues(const std::vector<float>& cube, const std::vector<std::uint16_t>& samples,
                      size_t width, size_t bands, size_t height, float gain, bool derives) {
    auto value = [&](size_t y, size_t b, size_t x) {
        const float v = static_cast<float>(samples[(y * bands + b) * width + x]);
        return gain == 1.0f ? v : gain * v;
    };
    const size_t outBands = derives ? bands - 1 : bands;
    for (size_t b = 0; b < outBands; ++b) {
        for (size_t y = 0; y < height; ++y) {
            for (size_t x = 0; x < width; ++x) {
                const float expected =
                    derives ? value(y, b + 1, x) / value(y, b, x) - 1.0f : value(y, b, x);
                if (!sameFloat(cube[(b * height + y) * width + x], expected)) std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::silenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < kPreludeSize) return 0;
    const UInt16 width = data[0] % 33;
    const UInt16 bands = data[1] % 17;
    const std::uint8_t flags = data[2];
    const bool normalize = flags & kNormalize;
    const bool derive = flags & kDerive;
    const float gain = (flags & kGain) ? 2.0f : 1.0f;

    const std::uint8_t* rest = data + kPreludeSize;
    size_t left = size - kPreludeSize;
    const size_t darkSize = std::min(left, data[3] * kSizeUnit);
    left -= darkSize;
    const size_t whiteSize = std::min(left, data[4] * kSizeUnit);
    left -= whiteSize;
    const Reference dark = makeReference("dark.raw", rest, darkSize, flags & kDarkGiven,
                                         flags & kDarkMissing, flags & kDarkIsFolder);
    const Reference white = makeReference("white.raw", rest + darkSize, whiteSize,
                                          flags & kWhiteGiven, flags & kWhiteMissing, false);
    const std::uint8_t* captureBytes = rest + darkSize + whiteSize;
    const std::string capturePath = fuzz::writeFile("capture.raw", captureBytes, left);

    const size_t lineSamples = size_t{width} * bands;
    const size_t captureSamples = left / 2;
    const bool calibrates = dark.given && white.given && !dark.missing && !white.missing;
    const bool shouldFail =
        lineSamples == 0 || captureSamples <= lineSamples ||
        (calibrates && (referenceFails(dark, lineSamples) || referenceFails(white, lineSamples)));

    UInt16 numBands = bands;
    UInt16 height = 0;
    std::vector<float> cube;
    try {
        cube = EnviParser().convertCaptureVectorFloat(capturePath, dark.path, white.path, width,
                                                      &numBands, &height, gain, normalize, derive);
    } catch (const std::runtime_error&) {
        if (!shouldFail) std::abort();
        return 0;
    }
    if (shouldFail) std::abort();

    const size_t expectedHeight = captureSamples / lineSamples;
    const bool derives = derive && bands >= 2;
    const size_t outBands = derives ? bands - 1u : bands;
    if (height != expectedHeight || numBands != outBands ||
        cube.size() != outBands * expectedHeight * width) {
        std::abort();
    }
    if (!calibrates && !normalize) {
        std::vector<std::uint16_t> samples(captureSamples);
        std::memcpy(samples.data(), captureBytes, captureSamples * 2);
        // The gain only applies when neither flag is set.
        checkPlainValues(cube, samples, width, bands, expectedHeight, derive ? 1.0f : gain,
                         derives);
    }
    return 0;
}
