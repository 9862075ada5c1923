#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "regular_file.h"
#include "temp_dir.h"

namespace {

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
    file.readBytes(got.data(), 0, 2);
    EXPECT_EQ(got.substr(0, 2), "01");
}

TEST(RegularFile, ShortReadOfAShrunkFileThrowsNamingIt) {
    TempDir dir;
    const std::string path = dir.write("shrinks.raw", std::string(200, 'x')).string();
    const RegularFile file(path);
    std::filesystem::resize_file(path, 60);
    std::string dst(200, '\0');
    EXPECT_EQ(failureOf([&] { file.readBytes(dst.data(), 0, 200); }),
              "Not all bytes read from " + path + ": expected 200 bytes at offset 0, got 60");
}

TEST(RegularFile, MissingFilesAndDirectories) {
    TempDir dir;
    const std::string missing = (dir.path() / "absent").string();
    const std::string folder = dir.path().string();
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
    EXPECT_EQ(bytesLeft(stream.get()), 6u);
    char two[2];
    ASSERT_EQ(std::fread(two, 1, 2, stream.get()), 2u);
    EXPECT_EQ(bytesLeft(stream.get()), 4u);
}

}  // namespace
