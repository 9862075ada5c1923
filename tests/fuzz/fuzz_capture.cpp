// Fuzzes capture processing on arbitrary capture, dark and white file contents and
// a geometry taken from the input, twice: through the entry point of convert,
// EnviParser::convertCaptureVectorFloat, and through the conversion that the
// window functions open, with the capture in a layout taken from the input.
//
// Input layout: width (byte 0, 0..32), band count (byte 1, 0..16), flags (byte 2),
// dark and white sizes in units of 8 bytes (bytes 3 and 4), the capture's layout
// for the second call (byte 5: interleave, sample type, byte order), then the dark
// reference's bytes, the white reference's bytes and the capture's bytes.
//
// Checked for convert: the call throws std::runtime_error exactly when the geometry
// is empty or a file it reads holds no more than one line, and otherwise returns
// outBands x height x width floats with height = (capture bytes / 2) / (width x bands).
// For the second call: it throws exactly when the geometry is empty, a file holds no
// whole line, a band-sequential capture holds a partial line, or a reference is not
// whole lines. Without calibration and normalisation the values themselves are
// checked too, against a plain decoding of the samples where they lie; and in every
// mode a selection drawn from a hash of the input (bands in any order with repeats,
// lines and samples with steps, or pixels) must equal the same slice of the result.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_conversion.h"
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

constexpr size_t kPreludeSize = 6;

const SampleType kTypes[] = {SampleType::uint8,   SampleType::int16,   SampleType::int32,
                             SampleType::float32, SampleType::float64, SampleType::uint16,
                             SampleType::uint32,  SampleType::int64,   SampleType::uint64};

SampleLayout layoutOf(std::uint8_t byte) {
    SampleLayout layout;
    layout.interleave = static_cast<Interleave>(byte % 3);
    layout.type = kTypes[byte / 3 % 9];
    layout.swapBytes = byte / 27 % 2 == 1;
    return layout;
}
constexpr size_t kSizeUnit = 8;

struct Reference {
    bool given = false;
    bool missing = false;
    bool folder = false;
    size_t samples = 0;
    size_t size = 0;
    std::string path;
};

Reference makeReference(const char* name, const std::uint8_t* bytes, size_t size, bool given,
                        bool missing, bool folder) {
    Reference r{given, missing, folder, size / 2, size, ""};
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

// Whether a reference takes part in calibration and makes convert fail.
bool referenceFails(const Reference& r, size_t lineSamples) {
    return r.folder || r.samples <= lineSamples;
}

// Whether a headerless reference makes the window functions' conversion fail.
bool windowReferenceFails(const Reference& r, size_t lineSamples) {
    return r.folder || r.samples < lineSamples || (r.samples * 2 != r.size) ||
           r.samples % lineSamples != 0;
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

// Sample (line y, band b, column x) of a file in `layout`, decoded plainly.
float storedValue(const std::uint8_t* bytes, SampleLayout layout, size_t width, size_t bands,
                  size_t height, size_t y, size_t b, size_t x) {
    size_t index = 0;
    switch (layout.interleave) {
        case Interleave::bsq:
            index = (b * height + y) * width + x;
            break;
        case Interleave::bil:
            index = (y * bands + b) * width + x;
            break;
        case Interleave::bip:
            index = (y * width + x) * bands + b;
            break;
    }
    const size_t size = sampleBytes(layout.type);
    std::uint8_t sample[8];
    std::memcpy(sample, bytes + index * size, size);
    if (layout.swapBytes) std::reverse(sample, sample + size);
    auto as = [&](auto value) {
        std::memcpy(&value, sample, sizeof value);
        return static_cast<float>(value);
    };
    switch (layout.type) {
        case SampleType::uint8:
            return as(std::uint8_t{});
        case SampleType::int16:
            return as(std::int16_t{});
        case SampleType::int32:
            return as(std::int32_t{});
        case SampleType::float32:
            return as(float{});
        case SampleType::float64:
            return as(double{});
        case SampleType::uint16:
            return as(std::uint16_t{});
        case SampleType::uint32:
            return as(std::uint32_t{});
        case SampleType::int64:
            return as(std::int64_t{});
        case SampleType::uint64:
            return as(std::uint64_t{});
    }
    std::abort();
}

// The extrema a normalising conversion finds must be those a band-sequential scan
// of the same conversion without normalisation finds.
void checkExtrema(const CaptureConversion& normalizing, const CaptureFiles& files, size_t width,
                  size_t bands, SampleLayout layout) {
    const CaptureConversion plain =
        openConversion(files, width, bands, ConversionSteps{}, CaptureLayouts{layout});
    std::vector<float> values(plain.outputSize());
    plain.convertAll(values.data());
    const size_t height = plain.height();
    ExtremaScan scan(values[0], height);
    scan.offer(InterleavedLines{values.data(), height, bands, width, height * width, width}, 0);
    const CubeExtrema found = normalizing.extrema(), expected = scan.result();
    if (!sameFloat(found.min, expected.min) || !sameFloat(found.max, expected.max)) std::abort();
}

// FNV-1a of the input: the seed of the selection checked.
std::uint64_t hashOf(const std::uint8_t* data, size_t size) {
    std::uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

// A selection of a result of `bands` x `height` x `width` drawn from `seed`.
ResultSelection randomSelection(std::uint64_t seed, size_t bands, size_t height, size_t width) {
    std::mt19937_64 random(seed);
    const auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
    std::vector<size_t> chosen(1 + below(4));
    for (size_t& band : chosen) band = below(bands);
    if (random() % 2 == 0) {
        std::vector<LinePiece> pixels(1 + below(5));
        for (LinePiece& pixel : pixels) pixel = LinePiece{below(height), below(width)};
        return ResultSelection{std::move(chosen), std::move(pixels), 1, 1};
    }
    const size_t line = below(height), sample = below(width);
    return windowSelection(std::move(chosen),
                           Stride{line, line + 1 + below(height - line), 1 + below(3)},
                           Stride{sample, sample + 1 + below(width - sample), 1 + below(3)});
}

// The selection drawn from `seed` must be the slice of `cube`, the whole result.
void checkSelection(const CaptureConversion& c, const std::vector<float>& cube, std::uint64_t seed,
                    bool normalize) {
    const ResultSelection s = randomSelection(seed, c.outputBands(), c.height(), c.width());
    const CubeExtrema extrema = normalize ? c.extrema() : CubeExtrema{0.0f, 0.0f};
    const size_t rowLength = s.sampleCount;
    std::vector<float> part(s.bands.size() * s.pieces.size() * rowLength);
    c.convertSelection(s, &extrema, CubeView{part.data(), s.pieces.size() * rowLength, rowLength});
    for (size_t k = 0; k < s.bands.size(); ++k) {
        for (size_t p = 0; p < s.pieces.size(); ++p) {
            for (size_t j = 0; j < rowLength; ++j) {
                const LinePiece& piece = s.pieces[p];
                const float expected = cube[(s.bands[k] * c.height() + piece.line) * c.width() +
                                            piece.column + j * s.sampleStep];
                if (!sameFloat(part[(k * s.pieces.size() + p) * rowLength + j], expected)) {
                    std::abort();
                }
            }
        }
    }
}

// The conversion of the window functions, on the same files with the capture in `layout`.
void checkLayoutConversion(const std::string& capturePath, const std::uint8_t* captureBytes,
                           size_t captureSize, const Reference& dark, const Reference& white,
                           size_t width, size_t bands, SampleLayout layout, bool normalize,
                           bool derive, std::uint64_t seed) {
    const size_t lineSamples = width * bands;
    const size_t samples = captureSize / sampleBytes(layout.type);
    const bool anyMissing = (dark.given && dark.missing) || (white.given && white.missing);
    const bool calibrates = dark.given && white.given && !anyMissing;
    const bool shouldFail = lineSamples == 0 || anyMissing || samples < lineSamples ||
                            (layout.interleave == Interleave::bsq && samples % lineSamples != 0) ||
                            (calibrates && (windowReferenceFails(dark, lineSamples) ||
                                            windowReferenceFails(white, lineSamples)));
    std::optional<CaptureConversion> c;
    std::vector<float> cube;
    try {
        const CaptureFiles files{capturePath, dark.path, white.path};
        c.emplace(openConversion(files, width, bands, ConversionSteps{1.0f, normalize, derive},
                                 CaptureLayouts{layout}));
        cube.resize(c->outputSize());
        c->convertAll(cube.data());
        if (normalize) checkExtrema(*c, files, width, bands, layout);
    } catch (const std::runtime_error&) {
        if (!shouldFail) std::abort();
        return;
    }
    const size_t height = c->height();
    const bool derives = derive && bands >= 2;
    if (shouldFail || height != samples / lineSamples ||
        cube.size() != (derives ? bands - 1 : bands) * height * width) {
        std::abort();
    }
    checkSelection(*c, cube, seed, normalize);
    if (calibrates || normalize || derives) return;
    for (size_t b = 0; b < bands; ++b) {
        for (size_t y = 0; y < height; ++y) {
            for (size_t x = 0; x < width; ++x) {
                const float expected =
                    storedValue(captureBytes, layout, width, bands, height, y, b, x);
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
    checkLayoutConversion(capturePath, captureBytes, left, dark, white, width, bands,
                          layoutOf(data[5]), normalize, derive, hashOf(data, size));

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
