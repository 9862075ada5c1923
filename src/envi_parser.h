// Capture processing: raw ENVI captures (headerless unsigned 16-bit samples,
// band-interleaved-by-line) to band-sequential float cubes, with dark/white
// calibration, gain, min/max normalisation and the band-ratio derivative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using UInt16 = std::uint16_t;

// Whether `name` can be opened for reading. Non-regular files (directories,
// FIFOs, devices) count as present without being opened, so that a FIFO never
// blocks here; the reader then rejects them with a clear message.
bool fileExists(const std::string& name);

// The part of `s` after its last '/', or "" when there is none.
std::string getBaseName(const std::string& s);

// A raw file opened for reading: a regular file whose byte size is taken once.
class RawFile {
public:
    explicit RawFile(const std::string& path);
    ~RawFile();
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    const std::string& path() const { return path_; }
    size_t byteSize() const { return byteSize_; }
    // Reads exactly `count` bytes at `offset`; a file that yields fewer throws.
    void readBytes(void* dst, size_t offset, size_t count) const;

private:
    std::string path_;
    int fd_ = -1;
    size_t byteSize_ = 0;
};

// How samples lie in a raw file: after `headerOffset` bytes, in the host's
// byte order or swapped.
struct SampleLayout {
    size_t headerOffset = 0;
    bool swapBytes = false;
};

// Whether a conversion prints its messages for a human reader (convert) or
// stays silent and fails instead of skipping a missing reference.
enum class Messages { print, silent };

// A raw capture of known width and band count: its whole lines.
class RawCapture {
public:
    // Opens and measures the file. Throws when the geometry is empty, when the
    // file holds no more than one line (after printing the height message,
    // unless silent) and when it holds more lines than a 16-bit height can describe.
    RawCapture(const std::string& path, UInt16 width, UInt16 bands, SampleLayout layout = {},
               Messages messages = Messages::print);

    const std::string& path() const { return file_.path(); }
    size_t sampleCount() const {
        return (file_.byteSize() - layout_.headerOffset) / sizeof(std::uint16_t);
    }
    size_t lineSamples() const { return lineSamples_; }
    size_t height() const { return sampleCount() / lineSamples_; }
    // Reads whole lines as host-order samples.
    void readLines(size_t firstLine, size_t lineCount, std::uint16_t* dst) const;

private:
    size_t lineSamples_;
    SampleLayout layout_;
    RawFile file_;
};

// Per band and column means of a reference, and the span white - dark they
// define. Means are single-precision sums taken in line order, then divided by
// the line count.
struct Calibration {
    std::vector<float> dark;
    std::vector<float> range;
};

// Where a conversion writes its result: called once with the result's shape
// (bands, height, width), it returns storage for bands * height * width floats.
using CubeAllocator = std::function<float*(size_t bands, size_t height, size_t width)>;

class EnviParser {
public:
    enum EnviLayout {
        elBandSequential = 0,
        elBandInterleaveByLine = 1,
        elBandInterleaveByPixel = 2,
    };

    // The entry point of `convert`: builds the cube, then normalises it and
    // replaces it by its band-ratio derivative on request. Lowers *numBands by
    // one when the derivative is applied; sets *cubeHeight.
    std::vector<float> convertCaptureVectorFloat(const std::string& cubepath,
                                                 const std::string& darkrefpath,
                                                 const std::string& whiterefpath, UInt16 width,
                                                 UInt16* numBands, UInt16* cubeHeight,
                                                 float pixelGain, bool normalize, bool log_derive);

    // The same conversion, written straight into storage that `allocate` gives.
    void convertCapture(const std::string& cubepath, const std::string& darkrefpath,
                        const std::string& whiterefpath, UInt16 width, UInt16* numBands,
                        UInt16* cubeHeight, float pixelGain, bool normalize, bool log_derive,
                        const CubeAllocator& allocate);

    // The calibrated, gained, band-sequential cube of a capture.
    template <class TIdx>
    std::vector<TIdx> makeFloatCube(std::string cubepath, std::string darkrefpath,
                                    std::string whiterefpath, UInt16 width, UInt16 bands,
                                    UInt16* cubeHeight, TIdx pixelGain);

    // Reads the whole file as elements of T; returns their count.
    template <class T>
    size_t readToVector(const std::string& filename, std::vector<T>& buf);

    // Reads the whole lines of a raw capture into dst; returns the file's
    // sample count before the partial last line was cut.
    template <class TIdx>
    size_t readRawENVI(std::vector<TIdx>& dst, std::string& filename, UInt16 width, UInt16 bands);

    // Dark/white correction of a band-interleaved-by-line cube, in place.
    template <class TIdx>
    void normalizeENVI(std::vector<TIdx>& cube, const std::vector<TIdx>& black,
                       const std::vector<TIdx>& white, float bands, EnviLayout cubeLayout,
                       float cubeCols, float cubeRows, float whiteHeight, float blackHeight);

    // Re-lays a band-interleaved-by-line cube out band-sequentially.
    template <class TIdx>
    std::vector<TIdx> BILToTiled(std::vector<TIdx> bil, UInt16 tileWidth, UInt16 tileHeight,
                                 UInt16 bandCount);
};

// What a conversion does after the samples are read.
struct ConversionSteps {
    float pixelGain = 1.0f;
    bool normalize = false;
    bool log_derive = false;
};

// The smallest and largest value of a cube, as a scan in band-sequential order
// finds them: the first value is kept on ties (so the sign of a zero and a
// leading NaN survive).
struct CubeExtrema {
    float min;
    float max;
};

// One conversion of a capture: opens and checks the files (printing the
// messages for missing references and short files), computes the reference
// means, then streams the capture in blocks of lines into a band-sequential
// destination.
class CaptureConversion {
public:
    // `layout` applies to the capture; references are headerless host-order files.
    CaptureConversion(const std::string& cubepath, const std::string& darkrefpath,
                      const std::string& whiterefpath, UInt16 width, UInt16 bands,
                      ConversionSteps steps, SampleLayout layout = {},
                      Messages messages = Messages::print);

    size_t width() const { return width_; }
    size_t height() const { return capture_.height(); }
    size_t inputBands() const { return bands_; }
    size_t outputBands() const { return derives() ? bands_ - 1 : bands_; }
    size_t outputSize() const { return outputBands() * height() * width_; }

    // The extrema of the calibrated, gained cube, in one streaming pass.
    CubeExtrema extrema() const;
    // Throws unless lines [firstLine, firstLine + lineCount) lie in the capture.
    void checkLines(size_t firstLine, size_t lineCount) const;
    // Writes lines [firstLine, firstLine + lineCount) of the result into dest,
    // an array of shape (outputBands(), lineCount, width()). Normalisation
    // uses `extrema`, which must come from extrema() of the same capture.
    void convertLines(size_t firstLine, size_t lineCount, const CubeExtrema* extrema,
                      float* dest) const;
    // The whole result into dest (outputSize() floats).
    void convertAll(float* dest) const;

private:
    bool derives() const { return steps_.log_derive && bands_ >= 2; }
    size_t linesPerBlock() const;
    // Reads lines into `lines` as floats and applies calibration, gain and
    // normalisation (when `extrema` is given).
    void loadLines(size_t firstLine, size_t lineCount, const CubeExtrema* extrema,
                   std::vector<std::uint16_t>& raw, std::vector<float>& lines) const;

    size_t width_;
    size_t bands_;
    ConversionSteps steps_;
    bool calibrated_;  // set before the capture is opened: its messages come first
    RawCapture capture_;
    Calibration calibration_;
};
