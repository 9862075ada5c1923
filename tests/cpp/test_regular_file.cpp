/*
 * Tests RegularFile and its helpers on files written into a fresh TempDir: positional reads, lists
 * of byte ranges copied out or given in place, the per-thread count of bytes read, RangeList
 * joining, and how missing paths, directories and streams are treated. Several tests shrink a file
 * after it is opened, before or after it is mapped, and check that the short read throws a
 * std::runtime_error naming the path, the first range cut and the bytes it got. Where
 * /proc/self/maps can be read, the range tests also check whether the file ended up mapped, so the
 * choice between mapping and copying is pinned down too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "regular_file.h"
#include "temp_dir.h"

namespace {

// Gives the message of a std::runtime_error thrown by f, or "no failure" when f returns; an
// exception of any other type passes through and fails the test.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no failure";
}

TEST(RegularFile, SizeAndPositionalReads) {
    TempDir dir;
    const std::string path = dir.write("f.bin", "0123456789").string();
    const RegularFile file(path);
    EXPECT_EQ(file.byteSize(), 10u);
    std::string got(4, '\0');
    file.readBytes(got.data(), 6, 4);
    EXPECT_EQ(got, "6789");
    // Only the first 2 bytes of got are written here, so the rest still holds "89" from the read
    // before.
    file.readBytes(got.data(), 0, 2);
    EXPECT_EQ(got.substr(0, 2), "01");
}

TEST(RegularFile, ShortReadOfAShrunkFileThrowsNamingIt) {
    TempDir dir;
    const std::string path = dir.write("shrinks.raw", std::string(200, 'x')).string();
    const RegularFile file(path);
    // The file is cut to 60 bytes after it was opened, so a read of 200 bytes at offset 0 gets
    // only 60, and the message reports both numbers.
    std::filesystem::resize_file(path, 60);
    std::string dst(200, '\0');
    EXPECT_EQ(failureOf([&] { file.readBytes(dst.data(), 0, 200); }),
              "Not all bytes read from " + path + ": expected 200 bytes at offset 0, got 60");
}

// The bytes of `ranges`, one range after the other.
std::string rangesOf(const RegularFile& file, const std::vector<ByteRange>& ranges) {
    // readRanges writes the ranges back to back, so the buffer is the sum of their lengths:
    // shortRanges(100) needs 10 x 2 = 20 bytes.
    size_t total = 0;
    for (const ByteRange& range : ranges) total += range.length;
    std::string got(total, '\0');
    file.readRanges(ranges.data(), ranges.size(), got.data());
    return got;
}

// Whether the file at `path` is mapped into this process, where that can be seen.
std::optional<bool> isMapped(const std::string& path) {
#ifdef __linux__
    // /proc/self/maps lists each mapped file by its resolved path, so the name is made canonical
    // and then matched as the end of a line.
    const std::string name = std::filesystem::canonical(path).string();
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.size() >= name.size() &&
            line.compare(line.size() - name.size(), name.size(), name) == 0) {
            return true;
        }
    }
    return false;
#else
    (void)path;
    // No answer here, and the caller then skips its mapping check.
    return std::nullopt;
#endif
}

// Ten 2-byte ranges from `first`, 5 bytes apart, after `before` and followed by `after`:
// enough short ranges close together to be copied from a mapping of the file.
std::vector<ByteRange> shortRanges(size_t first, std::vector<ByteRange> before = {},
                                   const std::vector<ByteRange>& after = {}) {
    // For first = 100 the offsets are 100, 105, ..., 145, each 2 bytes long: 20 bytes within a
    // span of 47.
    for (size_t i = 0; i < 10; ++i) before.push_back({first + 5 * i, 2});
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

// 40 short ranges that go back and forth between two places 900 KB apart.
std::vector<ByteRange> twoPlaces() {
    std::vector<ByteRange> ranges;
    // Even i stay near 0 and odd i sit near 900000: i = 0 gives 0, i = 1 gives 900007, i = 2 gives
    // 14.
    for (size_t i = 0; i < 40; ++i) ranges.push_back({(i % 2) * 900000 + i * 7, 2});
    return ranges;
}

// 15 short ranges 64 KB apart, which a mapping would fault in one by one.
std::vector<ByteRange> eachApart() {
    std::vector<ByteRange> ranges;
    // The offsets are 11, 65547, 131083 and so on, so no two ranges fall in the same 64 KB block.
    for (size_t i = 0; i < 15; ++i) ranges.push_back({i * 65536 + 11, 2});
    return ranges;
}

struct RangesCase {
    const char* name;
    std::vector<ByteRange> ranges;
    bool mapped;  // whether they are worth a mapping of the file
};

class RangesOfAFile : public ::testing::TestWithParam<RangesCase> {};

TEST_P(RangesOfAFile, ArriveOneAfterTheOtherAndAreCounted) {
    TempDir dir;
    std::string bytes(1 << 20, '\0');
    // i * 7 % 26 groups as (i * 7) % 26, so the letters repeat every 26 bytes, and a range read
    // from the wrong offset shows as wrong bytes unless the offset is off by a multiple of 26.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
    const std::string path = dir.write("f.bin", bytes).string();
    const RegularFile file(path);
    std::string expected;
    for (const ByteRange& range : GetParam().ranges) {
        expected += bytes.substr(range.offset, range.length);
    }
    // The count is per thread, and the difference must equal the requested lengths summed, repeats
    // included, whether the bytes were copied or read through a mapping.
    const size_t before = bytesReadOnThisThread();
    EXPECT_EQ(rangesOf(file, GetParam().ranges), expected);
    EXPECT_EQ(bytesReadOnThisThread() - before, expected.size());
    if (const std::optional<bool> mapped = isMapped(path)) {
        EXPECT_EQ(*mapped, GetParam().mapped);
    }
}

// FewFarApart and ManyInTwoPlacesFarApart both span about 900 KB, yet only the one with 40 ranges
// in two clusters is expected to be mapped; 15 ranges each in its own 64 KB block are not.
INSTANTIATE_TEST_SUITE_P(
    Lists, RangesOfAFile,
    ::testing::Values(
        // Short ones in any order with repeats, an empty one, a long one and the last byte.
        RangesCase{"ManyShortOnesNearEachOther",
                   shortRanges(100, {{30, 2}, {0, 3}, {5, 0}},
                               {{30, 2}, {1000, 70000}, {(1 << 20) - 1, 1}}),
                   true},
        RangesCase{"FewFarApart", {{0, 2}, {300000, 2}, {600000, 2}, {900000, 3}}, false},
        RangesCase{"ManyInTwoPlacesFarApart", twoPlaces(), true},
        RangesCase{"ManyEachInAPlaceOfItsOwn", eachApart(), false},
        RangesCase{"OneShortOne", {{500, 4}}, false},
        RangesCase{"LongOnesOnly", {{0, 20000}, {20000, 20000}, {900000, 100000}}, false}),
    [](const ::testing::TestParamInfo<RangesCase>& info) { return std::string(info.param.name); });

// Pages wholly past the new end of the file would fault if they were touched.
TEST(RegularFile, RangesOfAFileShrunkWhileMappedThrowNamingTheFirstOneCut) {
    TempDir dir;
    const std::string path = dir.write("shrinks.raw", std::string(20000, 'x')).string();
    const RegularFile file(path);
    EXPECT_EQ(rangesOf(file, shortRanges(10000)), std::string(20, 'x'));  // maps the file
    std::error_code error;
    std::filesystem::resize_file(path, 60, error);
    // Windows refuses to cut short a file that is mapped.
    if (error) GTEST_SKIP() << "the mapped file cannot be cut short here: " << error.message();
    // The call above mapped the file, so these reads go through the mapping: after the cut to 60
    // bytes, {50, 20} gets 10 bytes and is named, not the later {100, 10}.
    EXPECT_EQ(failureOf([&] {
                  rangesOf(file, shortRanges(0, {}, {{50, 20}, {100, 10}}));
              }),
              "Not all bytes read from " + path + ": expected 20 bytes at offset 50, got 10");
    // A range wholly past the new end gets 0 bytes and must throw instead of touching the page.
    EXPECT_EQ(failureOf([&] { rangesOf(file, shortRanges(10000)); }),
              "Not all bytes read from " + path + ": expected 2 bytes at offset 10000, got 0");
}

// Whether RegularFile::inPlace gives the mapping for a list of ranges, partly used or not.
struct InPlaceCase {
    const char* name;
    std::vector<ByteRange> ranges;
    bool partlyUsed;
    bool inPlace;
};

// Each range goes through RangeList::add, which joins ranges that touch, so the list can hold
// fewer entries than it was given.
RangeList listOf(const std::vector<ByteRange>& ranges) {
    RangeList list;
    for (const ByteRange& range : ranges) list.add(range.offset, range.length);
    return list;
}

class InPlaceRanges : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(InPlaceRanges, GivesTheFileBytesWhereAMappingPays) {
    TempDir dir;
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    const std::string path = dir.write("f.raw", bytes).string();
    const RegularFile file(path);
    const RangeList list = listOf(GetParam().ranges);
    const size_t before = bytesReadOnThisThread();
    // A non-null result is a base where file offset o sits at base + o. Per the cases below, two
    // long ranges of 20000 bytes are given in place only when partlyUsed is set.
    const unsigned char* base = file.inPlace(list, GetParam().partlyUsed);
    ASSERT_EQ(base != nullptr, GetParam().inPlace);
    if (!base) return;
    for (const ByteRange& range : list.ranges()) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(base) + range.offset, range.length),
                  bytes.substr(range.offset, range.length));
    }
    // Bytes given in place are still counted as read, by the joined list's byteCount.
    EXPECT_EQ(bytesReadOnThisThread() - before, list.byteCount());
}

// BeyondTheFile adds {199990, 20}, which ends at 200010, past the 200000-byte file, so no pointer
// may be given.
INSTANTIATE_TEST_SUITE_P(
    RegularFile, InPlaceRanges,
    ::testing::Values(InPlaceCase{"ManyShortOnesNearEachOther", shortRanges(100), false, true},
                      InPlaceCase{"OneShortOne", {{500, 4}}, false, false},
                      InPlaceCase{"LongOnesWhollyUsed", {{0, 20000}, {40000, 20000}}, false, false},
                      InPlaceCase{"LongOnesPartlyUsed", {{0, 20000}, {40000, 20000}}, true, true},
                      InPlaceCase{"FewBytesPartlyUsed", {{0, 300}, {150000, 300}}, true, false},
                      InPlaceCase{"BeyondTheFile", shortRanges(100, {}, {{199990, 20}}), false,
                                  false}),
    [](const ::testing::TestParamInfo<InPlaceCase>& info) { return std::string(info.param.name); });

// Bytes given in place are checked as copies from the mapping are: no fault, the first
// range cut named.
TEST(RegularFile, InPlaceRangesOfAFileShrunkWhileMappedThrow) {
    TempDir dir;
    const std::string path = dir.write("shrinks.raw", std::string(20000, 'x')).string();
    const RegularFile file(path);
    ASSERT_NE(file.inPlace(listOf(shortRanges(10000)), false), nullptr);  // maps the file
    std::error_code error;
    std::filesystem::resize_file(path, 60, error);
    if (error) GTEST_SKIP() << "the mapped file cannot be cut short here: " << error.message();
    EXPECT_EQ(failureOf([&] {
                  file.inPlace(listOf(shortRanges(0, {}, {{50, 20}})), false);
              }),
              "Not all bytes read from " + path + ": expected 20 bytes at offset 50, got 10");
    EXPECT_EQ(failureOf([&] {
                  // With partlyUsed, the first range {0, 9000} is already cut: it gets the 60
                  // bytes that are left.
                  file.inPlace(listOf({{0, 9000}, {10000, 9000}}), true);
              }),
              "Not all bytes read from " + path + ": expected 9000 bytes at offset 0, got 60");
}

TEST(RegularFile, RangesOfAFileShrunkBeforeItIsMappedThrow) {
    TempDir dir;
    const std::string path = dir.write("shrinks.raw", std::string(200, 'x')).string();
    const RegularFile file(path);
    // The cut happens before any ranges are read: the short ranges at 0..47 lie within the 60
    // bytes, so only {100, 10} fails, getting 0.
    std::filesystem::resize_file(path, 60);
    EXPECT_EQ(failureOf([&] {
                  rangesOf(file, shortRanges(0, {}, {{100, 10}}));
              }),
              "Not all bytes read from " + path + ": expected 10 bytes at offset 100, got 0");
}

TEST(RangeList, JoinsRangesThatTouchAndSkipsEmptyOnes) {
    RangeList list;
    for (const ByteRange& range :
         std::vector<ByteRange>{{10, 4}, {14, 2}, {16, 0}, {20, 1}, {16, 4}, {20, 3}, {0, 1}}) {
        list.add(range.offset, range.length);
    }
    // {10,4} and {14,2} join to {10,6}; {16,0} is skipped; {16,4} is not joined with {10,6}
    // because it only reaches the start of the last entry {20,1}, while {20,3} starts where {16,4}
    // ends and gives {16,7}. The total is 6 + 1 + 7 + 1 = 15.
    const std::vector<std::pair<size_t, size_t>> expected = {{10, 6}, {20, 1}, {16, 7}, {0, 1}};
    ASSERT_EQ(list.ranges().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list.ranges()[i].offset, expected[i].first);
        EXPECT_EQ(list.ranges()[i].length, expected[i].second);
    }
    EXPECT_EQ(list.byteCount(), 15u);
    list.clear();
    EXPECT_TRUE(list.ranges().empty());
    EXPECT_EQ(list.byteCount(), 0u);
}

TEST(RegularFile, MissingFilesAndDirectories) {
    TempDir dir;
    const std::string missing = (dir.path() / "absent").string();
    const std::string folder = dir.path().string();
    // A missing path fails to open, while a directory opens and is refused as not regular;
    // isPresent is true for the directory.
    EXPECT_EQ(failureOf([&] { RegularFile{missing}; }), "Cannot open file: " + missing);
    EXPECT_EQ(failureOf([&] { RegularFile{folder}; }),
              "Cannot read " + folder + ": not a regular file");
    EXPECT_EQ(fileKind(missing), FileKind::missing);
    EXPECT_EQ(fileKind(folder), FileKind::other);
    EXPECT_FALSE(isPresent(missing));
    EXPECT_TRUE(isPresent(folder));
    EXPECT_EQ(openRegularStream(missing), nullptr);
    EXPECT_EQ(openRegularStream(folder), nullptr);
}

TEST(RegularFile, StreamsKnowWhatIsLeft) {
    TempDir dir;
    const std::string path = dir.write("s.bin", "abcdef").string();
    EXPECT_EQ(fileKind(path), FileKind::regular);
    const FileStream stream = openRegularStream(path);
    ASSERT_NE(stream, nullptr);
    // bytesLeft counts from the stream's current position: 6 at the start, 4 after reading 2.
    EXPECT_EQ(bytesLeft(stream.get()), 6u);
    char two[2];
    ASSERT_EQ(std::fread(two, 1, 2, stream.get()), 2u);
    EXPECT_EQ(bytesLeft(stream.get()), 4u);
}

}  // namespace
