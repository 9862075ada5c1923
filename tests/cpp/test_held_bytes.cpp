/*
 * Checks that HeldBytes serves reads of a larger file from memory parts, each placed at its own
 * file offset. A range that crosses two touching parts is copied whole, and ranges go to the
 * output back to back in request order. Any range that touches an unheld byte makes it throw
 * std::runtime_error. The constructor also throws for parts that overlap or that run past the file
 * size.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_source.h"

namespace {

// A 50-byte file of which memory holds bytes 0-9, 10-19 (a separate part) and 30-39.
class HeldBytesTest : public ::testing::Test {
protected:
    // Byte i holds the value i, so each copied byte can be checked against its offset; byte 35,
    // for example, holds 35.
    HeldBytesTest() : file_(50) { std::iota(file_.begin(), file_.end(), 0); }
    HeldBytes held() const {
        // Each part is given as a file offset, a pointer into file_ at that offset, and a length.
        // The parts are listed out of offset order.
        return HeldBytes(
            "s3://bucket/x.img",
            {{30, file_.data() + 30, 10}, {0, file_.data(), 10}, {10, file_.data() + 10, 10}},
            file_.size());
    }
    std::vector<unsigned char> file_;
};

TEST_F(HeldBytesTest, RangesAcrossTouchingPartsAreCopiedAndOthersRefused) {
    const HeldBytes bytes = held();
    EXPECT_EQ(bytes.byteSize(), 50u);
    // {5, 10} runs over bytes 5-14 across the two touching parts. The three lengths add up to 21,
    // the size of out.
    const ByteRange ranges[] = {{5, 10}, {30, 10}, {0, 1}};
    std::vector<unsigned char> out(21);
    bytes.readRanges(ranges, 3, out.data());
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(out[i], 5 + i);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(out[10 + i], 30 + i);
    EXPECT_EQ(out[20], 0);
    for (const ByteRange& missing :
         {ByteRange{15, 10}, ByteRange{25, 1}, ByteRange{35, 10}, ByteRange{45, 10}}) {
        // The ranges reach bytes 20-24, the gap at 25, bytes 40-44, and bytes past the 50-byte
        // end.
        EXPECT_THROW(bytes.readBytes(out.data(), missing.offset, missing.length),
                     std::runtime_error);
    }
}

TEST_F(HeldBytesTest, OverlappingPartsOrPartsBeyondTheFileAreRefused) {
    // The second part covers bytes 5-14 and so overlaps bytes 0-9. In the next check, 45 + 10 = 55
    // passes the 50-byte file.
    EXPECT_THROW(HeldBytes("x", {{0, file_.data(), 10}, {5, file_.data(), 10}}, 50),
                 std::runtime_error);
    EXPECT_THROW(HeldBytes("x", {{45, file_.data(), 10}}, 50), std::runtime_error);
}

}  // namespace
