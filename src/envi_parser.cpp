/*
 * Turns raw unsigned 16-bit captures into float cubes, with optional dark/white calibration. Each
 * public conversion goes through openForConvert. It first has checkFiles decide whether
 * calibration is on, then opens every raw file through openRawFile, which checks the file's
 * height, and finally hands the capture and the optional calibration to CaptureConversion.
 * Problems are printed to standard output before the matching exception is thrown. The templates
 * are instantiated only for the element types listed at the end of the file.
 */
#include "envi_parser.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "capture_conversion.h"
#include "regular_file.h"

namespace {

// The only separator getBaseName looks for; a backslash is kept as part of the name.
const char sep = '/';
// The largest height a UInt16 holds, so the later casts of conversion.height() to UInt16 cannot
// wrap.
constexpr size_t maxLines = 65535;

void printLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// A raw file as convert reads it: more than one line (else the height message is
// printed, then thrown) and no more lines than a 16-bit height holds.
LineSource openRawFile(const std::string& path, UInt16 width, UInt16 bands) {
    LineSource source(path, width, bands);
    // Rejects files of at most one line of samples. For example, with width 640 and 224 bands a
    // line holds 143360 samples, and a file of exactly 143360 samples is refused here.
    if (!(source.lineSamples() < source.sampleCount())) {
        const std::string message = tooShortMessage(source);
        // The message already ends in a line feed, so it is printed as it is rather than through
        // printLine.
        std::printf("%s", message.c_str());
        std::fflush(stdout);
        throw std::runtime_error(message);
    }
    if (source.height() > maxLines) {
        throw std::runtime_error(path + " holds " + std::to_string(source.height()) +
                                 " lines; at most 65535 lines are supported");
    }
    return source;
}

// Checks that the capture exists and which references are usable, printing the
// messages for a missing capture or reference. Returns whether calibration is on.
bool checkFiles(const std::string& cubepath, const std::string& darkrefpath,
                const std::string& whiterefpath) {
    // A missing capture is fatal, unlike a missing reference.
    if (!fileExists(cubepath)) {
        const char* message =
            "Can't find the cube file. Make sure you point at the correct location.";
        printLine(message);
        throw std::runtime_error(message);
    }
    // Calibration needs both references named; naming only one turns it off without a message.
    bool calibrate = !darkrefpath.empty() && !whiterefpath.empty();
    auto checkReference = [&](const std::string& path, const char* printed) {
        // An empty path is not reported. Both checks always run, so two missing references print
        // two messages.
        if (path.empty() || fileExists(path)) return;
        printLine(printed);
        calibrate = false;
    };
    checkReference(darkrefpath,
                   "Can't find the dark reference file. Make sure you point at the correct "
                   "location. Skipping dark and white correction.");
    checkReference(whiterefpath,
                   "Can't find the white reference file. Make sure you point at the correct "
                   "location.Skipping dark and white correction.");
    return calibrate;
}

// The conversion behind convert, with its messages in their order: missing files
// first, then the height message of the first short file (capture, dark, white).
CaptureConversion openForConvert(const std::string& cubepath, const std::string& darkrefpath,
                                 const std::string& whiterefpath, UInt16 width, UInt16 bands,
                                 ConversionSteps steps) {
    // Runs before any raw file is opened, so missing-file messages come before any height message.
    const bool calibrate = checkFiles(cubepath, darkrefpath, whiterefpath);
    LineSource capture = openRawFile(cubepath, width, bands);
    std::optional<Calibration> calibration;
    if (calibrate) {
        // Dark is opened before white, so a short dark file throws before white is examined.
        const LineSource dark = openRawFile(darkrefpath, width, bands);
        const LineSource white = openRawFile(whiterefpath, width, bands);
        calibration = calibrationOf(dark, white);
    }
    return CaptureConversion(std::move(capture), std::move(calibration), steps);
}

}  // namespace

bool fileExists(const std::string& name) {
    return isPresent(name);
}

std::string getBaseName(const std::string& s) {
    size_t pos = s.rfind(sep);
    // Without a '/' the result is empty, not the whole string: "cube.raw" gives "" and "a/b.raw"
    // gives "b.raw".
    return pos == std::string::npos ? std::string() : s.substr(pos + 1);
}

template <class T>
size_t EnviParser::readToVector(const std::string& filename, std::vector<T>& buf) {
    RegularFile file(filename);
    // Trailing bytes that do not form a whole T are dropped. A 10-byte file read as floats gives 2
    // elements and reads 8 bytes.
    buf.resize(file.byteSize() / sizeof(T));
    file.readBytes(buf.data(), 0, buf.size() * sizeof(T));
    return buf.size();
}

template <class TIdx>
size_t EnviParser::readRawENVI(std::vector<TIdx>& dst, std::string& filename, UInt16 width,
                               UInt16 bands) {
    static_assert(std::is_same<TIdx, std::uint16_t>::value, "raw samples are unsigned 16-bit");
    const LineSource source = openRawFile(filename, width, bands);
    // Sized to whole lines only, while the return value is the file's full sample count.
    std::vector<TIdx> lines(source.height() * source.lineSamples());
    source.readSamples(0, source.height(), lines.data());
    dst = std::move(lines);
    return source.sampleCount();
}

template <class TIdx>
void EnviParser::normalizeENVI(std::vector<TIdx>& cube, const std::vector<TIdx>& black,
                               const std::vector<TIdx>& white, float bands, EnviLayout cubeLayout,
                               float cubeCols, float cubeRows, float whiteHeight,
                               float blackHeight) {
    static_assert(std::is_same<TIdx, float>::value, "calibration works on float cubes");
    // Only band-interleaved-by-line cubes are handled; any other layout is reported with its
    // number.
    if (cubeLayout != elBandInterleaveByLine) {
        throw std::runtime_error(
            "Calibration supports only band-interleaved-by-line cubes, not layout " +
            std::to_string(static_cast<int>(cubeLayout)));
    }
    const size_t lineSamples = static_cast<size_t>(bands) * static_cast<size_t>(cubeCols);
    // Sums the first `height` lines of a reference, with the count truncated to whole lines, and
    // divides each position's sum by `height`, giving one mean per band and column.
    auto means = [lineSamples](const std::vector<float>& reference, float height) {
        std::vector<float> sums(lineSamples, 0.0f);
        addLines(sums, reference.data(), static_cast<size_t>(height));
        for (float& sum : sums) sum /= height;
        return sums;
    };
    const Calibration calibration =
        calibrationFromMeans(means(black, blackHeight), means(white, whiteHeight));
    // Works in place on cubeRows lines of bands * cubeCols samples each.
    calibrateLines(cube.data(), static_cast<size_t>(cubeRows), calibration);
}

template <class TIdx>
std::vector<TIdx> EnviParser::BILToTiled(std::vector<TIdx> bil, UInt16 tileWidth, UInt16 tileHeight,
                                         UInt16 bandCount) {
    static_assert(std::is_same<TIdx, float>::value, "re-layout works on float cubes");
    // One band plane of the result. With width 4, height 3 and 2 bands, bandSize is 12 and 24
    // samples are needed; samples of `bil` beyond that are ignored.
    const size_t bandSize = size_t{tileWidth} * tileHeight;
    const size_t sufficient = bandSize * bandCount;
    if (bil.size() < sufficient) {
        throw std::runtime_error("Source image height is not dividable by the number of bands.");
    }
    std::vector<TIdx> tiled(sufficient);
    // Reads `bil` as tileHeight lines of bandCount rows and writes row b of line y into plane b of
    // `tiled`, starting at plane 0.
    scatterBands(linesOf(interleavedView(bil.data(), bandCount, tileWidth), tileHeight, bandCount,
                         tileWidth),
                 CubeView{tiled.data(), bandSize, tileWidth}, 0);
    return tiled;
}

template <class TIdx>
std::vector<TIdx> EnviParser::makeFloatCube(std::string cubepath, std::string darkrefpath,
                                            std::string whiterefpath, UInt16 width, UInt16 bands,
                                            UInt16* cubeHeight, TIdx pixelGain) {
    static_assert(std::is_same<TIdx, float>::value, "cubes are float");
    // Gain is applied, but normalisation and the derivative are never requested here.
    const CaptureConversion conversion =
        openForConvert(cubepath, darkrefpath, whiterefpath, width, bands,
                       ConversionSteps{pixelGain, false, false});
    *cubeHeight = static_cast<UInt16>(conversion.height());
    std::vector<TIdx> cube(conversion.outputSize());
    conversion.convertAll(cube.data());
    return cube;
}

void EnviParser::convertCapture(const std::string& cubepath, const std::string& darkrefpath,
                                const std::string& whiterefpath, UInt16 width, UInt16* numBands,
                                UInt16* cubeHeight, float pixelGain, bool normalize,
                                bool log_derive, const CubeAllocator& allocate) {
    // Gain is ignored when normalising or deriving.
    if (normalize || log_derive) pixelGain = 1.0f;
    const CaptureConversion conversion =
        openForConvert(cubepath, darkrefpath, whiterefpath, width, *numBands,
                       ConversionSteps{pixelGain, normalize, log_derive});
    *cubeHeight = static_cast<UInt16>(conversion.height());
    // allocate is called once, with outputBands, which can differ from the band count passed in.
    conversion.convertAll(allocate(conversion.outputBands(), conversion.height(), width));
    *numBands = static_cast<UInt16>(conversion.outputBands());
}

std::vector<float> EnviParser::convertCaptureVectorFloat(const std::string& cubepath,
                                                         const std::string& darkrefpath,
                                                         const std::string& whiterefpath,
                                                         UInt16 width, UInt16* numBands,
                                                         UInt16* cubeHeight, float pixelGain,
                                                         bool normalize, bool log_derive) {
    std::vector<float> cube;
    // The allocator resizes `cube` and returns its buffer, which stays valid because `cube` is not
    // touched again until it is returned.
    convertCapture(cubepath, darkrefpath, whiterefpath, width, numBands, cubeHeight, pixelGain,
                   normalize, log_derive, [&cube](size_t bands, size_t height, size_t w) {
                       cube.resize(bands * height * w);
                       return cube.data();
                   });
    return cube;
}

// Only these instantiations exist, so calls with other element types fail to link.
template size_t EnviParser::readToVector(const std::string&, std::vector<std::uint16_t>&);
template size_t EnviParser::readToVector(const std::string&, std::vector<float>&);
template size_t EnviParser::readRawENVI(std::vector<std::uint16_t>&, std::string&, UInt16, UInt16);
template void EnviParser::normalizeENVI(std::vector<float>&, const std::vector<float>&,
                                        const std::vector<float>&, float, EnviLayout, float, float,
                                        float, float);
template std::vector<float> EnviParser::BILToTiled(std::vector<float>, UInt16, UInt16, UInt16);
template std::vector<float> EnviParser::makeFloatCube(std::string, std::string, std::string, UInt16,
                                                      UInt16, UInt16*, float);
