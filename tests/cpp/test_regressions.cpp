// Inputs that once made a reader hang, misread or take far too long, kept as fixtures.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// psapi.h needs the types that windows.h declares.
#include <psapi.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include "INIReader.h"
#include "cnpy.h"
#include "ini.h"
#include "pipe_stream.h"
#include "temp_dir.h"

namespace {

// Ends the process when it is still running after `limit`.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!finished_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "Still running after %d s: ended by the watchdog\n",
                               static_cast<int>(limit.count()));
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        finished_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread thread_;  // last: it uses the members above
};

// A regression to blocking ends the test process at once instead of hanging the suite.
class Regression : public ::testing::Test {
private:
    Watchdog watchdog_{std::chrono::seconds(10)};
};

int countValues(void* user, const char*, const char*, const char*) {
    ++*static_cast<int*>(user);
    return 1;
}

#ifndef _WIN32
std::string fifoIn(const TempDir& dir) {
    const std::string path = (dir.path() / "fifo").string();
    if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
    return path;
}
#endif

struct NonRegularCase {
    const char* name;
    std::string (*path)(const TempDir&);
};

void PrintTo(const NonRegularCase& c, std::ostream* os) {
    *os << c.name;
}

// Windows has neither FIFOs in the file system nor /dev/zero; its null device is NUL.
const NonRegularCase kNonRegularFiles[] = {
#ifdef _WIN32
    {"NulDevice", [](const TempDir&) { return std::string("NUL"); }},
#else
    {"Fifo", fifoIn},
    {"DevZero", [](const TempDir&) { return std::string("/dev/zero"); }},
    {"DevNull", [](const TempDir&) { return std::string("/dev/null"); }},
#endif
    {"Directory", [](const TempDir& dir) { return dir.path().u8string(); }},
};

std::string caseName(const ::testing::TestParamInfo<NonRegularCase>& info) {
    return info.param.name;
}

class NonRegularFile : public Regression, public ::testing::WithParamInterface<NonRegularCase> {
protected:
    TempDir dir_;
};

// Opening a FIFO waited for a writer, /dev/zero was read without end, and a
// directory or /dev/null parsed as an empty header instead of failing to open.
TEST_P(NonRegularFile, HeaderIsRefusedAsUnopenable) {
    const std::string path = GetParam().path(dir_);
    int calls = 0;
    EXPECT_EQ(ini_parse(path.c_str(), countValues, &calls), -1);
    EXPECT_EQ(calls, 0);
    const INIReader reader(path);
    EXPECT_EQ(reader.ParseError(), -1);
    EXPECT_TRUE(reader.GetSection("NV").empty());
    EXPECT_EQ(reader.GetInteger("NV", "samples", -1), -1);
}

// Opening a FIFO waited for a writer.
TEST_P(NonRegularFile, NpyLoadRefusesIt) {
    const std::string path = GetParam().path(dir_);
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(cnpy::npy_load(path), std::runtime_error);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\nnpy_load: Error! Unable to open file " + path + "!\n");
}

INSTANTIATE_TEST_SUITE_P(Regression, NonRegularFile, ::testing::ValuesIn(kNonRegularFiles),
                         caseName);

TEST_F(Regression, HeaderThroughSymlinkToRegularFileIsRead) {
    const TempDir dir;
    const auto target = dir.write("capture.hdr", "ENVI\nsamples = 7\n");
    const auto link = dir.path() / "link.hdr";
    std::error_code error;
    std::filesystem::create_symlink(target, link, error);
#ifdef _WIN32
    // Windows makes symbolic links only with a privilege; MinGW's library makes none.
    if (error) GTEST_SKIP() << "no symbolic link on Windows here: " << error.message();
#endif
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(INIReader(link.u8string()).GetInteger("NV", "samples", -1), 7);
}

// The start of a version 2.0 NPY file stating `length` header bytes.
std::string npyPrelude(std::uint32_t length) {
    std::string bytes("\x93NUMPY\x02\x00", 8);
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>(length >> shift);
    return bytes;
}

// Each extent copied the rest of the shape text, so a header of n extents took time
// proportional to n squared: a file of a few MB kept the reader busy for hours.
TEST_F(Regression, NpyHeaderOfManyExtentsParsesInLinearTime) {
    constexpr size_t extents = 400000;
    std::string text = "{'descr': '|u1', 'fortran_order': False, 'shape': (";
    for (size_t i = 1; i < extents; ++i) text += "1, ";
    text += "3), }\n";
    const std::string bytes = npyPrelude(static_cast<std::uint32_t>(text.size())) + text + "abc";

    std::vector<size_t> expected(extents, 1);
    expected.back() = 3;
    size_t word_size = 0;
    std::vector<size_t> shape;
    bool fortran_order = true;
    std::string buffer = bytes;
    cnpy::parse_npy_header(buffer.data(), word_size, shape, fortran_order);
    EXPECT_EQ(shape, expected);
    EXPECT_EQ(word_size, 1u);
    EXPECT_FALSE(fortran_order);

    const TempDir dir;
    const cnpy::NpyArray array = cnpy::npy_load(dir.write("many.npy", bytes).string());
    EXPECT_EQ(array.shape, expected);
    EXPECT_EQ(std::string(array.data<char>(), array.num_bytes()), "abc");
}

#ifdef _WIN32
long peakResidentKilobytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}
#else
long peakResidentKilobytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
#endif

// From a pipe, whose size is unknown, a header stating 4 GB was given 4 GB of
// zeroed memory before the first byte was read.
TEST_F(Regression, FalseHeaderLengthFromAPipeAllocatesOnlyWhatArrives) {
    const FileStream pipe = pipeStreamOf(npyPrelude(0xFFFFFFFFu) + "{'descr'");
    ASSERT_NE(pipe, nullptr);
    const long before = peakResidentKilobytes();
    try {
        load_the_npy_file(pipe.get());
        ADD_FAILURE() << "no exception thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "parse_npy_header: the header text needs 4294967295 bytes, only 8 "
                     "available");
    }
    EXPECT_LT(peakResidentKilobytes() - before, 64 * 1024);
}

}  // namespace
