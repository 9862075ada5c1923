// Reading as "these byte ranges, into memory": the one interface through which a
// capture's bytes are read, whatever holds them (a regular file, or memory).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Starts loading the cache line at `address`.
inline void prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// `length` bytes from `offset`.
struct ByteRange {
    size_t offset;
    size_t length;
};

// Whether a source of `size` bytes holds all of `range`.
inline bool holds(size_t size, const ByteRange& range) {
    return range.offset <= size && range.length <= size - range.offset;
}

// The bytes of `ranges` as ranges in ascending order, those that overlap or touch as one.
std::vector<ByteRange> unionOf(std::vector<ByteRange> ranges);

// Ranges in the order their bytes are wanted. A range that starts where the last one
// ends extends it, so that touching ranges are read as one.
class RangeList {
public:
    void add(size_t offset, size_t length) {
        if (length == 0) return;
        bytes_ += length;
        if (!ranges_.empty() && ranges_.back().offset + ranges_.back().length == offset) {
            ranges_.back().length += length;
            return;
        }
        ByteRange& added = ranges_.emplace_back();  // filled in place: quicker than a copy
        added.offset = offset;
        added.length = length;
    }
    void clear() {
        ranges_.clear();
        bytes_ = 0;
    }
    const std::vector<ByteRange>& ranges() const { return ranges_; }
    // The bytes of all ranges together.
    size_t byteCount() const { return bytes_; }

private:
    std::vector<ByteRange> ranges_;
    size_t bytes_ = 0;
};

// Bytes at known offsets.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // What messages call the source: a file's path.
    virtual const std::string& name() const = 0;
    virtual size_t byteSize() const = 0;
    // Copies the bytes of `count` ranges to dst, one range after the other; throws
    // std::runtime_error when the source does not hold them all.
    virtual void readRanges(const ByteRange* ranges, size_t count, void* dst) const = 0;

    void readRanges(const RangeList& list, void* dst) const {
        readRanges(list.ranges().data(), list.ranges().size(), dst);
    }
    // Where the bytes of `list` lie in memory, each range's at the returned pointer plus its
    // offset, when the source gives them in place for less than a copy costs; null when
    // readRanges must copy them. `partlyUsed`: only some of each range's bytes will be
    // looked at, which a copy would move all of. Throws as readRanges does when the
    // source no longer holds them all.
    virtual const unsigned char* inPlace(const RangeList& list, bool partlyUsed) const {
        (void)list;
        (void)partlyUsed;
        return nullptr;
    }
    // Exactly `count` bytes at `offset`.
    void readBytes(void* dst, size_t offset, size_t count) const {
        const ByteRange range{offset, count};
        readRanges(&range, 1, dst);
    }
};

// Bytes of a file that memory holds, from `offset` on.
struct HeldSegment {
    size_t offset;
    const unsigned char* data;
    size_t size;
};

// A file of `size` bytes of which memory holds some parts (all of a decompressed file,
// or the ranges fetched from a remote store), read in place; the parts must outlive
// the source. Reading bytes that no part holds throws.
class HeldBytes : public ByteSource {
public:
    // `segments` in any order; they must not overlap.
    HeldBytes(std::string name, std::vector<HeldSegment> segments, size_t size);
    const std::string& name() const override { return name_; }
    size_t byteSize() const override { return size_; }
    void readRanges(const ByteRange* ranges, size_t count, void* dst) const override;
    using ByteSource::readRanges;

private:
    // Copies `range` from the segments that hold it, one after the other.
    void copyRange(const ByteRange& range, unsigned char* out) const;

    std::string name_;
    std::vector<HeldSegment> segments_;  // by offset
    size_t size_;
};
