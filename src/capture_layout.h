// How the samples of a raw file lie on disk: the one place a layout is declared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The order of samples: band, line, column (bsq); line, band, column (bil);
// line, column, band (bip).
enum class Interleave { bsq, bil, bip };

// Sample types by their ENVI data type number.
enum class SampleType {
    uint8 = 1,
    int16 = 2,
    int32 = 3,
    float32 = 4,
    float64 = 5,
    uint16 = 12,
    uint32 = 13,
    int64 = 14,
    uint64 = 15,
};

// Every sample type that is read, with NumPy's name for it: the list that decides
// which ENVI data types are supported.
struct SampleTypeName {
    SampleType type;
    const char* dtype;
};
inline constexpr SampleTypeName sampleTypes[] = {
    {SampleType::uint8, "uint8"},     {SampleType::int16, "int16"},
    {SampleType::int32, "int32"},     {SampleType::float32, "float32"},
    {SampleType::float64, "float64"}, {SampleType::uint16, "uint16"},
    {SampleType::uint32, "uint32"},   {SampleType::int64, "int64"},
    {SampleType::uint64, "uint64"},
};

// Every interleave with its lower-case name.
struct InterleaveName {
    Interleave interleave;
    const char* name;
};
inline constexpr InterleaveName interleaves[] = {
    {Interleave::bsq, "bsq"},
    {Interleave::bil, "bil"},
    {Interleave::bip, "bip"},
};

// Calls f(T{}) with the C++ type of `type`.
template <class F>
void withSampleType(SampleType type, F&& f) {
    switch (type) {
        case SampleType::uint8:
            return f(std::uint8_t{});
        case SampleType::int16:
            return f(std::int16_t{});
        case SampleType::int32:
            return f(std::int32_t{});
        case SampleType::float32:
            return f(float{});
        case SampleType::float64:
            return f(double{});
        case SampleType::uint16:
            return f(std::uint16_t{});
        case SampleType::uint32:
            return f(std::uint32_t{});
        case SampleType::int64:
            return f(std::int64_t{});
        case SampleType::uint64:
            return f(std::uint64_t{});
    }
}

size_t sampleBytes(SampleType type);

// The sample type of an ENVI data type number; throws for types not in sampleTypes.
SampleType sampleTypeOf(int dataType);
// The interleave of one of the names in interleaves, in any letter case; throws for
// any other name.
Interleave interleaveOf(const std::string& name);

// What stored values mean beyond their type. With `noData`, samples equal to the
// no-data value are read as NaN, and normalisation passes over NaN. Then each band b
// is scaled: value * gains[b] + offsets[b] when there are gains (one gain and one
// offset per band), else value / divisor unless the divisor is 1. The factors are
// kept as given and rounded to the type values are computed in (float or double).
struct ValueMeaning {
    bool noData = false;
    // The no-data value as one sample in the host's byte order; empty when no sample
    // of the file's type equals it.
    std::vector<unsigned char> ignoredSample;
    std::vector<double> gains;
    std::vector<double> offsets;
    double divisor = 1.0;

    bool scales() const { return !gains.empty() || !(divisor == 1.0); }
    bool changesValues() const { return noData || scales(); }
};

// After `headerOffset` bytes, samples of `type` in `interleave` order, in the
// host's byte order or swapped, and what their values mean.
struct SampleLayout {
    size_t headerOffset = 0;
    bool swapBytes = false;
    Interleave interleave = Interleave::bil;
    SampleType type = SampleType::uint16;
    ValueMeaning meaning{};
};
