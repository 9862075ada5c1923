// Helpers shared by the fuzz targets: a private scratch directory for the files
// that the code under test opens, and a quiet standard output.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {

// One directory per fuzzing process (libFuzzer's -jobs forks several), in
// memory when /dev/shm is there, removed when the process ends normally.
// The path is never destroyed, so that the exit handler can still use it.
inline const std::filesystem::path& scratchDir() {
    static const std::filesystem::path* dir = [] {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/cubelift_fuzz_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        auto* made = new std::filesystem::path(pattern);
        std::atexit([] { std::filesystem::remove_all(scratchDir()); });
        return made;
    }();
    return *dir;
}

// Writes `size` bytes to the scratch file `name`, replacing what was there.
inline std::string writeFile(const std::string& name, const std::uint8_t* data, size_t size) {
    const std::string path = (scratchDir() / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) std::abort();
    return path;
}

// The code under test prints messages for a human reader; libFuzzer reports on stderr.
inline void silenceStdout() {
    std::fflush(stdout);
    const int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) std::abort();
    ::close(devNull);
}

}  // namespace fuzz
