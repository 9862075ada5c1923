#include "envi_parser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <type_traits>

namespace {

const char sep = '/';
constexpr size_t maxLines = 65535;

void printLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

size_t checkedLineSamples(UInt16 width, UInt16 bands) {
    if (width == 0 || bands == 0) {
        throw std::runtime_error("Width and band count must be at least 1 (width = " +
                                 std::to_string(width) + ", bands = " + std::to_string(bands) +
                                 ")");
    }
    return size_t{width} * bands;
}

[[noreturn]] void throwHeightError(const std::string& path, size_t size, UInt16 width,
                                   UInt16 bands, Messages messages) {
    char buff[255];
    std::snprintf(buff, sizeof buff,
                  "Cannot deduce height from file %s. Size = %zu is not a multiple of (Width = %d "
                  "* Bands = %d)\n",
                  getBaseName(path).c_str(), size, int{width}, int{bands});
    if (messages == Messages::print) {
        std::printf("%s", buff);
        std::fflush(stdout);
    }
    throw std::runtime_error(buff);
}

// Calls f(first, count) for consecutive blocks of at most blockLines lines.
template <class F>
void forEachBlock(size_t firstLine, size_t lineCount, size_t blockLines, F&& f) {
    for (size_t done = 0; done < lineCount;) {
        size_t count = std::min(blockLines, lineCount - done);
        f(firstLine + done, count);
        done += count;
    }
}

// Adds each line's samples to the per band and column sums, line after line.
template <class T>
void addLines(std::vector<float>& sums, const T* lines, size_t lineCount) {
    const size_t n = sums.size();
    for (size_t y = 0; y < lineCount; ++y) {
        const T* line = lines + y * n;
        for (size_t i = 0; i < n; ++i) sums[i] += static_cast<float>(line[i]);
    }
}

void divideBy(std::vector<float>& values, float divisor) {
    for (float& v : values) v /= divisor;
}

Calibration calibrationFromMeans(std::vector<float> darkMeans, const std::vector<float>& whiteMeans) {
    Calibration c{std::move(darkMeans), whiteMeans};
    for (size_t i = 0; i < c.range.size(); ++i) c.range[i] = whiteMeans[i] - c.dark[i];
    return c;
}

std::vector<float> referenceMeans(const RawCapture& ref, size_t blockLines) {
    std::vector<float> sums(ref.lineSamples(), 0.0f);
    std::vector<std::uint16_t> block(std::min(blockLines, ref.height()) * ref.lineSamples());
    forEachBlock(0, ref.height(), blockLines, [&](size_t first, size_t count) {
        ref.readLines(first, count, block.data());
        addLines(sums, block.data(), count);
    });
    divideBy(sums, static_cast<float>(ref.height()));
    return sums;
}

// (sample - dark mean) / (white mean - dark mean) over one line.
template <class T>
void calibrateLine(const T* samples, float* line, const Calibration& c) {
    const size_t n = c.dark.size();
    for (size_t i = 0; i < n; ++i) line[i] = (static_cast<float>(samples[i]) - c.dark[i]) / c.range[i];
}

// Copies band-interleaved lines into a band-sequential destination of
// destHeight lines, starting at line destFirst, one run of width per line and band.
void scatterBands(const float* lines, size_t lineCount, size_t bands, size_t width, float* dest,
                  size_t destHeight, size_t destFirst) {
    for (size_t b = 0; b < bands; ++b) {
        float* out = dest + (b * destHeight + destFirst) * width;
        for (size_t y = 0; y < lineCount; ++y) {
            std::memcpy(out + y * width, lines + (y * bands + b) * width, width * sizeof(float));
        }
    }
}

// Writes band b + 1 / band b - 1 for each band pair, band-sequentially.
void writeBandRatios(const float* lines, size_t lineCount, size_t bands, size_t width, float* dest,
                     size_t destHeight, size_t destFirst) {
    for (size_t b = 0; b + 1 < bands; ++b) {
        float* out = dest + (b * destHeight + destFirst) * width;
        for (size_t y = 0; y < lineCount; ++y) {
            const float* lower = lines + (y * bands + b) * width;
            const float* upper = lower + width;
            float* row = out + y * width;
            for (size_t x = 0; x < width; ++x) row[x] = upper[x] / lower[x] - 1.0f;
        }
    }
}

// The smallest value of a row (n >= 1), as `v < m ? v : m` keeps it; eight
// lanes let the compiler use vector minimum instructions, which compare the same way.
template <class Before>
float rowExtremum(const float* row, size_t n) {
    float lanes[8];
    std::fill(lanes, lanes + 8, row[0]);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (size_t k = 0; k < 8; ++k) lanes[k] = Before{}(row[i + k], lanes[k]) ? row[i + k] : lanes[k];
    }
    for (; i < n; ++i) lanes[0] = Before{}(row[i], lanes[0]) ? row[i] : lanes[0];
    float best = lanes[0];
    for (size_t k = 1; k < 8; ++k) best = Before{}(lanes[k], best) ? lanes[k] : best;
    return best;
}

// Running extremum over rows met in any order, giving the value that a scan in
// position order keeps: among equal values the one at the smallest position.
template <class Before>
struct Extremum {
    float value;
    size_t position;
    void offerRow(const float* row, size_t n, size_t rowPosition) {
        // Most rows hold nothing that beats or ties the current value.
        if (Before{}(value, rowExtremum<Before>(row, n))) return;
        for (size_t x = 0; x < n; ++x) {
            if (Before{}(row[x], value) || (row[x] == value && rowPosition + x < position)) {
                value = row[x];
                position = rowPosition + x;
            }
        }
    }
};

}  // namespace

bool fileExists(const std::string& name) {
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return true;
    std::ifstream stream(name);
    return stream.good();
}

std::string getBaseName(const std::string& s) {
    size_t pos = s.rfind(sep);
    return pos == std::string::npos ? std::string() : s.substr(pos + 1);
}

RawFile::RawFile(const std::string& path) : path_(path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("Cannot open file: " + path);
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw std::runtime_error("Cannot read " + path + ": not a regular file");
    }
    byteSize_ = static_cast<size_t>(st.st_size);
}

RawFile::~RawFile() { ::close(fd_); }

void RawFile::readBytes(void* dst, size_t offset, size_t count) const {
    char* out = static_cast<char*>(dst);
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(fd_, out + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            throw std::runtime_error("Not all bytes read from " + path_ + ": expected " +
                                     std::to_string(count) + " bytes at offset " +
                                     std::to_string(offset) + ", got " + std::to_string(got));
        }
        got += static_cast<size_t>(n);
    }
}

RawCapture::RawCapture(const std::string& path, UInt16 width, UInt16 bands, SampleLayout layout,
                       Messages messages)
    : lineSamples_(checkedLineSamples(width, bands)), layout_(layout), file_(path) {
    if (layout_.headerOffset > file_.byteSize()) {
        throw std::runtime_error("The header offset of " + std::to_string(layout_.headerOffset) +
                                 " bytes lies beyond the end of " + path + " (" +
                                 std::to_string(file_.byteSize()) + " bytes)");
    }
    if (!(lineSamples_ < sampleCount())) {
        throwHeightError(path, sampleCount(), width, bands, messages);
    }
    if (height() > maxLines) {
        throw std::runtime_error(path + " holds " + std::to_string(height()) +
                                 " lines; at most 65535 lines are supported");
    }
}

void RawCapture::readLines(size_t firstLine, size_t lineCount, std::uint16_t* dst) const {
    const size_t lineBytes = lineSamples_ * sizeof(std::uint16_t);
    file_.readBytes(dst, layout_.headerOffset + firstLine * lineBytes, lineCount * lineBytes);
    if (layout_.swapBytes) {
        for (size_t i = 0; i < lineCount * lineSamples_; ++i) {
            dst[i] = static_cast<std::uint16_t>(dst[i] << 8 | dst[i] >> 8);
        }
    }
}

template <class T>
size_t EnviParser::readToVector(const std::string& filename, std::vector<T>& buf) {
    RawFile file(filename);
    buf.resize(file.byteSize() / sizeof(T));
    file.readBytes(buf.data(), 0, buf.size() * sizeof(T));
    return buf.size();
}

template <class TIdx>
size_t EnviParser::readRawENVI(std::vector<TIdx>& dst, std::string& filename, UInt16 width,
                               UInt16 bands) {
    static_assert(std::is_same<TIdx, std::uint16_t>::value, "raw samples are unsigned 16-bit");
    RawCapture capture(filename, width, bands);
    std::vector<TIdx> lines(capture.height() * capture.lineSamples());
    capture.readLines(0, capture.height(), lines.data());
    dst = std::move(lines);
    return capture.sampleCount();
}

template <class TIdx>
void EnviParser::normalizeENVI(std::vector<TIdx>& cube, const std::vector<TIdx>& black,
                               const std::vector<TIdx>& white, float bands, EnviLayout cubeLayout,
                               float cubeCols, float cubeRows, float whiteHeight,
                               float blackHeight) {
    static_assert(std::is_same<TIdx, float>::value, "calibration works on float cubes");
    if (cubeLayout != elBandInterleaveByLine) {
        throw std::runtime_error("Calibration supports only band-interleaved-by-line cubes, not layout " +
                                 std::to_string(static_cast<int>(cubeLayout)));
    }
    const size_t lineSamples = static_cast<size_t>(bands) * static_cast<size_t>(cubeCols);
    std::vector<float> whiteRef(lineSamples, 0.0f);
    std::vector<float> blackRef(lineSamples, 0.0f);
    addLines(whiteRef, white.data(), static_cast<size_t>(whiteHeight));
    addLines(blackRef, black.data(), static_cast<size_t>(blackHeight));
    divideBy(whiteRef, whiteHeight);
    divideBy(blackRef, blackHeight);
    const Calibration calibration = calibrationFromMeans(std::move(blackRef), whiteRef);
    for (size_t y = 0; y < static_cast<size_t>(cubeRows); ++y) {
        float* line = cube.data() + y * lineSamples;
        calibrateLine(line, line, calibration);
    }
}

template <class TIdx>
std::vector<TIdx> EnviParser::BILToTiled(std::vector<TIdx> bil, UInt16 tileWidth,
                                         UInt16 tileHeight, UInt16 bandCount) {
    static_assert(std::is_same<TIdx, float>::value, "re-layout works on float cubes");
    const size_t sufficient = size_t{tileWidth} * tileHeight * bandCount;
    if (bil.size() < sufficient) {
        throw std::runtime_error("Source image height is not dividable by the number of bands.");
    }
    std::vector<TIdx> tiled(sufficient);
    scatterBands(bil.data(), tileHeight, bandCount, tileWidth, tiled.data(), tileHeight, 0);
    return tiled;
}

template <class TIdx>
std::vector<TIdx> EnviParser::makeFloatCube(std::string cubepath, std::string darkrefpath,
                                            std::string whiterefpath, UInt16 width, UInt16 bands,
                                            UInt16* cubeHeight, TIdx pixelGain) {
    static_assert(std::is_same<TIdx, float>::value, "cubes are float");
    CaptureConversion conversion(cubepath, darkrefpath, whiterefpath, width, bands,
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
    if (normalize || log_derive) pixelGain = 1.0f;
    CaptureConversion conversion(cubepath, darkrefpath, whiterefpath, width, *numBands,
                                 ConversionSteps{pixelGain, normalize, log_derive});
    *cubeHeight = static_cast<UInt16>(conversion.height());
    conversion.convertAll(allocate(conversion.outputBands(), conversion.height(), width));
    *numBands = static_cast<UInt16>(conversion.outputBands());
}

std::vector<float> EnviParser::convertCaptureVectorFloat(
    const std::string& cubepath, const std::string& darkrefpath, const std::string& whiterefpath,
    UInt16 width, UInt16* numBands, UInt16* cubeHeight, float pixelGain, bool normalize,
    bool log_derive) {
    std::vector<float> cube;
    convertCapture(cubepath, darkrefpath, whiterefpath, width, numBands, cubeHeight, pixelGain,
                   normalize, log_derive, [&cube](size_t bands, size_t height, size_t w) {
                       cube.resize(bands * height * w);
                       return cube.data();
                   });
    return cube;
}

template size_t EnviParser::readToVector(const std::string&, std::vector<std::uint16_t>&);
template size_t EnviParser::readToVector(const std::string&, std::vector<float>&);
template size_t EnviParser::readRawENVI(std::vector<std::uint16_t>&, std::string&, UInt16, UInt16);
template void EnviParser::normalizeENVI(std::vector<float>&, const std::vector<float>&,
                                        const std::vector<float>&, float, EnviLayout, float, float,
                                        float, float);
template std::vector<float> EnviParser::BILToTiled(std::vector<float>, UInt16, UInt16, UInt16);
template std::vector<float> EnviParser::makeFloatCube(std::string, std::string, std::string,
                                                      UInt16, UInt16, UInt16*, float);

namespace {

// Checks that the capture exists and which references are usable, printing
// the messages for missing references (or, when silent, failing on them).
// Returns whether calibration is on.
bool checkFiles(const std::string& cubepath, const std::string& darkrefpath,
                const std::string& whiterefpath, Messages messages) {
    if (!fileExists(cubepath)) {
        const char* message = "Can't find the cube file. Make sure you point at the correct location.";
        if (messages == Messages::print) printLine(message);
        throw std::runtime_error(message);
    }
    bool calibrate = !darkrefpath.empty() && !whiterefpath.empty();
    auto checkReference = [&](const std::string& path, const char* kind, const char* printed) {
        if (path.empty() || fileExists(path)) return;
        if (messages == Messages::silent) {
            throw std::runtime_error(std::string("Can't find the ") + kind + " reference file " + path);
        }
        printLine(printed);
        calibrate = false;
    };
    checkReference(darkrefpath, "dark",
                   "Can't find the dark reference file. Make sure you point at the correct "
                   "location. Skipping dark and white correction.");
    checkReference(whiterefpath, "white",
                   "Can't find the white reference file. Make sure you point at the correct "
                   "location.Skipping dark and white correction.");
    return calibrate;
}

}  // namespace

CaptureConversion::CaptureConversion(const std::string& cubepath, const std::string& darkrefpath,
                                     const std::string& whiterefpath, UInt16 width, UInt16 bands,
                                     ConversionSteps steps, SampleLayout layout, Messages messages)
    : width_(width),
      bands_(bands),
      steps_(steps),
      calibrated_(checkFiles(cubepath, darkrefpath, whiterefpath, messages)),
      capture_(cubepath, width, bands, layout, messages) {
    if (calibrated_) {
        RawCapture dark(darkrefpath, width, bands, SampleLayout{}, messages);
        RawCapture white(whiterefpath, width, bands, SampleLayout{}, messages);
        calibration_ = calibrationFromMeans(referenceMeans(dark, linesPerBlock()),
                                            referenceMeans(white, linesPerBlock()));
    }
}

size_t CaptureConversion::linesPerBlock() const {
    // Blocks that fit in a core's cache: the runs of each band written to the
    // result grow with the block, but a block that spills costs more than that.
    constexpr size_t blockBytes = size_t{512} << 10;
    return std::max<size_t>(1, blockBytes / (capture_.lineSamples() * sizeof(float)));
}

void CaptureConversion::loadLines(size_t firstLine, size_t lineCount, const CubeExtrema* extrema,
                                  std::vector<std::uint16_t>& raw,
                                  std::vector<float>& lines) const {
    const size_t n = capture_.lineSamples();
    raw.resize(lineCount * n);
    lines.resize(lineCount * n);
    capture_.readLines(firstLine, lineCount, raw.data());
    const bool gained = !(steps_.pixelGain == 1.0f);
    for (size_t y = 0; y < lineCount; ++y) {
        const std::uint16_t* samples = raw.data() + y * n;
        float* line = lines.data() + y * n;
        if (calibrated_) {
            calibrateLine(samples, line, calibration_);
        } else {
            std::copy(samples, samples + n, line);
        }
        if (gained) {
            for (size_t i = 0; i < n; ++i) line[i] = steps_.pixelGain * line[i];
        }
        if (extrema) {
            for (size_t i = 0; i < n; ++i) line[i] = (line[i] - extrema->min) / extrema->max;
        }
    }
}

CubeExtrema CaptureConversion::extrema() const {
    std::vector<std::uint16_t> raw;
    std::vector<float> lines;
    const size_t h = height();
    loadLines(0, 1, nullptr, raw, lines);
    Extremum<std::less<float>> min{lines[0], 0};
    Extremum<std::greater<float>> max{lines[0], 0};
    // A leading NaN is never replaced.
    if (std::isnan(lines[0])) return CubeExtrema{lines[0], lines[0]};
    forEachBlock(0, h, linesPerBlock(), [&](size_t first, size_t count) {
        loadLines(first, count, nullptr, raw, lines);
        for (size_t y = 0; y < count; ++y) {
            for (size_t b = 0; b < bands_; ++b) {
                const float* row = lines.data() + (y * bands_ + b) * width_;
                const size_t position = (b * h + first + y) * width_;
                min.offerRow(row, width_, position);
                max.offerRow(row, width_, position);
            }
        }
    });
    return CubeExtrema{min.value, max.value};
}

void CaptureConversion::checkLines(size_t firstLine, size_t lineCount) const {
    if (firstLine > height() || lineCount > height() - firstLine) {
        throw std::runtime_error("Lines " + std::to_string(firstLine) + " to " +
                                 std::to_string(firstLine + lineCount) + " lie outside " +
                                 capture_.path() + ", which holds " + std::to_string(height()) +
                                 " lines");
    }
}

void CaptureConversion::convertLines(size_t firstLine, size_t lineCount,
                                     const CubeExtrema* extrema, float* dest) const {
    if (steps_.normalize && !extrema) {
        throw std::runtime_error("Normalising needs the extrema of the whole capture");
    }
    checkLines(firstLine, lineCount);
    std::vector<std::uint16_t> raw;
    std::vector<float> lines;
    const CubeExtrema* normalizeWith = steps_.normalize ? extrema : nullptr;
    forEachBlock(firstLine, lineCount, linesPerBlock(), [&](size_t first, size_t count) {
        loadLines(first, count, normalizeWith, raw, lines);
        const size_t destFirst = first - firstLine;
        if (derives()) {
            writeBandRatios(lines.data(), count, bands_, width_, dest, lineCount, destFirst);
        } else {
            scatterBands(lines.data(), count, bands_, width_, dest, lineCount, destFirst);
        }
    });
}

void CaptureConversion::convertAll(float* dest) const {
    if (steps_.normalize) {
        const CubeExtrema e = extrema();
        convertLines(0, height(), &e, dest);
    } else {
        convertLines(0, height(), nullptr, dest);
    }
}
