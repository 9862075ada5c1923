// Where POSIX systems and Windows differ: devices, pipes, names outside ASCII, offsets
// past 32 bits and files that other programs hold open.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "pipe_stream.h"
#include "regular_file.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kDigits = "0123456789";

template <typename Body>
std::string runtimeErrorOf(Body body) {
    try {
        body();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no std::runtime_error thrown";
    return "";
}

std::string readAt(const RegularFile& file, size_t offset, size_t count) {
    std::string bytes(count, '\0');
    file.readBytes(bytes.data(), offset, count);
    return bytes;
}

TEST(RegularFileEdges, ReadStartingPastTheEndGetsNothing) {
    const TempDir dir;
    const std::string path = dir.write("digits", kDigits).u8string();
    const RegularFile file(path);
    EXPECT_EQ(readAt(file, 10, 0), "");
    EXPECT_EQ(runtimeErrorOf([&] { readAt(file, 20, 1); }),
              "Not all bytes read from " + path + ": expected 1 bytes at offset 20, got 0");
}

// The file is sparse where the file system allows, so it takes little room.
TEST(RegularFileEdges, ReadsBeyondFourGibibytes) {
    const TempDir dir;
    const fs::path path = dir.write("large", "");
    const size_t offset = (size_t{1} << 32) + 5;
    std::error_code error;
    fs::resize_file(path, offset, error);
    if (error) GTEST_SKIP() << "no file of 4 GiB here: " << error.message();
    std::ofstream(path, std::ios::binary | std::ios::app) << kDigits;

    const RegularFile file(path.u8string());
    EXPECT_EQ(file.byteSize(), offset + kDigits.size());
    EXPECT_EQ(readAt(file, offset + 2, 3), "234");
    EXPECT_EQ(readAt(file, offset - 2, 4), std::string(2, '\0') + "01");
}

// Another program may hold the file open for writing, or delete it, while it is read.
TEST(RegularFileEdges, StaysReadableWhileWrittenOrRemoved) {
    const TempDir dir;
    const fs::path path = dir.write("digits", kDigits);
    std::ofstream writer(path, std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer);
    const RegularFile file(path.u8string());
    writer.close();
    ASSERT_TRUE(fs::remove(path));
    EXPECT_EQ(readAt(file, 0, 10), kDigits);
}

// A name outside ASCII arrives as UTF-8, whatever the system's code page.
TEST(RegularFileEdges, NameIsUtf8) {
    const TempDir dir;
    const fs::path name = fs::u8path(
        "gr\xC3\xB6\xC3\x9F"
        "e_\xE6\xB3\xA2\xE9\x95\xB7.hdr");
    std::ofstream(dir.path() / name, std::ios::binary) << kDigits;
    const std::string path = (dir.path() / name).u8string();

    EXPECT_EQ(fileKind(path), FileKind::regular);
    EXPECT_EQ(readAt(RegularFile(path), 2, 3), "234");
    const FileStream stream = openRegularStream(path);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(bytesLeft(stream.get()), kDigits.size());
}

TEST(RegularStreamEdges, NothingIsLeftPastTheEnd) {
    const TempDir dir;
    const FileStream stream = openRegularStream(dir.write("digits", kDigits).u8string());
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(std::fseek(stream.get(), 12, SEEK_SET), 0);
    EXPECT_EQ(bytesLeft(stream.get()), 0u);
}

TEST(RegularStreamEdges, WhatIsLeftInAPipeIsUnknown) {
    const FileStream pipe = pipeStreamOf(kDigits);
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(bytesLeft(pipe.get()), std::numeric_limits<size_t>::max());
}

// ---------------------------------------------------------------------------------------------
// Devices and pipes open without waiting and are refused.

struct NotRegularCase {
    const char* name;
    std::string (*make)(const TempDir&);  // makes it where needed, gives its path
    bool kindSeenWithoutOpening;
};

void PrintTo(const NotRegularCase& c, std::ostream* out) {
    *out << c.name;
}

#ifdef _WIN32
struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};

// A pipe whose server never writes: reading it would wait for ever. A pipe exists only
// while it is served, so each server stays until the process ends.
std::string servedPipe(const TempDir&) {
    static std::vector<std::unique_ptr<void, HandleCloser>> servers;
    const std::string name = "\\\\.\\pipe\\cubelift_test_" +
                             std::to_string(::GetCurrentProcessId()) + "_" +
                             std::to_string(servers.size());
    const HANDLE server =
        ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "CreateNamedPipe failed";
    } else {
        servers.emplace_back(server);
    }
    return name;
}

// A pipe shows no attributes without being opened, so fileKind cannot tell what it is.
const NotRegularCase kNotRegular[] = {
    {"NulDevice", [](const TempDir&) { return std::string("NUL"); }, true},
    {"NamedPipe", servedPipe, false},
};
#else
std::string fifoIn(const TempDir& dir) {
    const std::string path = (dir.path() / "fifo").string();
    if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
    return path;
}

const NotRegularCase kNotRegular[] = {
    {"Fifo", fifoIn, true},
    {"DevNull", [](const TempDir&) { return std::string("/dev/null"); }, true},
    {"DevZero", [](const TempDir&) { return std::string("/dev/zero"); }, true},
};
#endif

class NotRegular : public ::testing::TestWithParam<NotRegularCase> {
protected:
    TempDir dir_;
};

TEST_P(NotRegular, IsRefusedAsNotARegularFile) {
    const std::string path = GetParam().make(dir_);
    EXPECT_EQ(runtimeErrorOf([&] { RegularFile{path}; }),
              "Cannot read " + path + ": not a regular file");
}

TEST_P(NotRegular, GivesNoStream) {
    EXPECT_EQ(openRegularStream(GetParam().make(dir_)), nullptr);
}

TEST_P(NotRegular, IsOtherKind) {
    if (!GetParam().kindSeenWithoutOpening) GTEST_SKIP() << "its kind shows only when opened";
    EXPECT_EQ(fileKind(GetParam().make(dir_)), FileKind::other);
}

INSTANTIATE_TEST_SUITE_P(Paths, NotRegular, ::testing::ValuesIn(kNotRegular),
                         [](const ::testing::TestParamInfo<NotRegularCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
