// How the samples of a raw file lie on disk: the one place a layout is declared.
#pragma once

#include <cstddef>
#include <string>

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

size_t sampleBytes(SampleType type);

// The sample type of an ENVI data type number; throws for complex and unknown types.
SampleType sampleTypeOf(int dataType);
// The interleave named bsq, bil or bip in any letter case; throws for any other name.
Interleave interleaveOf(const std::string& name);

// After `headerOffset` bytes, samples of `type` in `interleave` order, in the
// host's byte order or swapped.
struct SampleLayout {
    size_t headerOffset = 0;
    bool swapBytes = false;
    Interleave interleave = Interleave::bil;
    SampleType type = SampleType::uint16;
};
