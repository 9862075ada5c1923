/*
 * Merges byte ranges and reads a file that memory holds only in parts. unionOf sorts ranges by
 * offset and folds each into the previous one when they overlap or touch. HeldBytes sorts its
 * segments and checks them once at construction: each must lie within the file, and none may
 * overlap the next. That lets copyRange binary-search for the segment holding a range's first
 * byte, then walk forward through the segments that follow.
 */
#include "byte_source.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

std::vector<ByteRange> unionOf(std::vector<ByteRange> ranges) {
    // After sorting, a range can only extend the last joined one, never an earlier one.
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    std::vector<ByteRange> joined;
    for (const ByteRange& range : ranges) {
        if (range.length == 0) continue;
        // With <=, touching ranges merge: {0,4} and {4,2} become {0,6}.
        if (!joined.empty() && range.offset <= joined.back().offset + joined.back().length) {
            ByteRange& last = joined.back();
            // The max keeps a contained range from shrinking the joined one: {0,10} then {2,3}
            // ends at 5, so the length stays 10.
            last.length = std::max(last.length, range.offset + range.length - last.offset);
        } else {
            joined.push_back(range);
        }
    }
    return joined;
}

HeldBytes::HeldBytes(std::string name, std::vector<HeldSegment> segments, size_t size)
    : name_(std::move(name)), segments_(std::move(segments)), size_(size) {
    std::sort(segments_.begin(), segments_.end(),
              [](const HeldSegment& a, const HeldSegment& b) { return a.offset < b.offset; });
    for (size_t i = 0; i < segments_.size(); ++i) {
        const HeldSegment& segment = segments_[i];
        const bool overlapsNext =
            i + 1 < segments_.size() && segment.size > segments_[i + 1].offset - segment.offset;
        if (!holds(size_, ByteRange{segment.offset, segment.size}) || overlapsNext) {
            throw std::runtime_error("The parts of " + name_ +
                                     " held in memory overlap or lie beyond its " +
                                     std::to_string(size_) + " bytes");
        }
    }
}

void HeldBytes::readRanges(const ByteRange* ranges, size_t count, void* dst) const {
    unsigned char* out = static_cast<unsigned char*>(dst);
    for (size_t i = 0; i < count; ++i) {
        copyRange(ranges[i], out);
        // Each range's bytes follow the previous range's in dst, with no gaps.
        out += ranges[i].length;
    }
}

void HeldBytes::copyRange(const ByteRange& range, unsigned char* out) const {
    const auto notHeld = [&]() {
        return std::runtime_error("Bytes " + std::to_string(range.offset) + " to " +
                                  std::to_string(range.offset + range.length) + " of " + name_ +
                                  " are not held (" + std::to_string(size_) + " bytes)");
    };
    // holds also rejects ranges whose end would overflow size_t.
    if (!holds(size_, range)) throw notHeld();
    // The last segment that starts at or before the range.
    auto segment = std::upper_bound(
        segments_.begin(), segments_.end(), range.offset,
        [](size_t offset, const HeldSegment& held) { return offset < held.offset; });
    if (segment == segments_.begin()) throw notHeld();
    --segment;
    size_t position = range.offset, left = range.length;
    // Segments {0,4} and {4,4} with range {2,4}: 2 bytes come from the first segment, then 2 from
    // the second at its start. If the second segment began at 5, position 4 would throw. Bytes
    // copied before a throw stay in dst.
    while (left > 0) {
        if (segment == segments_.end() || position < segment->offset ||
            position - segment->offset >= segment->size) {
            throw notHeld();
        }
        const size_t from = position - segment->offset;
        const size_t n = std::min(left, segment->size - from);
        std::memcpy(out, segment->data + from, n);
        out += n;
        position += n;
        left -= n;
        ++segment;
    }
}
