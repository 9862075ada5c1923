// Read access to regular files, the same on POSIX systems and on Windows.
//
// Only regular files are read: opening never waits (a FIFO without a writer is
// refused at once) and directories and devices are refused, so that no reader
// hangs on a FIFO or reads /dev/zero forever.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "byte_source.h"

// What lies at a path, found without opening it.
enum class FileKind { missing, regular, other };
FileKind fileKind(const std::string& path);

// A regular file opened for reading, whose size is taken once when it is opened.
class RegularFile : public ByteSource {
public:
    // Throws std::runtime_error "Cannot open file: <path>" when the file cannot be
    // opened, and "Cannot read <path>: not a regular file" for anything else.
    explicit RegularFile(const std::string& path);
    ~RegularFile() override;
    RegularFile(RegularFile&&) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    const std::string& path() const { return path_; }
    const std::string& name() const override { return path_; }
    size_t byteSize() const override { return byteSize_; }
    // Reads every range; throws std::runtime_error ("Not all bytes read from <path>:
    // ...") for a range that the file no longer holds whole. Long ranges are read with
    // positional reads. Short ones are too, unless there are many of them close together:
    // those are copied from a read-only mapping of the file, made when first needed,
    // which spares a system call each. Before they are copied the file's size is taken
    // again, so that a file that has shrunk since it was opened gives that error rather
    // than a fault.
    void readRanges(const ByteRange* ranges, size_t count, void* dst) const override;
    using ByteSource::readRanges;
    // The mapping, when the ranges are many short ones close together, or `partlyUsed`
    // and long enough together to be worth mapping; their bytes are then counted as read.
    // The file's size is taken again first, as for copies from the mapping.
    const unsigned char* inPlace(const RangeList& list, bool partlyUsed) const override;

private:
    // Reads exactly `count` bytes at `offset` with positional reads.
    void readAt(char* dst, size_t offset, size_t count) const;
    // The first byteSize() bytes of the file, mapped when first asked for; null when
    // the file cannot be mapped.
    const char* mapping() const;
    // The file's size as it is now.
    size_t sizeNow() const;

    struct Handle;
    std::string path_;
    std::unique_ptr<Handle> handle_;
    size_t byteSize_ = 0;
};

// The regular file at `path` opened, or null where isPresent would say it is missing
// (nothing there, or a regular file that cannot be opened): one open and one status
// call where asking first and opening after would take three more.
std::unique_ptr<const RegularFile> openIfPresent(const std::string& path);

// The bytes that RegularFile reads have delivered on the calling thread: what tests
// and measurements compare with the bytes a conversion needs.
size_t bytesReadOnThisThread();

struct StreamCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileStream = std::unique_ptr<std::FILE, StreamCloser>;

// The regular file at `path` as a binary stream for reading, or null when it cannot
// be opened or is not a regular file.
FileStream openRegularStream(const std::string& path);

// The failure of a read that got fewer than `count` bytes at `offset`.
inline std::runtime_error shortReadError(const std::string& path, size_t count, size_t offset,
                                         size_t got) {
    return std::runtime_error("Not all bytes read from " + path + ": expected " +
                              std::to_string(count) + " bytes at offset " + std::to_string(offset) +
                              ", got " + std::to_string(got));
}

// Whether `path` names a file: a regular file that can be opened, or a file of any
// other kind, which is not opened (so that a FIFO never blocks here).
inline bool isPresent(const std::string& path) {
    switch (fileKind(path)) {
        case FileKind::missing:
            return false;
        case FileKind::other:
            return true;
        case FileKind::regular:
            return openRegularStream(path) != nullptr;
    }
    return false;
}

// Bytes between a stream's position and its end when it reads a regular file; the
// largest size_t for any other stream, whose length is unknown.
size_t bytesLeft(std::FILE* stream);
