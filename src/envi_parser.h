// The interface of `convert`: raw ENVI captures (headerless unsigned 16-bit
// samples, band-interleaved-by-line) to band-sequential float cubes, with
// dark/white calibration, gain, min/max normalisation and the band-ratio
// derivative. Geometry is 16-bit here, captures hold at most 65535 lines, and
// conditions that change the course of work are reported on standard output.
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
