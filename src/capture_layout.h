// How the samples of a raw file lie on disk: the one place a layout is declared.
#pragma once

#include <cstddef>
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

size_t sampleBytes(SampleType type);

// The sample type of an ENVI data type number; throws for types not in sampleTypes.
SampleType sampleTypeOf(int dataType);
// The interleave of one of the names in interleaves, in any letter case; throws for
// any other name.
Interleave interleaveOf(const std::string& name);

// What stored values mean beyond their type. With `noData`, samples equal to the
// no-data value are read as NaN, and normalisation passes over NaN. Then each band b
// is scaled: value * gains[b] + offsets[b] when there are gains (one gain and one
// offset per band), else value / divisor unless the divisor is 1.
struct ValueMeaning {
    bool noData = false;
    // The no-data value as one sample in the host's byte order; empty when no sample
    // of the file's type equals it.
    std::vector<unsigned char> ignoredSample;
    std::vector<float> gains;
    std::vector<float> offsets;
    float divisor = 1.0f;

    bool scales() const { return !gains.empty() || !(divisor == 1.0f); }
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
