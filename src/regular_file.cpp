// What reading ranges of a regular file does on every system; the positional reads,
// the mapping and the size come from regular_file_posix.cpp or regular_file_windows.cpp.
#include "regular_file.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Ranges at least this long are read with a system call each: copying them costs more
// than the call, and reading them needs no page-table work.
constexpr size_t kShortestRead = size_t{16} << 10;

thread_local size_t bytesReadHere = 0;

bool isShort(const ByteRange& range) {
    return range.length < kShortestRead;
}

// A copy whose length is known only at run time calls the library; the lengths of
// single samples are copied inline.
void copyBytes(char* out, const char* in, size_t length) {
    switch (length) {
        case 2:
            std::memcpy(out, in, 2);
            return;
        case 4:
            std::memcpy(out, in, 4);
            return;
        case 8:
            std::memcpy(out, in, 8);
            return;
        default:
            std::memcpy(out, in, length);
    }
}

// Short ranges, and the distinct blocks they start in.
struct BlockSample {
    double ranges = 0;
    double blocks = 0;
};

// The first few hundred short ranges and their distinct blocks of `blockBytes`, the
// blocks estimated by linear counting: each block sets the bit of a bitmap that its
// hashed number picks, and the share of bits left clear gives the count, closely while
// it stays well below the bitmap's size. Counting exactly would cost a sort; the first
// ranges tell whether the list stays in few places.
BlockSample sampleBlocks(const ByteRange* ranges, const ByteRange* end, size_t blockBytes) {
    constexpr unsigned bitsLog2 = 11;
    constexpr size_t bits = size_t{1} << bitsLog2, wordBits = 64, sampled = 512;
    constexpr std::uint64_t spread = 0x9E3779B97F4A7C15ull;  // 2^64 / golden ratio
    std::uint64_t bitmap[bits / wordBits] = {};
    size_t seen = 0;
    for (const ByteRange* range = ranges; range != end && seen < sampled; ++range) {
        if (!isShort(*range)) continue;
        ++seen;
        const std::uint64_t bit = (range->offset / blockBytes * spread) >> (64 - bitsLog2);
        bitmap[bit / wordBits] |= std::uint64_t{1} << (bit % wordBits);
    }
    size_t clear = 0;
    for (const std::uint64_t word : bitmap) clear += wordBits - std::bitset<wordBits>(word).count();
    const double share = static_cast<double>(clear) / static_cast<double>(bits);
    return BlockSample{static_cast<double>(seen), -static_cast<double>(bits) * std::log(share)};
}

// Whether copying the short ranges from a mapping of the file costs less than reading
// them. The first touch of a page of a fresh mapping faults, which maps the 64 KB around
// it and costs about as much as four positional reads.
bool worthMapping(const ByteRange* ranges, const ByteRange* end) {
    constexpr size_t faultBytes = size_t{64} << 10, readsPerFault = 4;
    const BlockSample sample = sampleBlocks(ranges, end, faultBytes);
    return sample.ranges >= 2 && sample.blocks * readsPerFault < sample.ranges;
}

// Whether a range is copied from a mapping of `mappedSize` bytes rather than read.
bool copiedFrom(size_t mappedSize, const ByteRange& range) {
    return isShort(range) && holds(mappedSize, range);
}

// A mapped page past the end of the file faults instead of reading short: throws the
// short read of the first range taken from the mapping (those that `mapped` picks) that
// the file, `size` bytes now, no longer holds.
template <class Mapped>
void checkHeld(const std::string& path, size_t size, const ByteRange* ranges, const ByteRange* end,
               const Mapped& mapped) {
    size_t furthest = 0;
    for (const ByteRange* range = ranges; range != end; ++range) {
        if (mapped(*range)) furthest = std::max(furthest, range->offset + range->length);
    }
    if (furthest <= size) return;
    for (const ByteRange* range = ranges; range != end; ++range) {
        if (mapped(*range) && !holds(size, *range)) {
            throw shortReadError(path, range->length, range->offset,
                                 size > range->offset ? size - range->offset : 0);
        }
    }
}

}  // namespace

std::unique_ptr<const RegularFile> openIfPresent(const std::string& path) {
    try {
        return std::make_unique<const RegularFile>(path);
    } catch (const std::runtime_error&) {
        // Anything else there than a regular file is present, and refused as it was.
        if (fileKind(path) == FileKind::other) throw;
        return nullptr;
    }
}

const unsigned char* RegularFile::inPlace(const RangeList& list, bool partlyUsed) const {
    const ByteRange* ranges = list.ranges().data();
    const ByteRange* end = ranges + list.ranges().size();
    const bool worth = (partlyUsed && list.byteCount() >= kShortestRead) ||
                       (std::all_of(ranges, end, isShort) && worthMapping(ranges, end));
    const auto inMapping = [&](const ByteRange& range) { return holds(byteSize_, range); };
    const char* mapped = worth ? mapping() : nullptr;
    // Ranges beyond the size the file had when opened are left to readRanges to refuse.
    if (!mapped || !std::all_of(ranges, end, inMapping)) return nullptr;
    checkHeld(path_, sizeNow(), ranges, end, inMapping);
    bytesReadHere += list.byteCount();
    return reinterpret_cast<const unsigned char*>(mapped);
}

size_t bytesReadOnThisThread() {
    return bytesReadHere;
}

void RegularFile::readRanges(const ByteRange* ranges, size_t count, void* dst) const {
    const ByteRange* end = ranges + count;
    const char* mapped = worthMapping(ranges, end) ? mapping() : nullptr;
    const auto copied = [&](const ByteRange& range) {
        return mapped && copiedFrom(byteSize_, range);
    };
    if (mapped) checkHeld(path_, sizeNow(), ranges, end, copied);
    // Copies of short ranges stall on memory: each starts loading a range a few ahead,
    // so that many loads are under way at once.
    constexpr std::ptrdiff_t ahead = 16;
    char* out = static_cast<char*>(dst);
    for (const ByteRange* range = ranges; range != end; ++range) {
        if (end - range > ahead && copied(range[ahead])) {
            prefetch(mapped + range[ahead].offset);
        }
        if (copied(*range)) {
            copyBytes(out, mapped + range->offset, range->length);
        } else {
            readAt(out, range->offset, range->length);
        }
        out += range->length;
    }
    bytesReadHere += static_cast<size_t>(out - static_cast<char*>(dst));
}
