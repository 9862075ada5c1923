// File access on POSIX systems: open(2) with O_NONBLOCK, fstat(2), pread(2) and mmap(2).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "regular_file.h"

namespace {

// A descriptor of the regular file at `path`, or -1; `size` receives its size.
// O_NONBLOCK: opening a FIFO must not wait for a writer.
int openRegular(const std::string& path, bool* notRegular, size_t* size = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    *notRegular = false;
    // A failed open leaves `notRegular` false, so the constructor reports that the file cannot be
    // opened rather than that it is not regular.
    if (fd < 0) return -1;
    struct stat st {};
    // The kind is checked on the opened descriptor rather than by path, so it describes the file
    // actually opened.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *notRegular = true;
        return -1;
    }
    if (size) *size = static_cast<size_t>(st.st_size);
    return fd;
}

}  // namespace

struct RegularFile::Handle {
    explicit Handle(int descriptor) : fd(descriptor) {}
    ~Handle() {
        // Only a successful mmap sets `mapped`, and `mappedBytes` keeps the length that munmap
        // needs.
        if (mapped) ::munmap(mapped, mappedBytes);
        ::close(fd);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    const int fd;
    // Runs the mapping at most once even when const readers on several threads ask together; a
    // failed attempt is not retried.
    std::once_flag mapOnce;
    void* mapped = nullptr;
    size_t mappedBytes = 0;
};

FileKind fileKind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileKind::missing;
    return S_ISREG(st.st_mode) ? FileKind::regular : FileKind::other;
}

RegularFile::RegularFile(const std::string& path) : path_(path) {
    bool notRegular = false;
    const int fd = openRegular(path, &notRegular, &byteSize_);
    // Both failures return -1, so `notRegular` must be tested first to tell them apart.
    if (notRegular) throw std::runtime_error("Cannot read " + path + ": not a regular file");
    if (fd < 0) throw std::runtime_error("Cannot open file: " + path);
    handle_ = std::make_unique<Handle>(fd);
}

RegularFile::RegularFile(RegularFile&&) noexcept = default;
RegularFile::~RegularFile() = default;

void RegularFile::readAt(char* dst, size_t offset, size_t count) const {
    size_t got = 0;
    while (got < count) {
        const ssize_t n =
            ::pread(handle_->fd, dst + got, count - got, static_cast<off_t>(offset + got));
        // A read cut short by a signal is retried; 0 means the file ended, and the error reports
        // the bytes got so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            throw shortReadError(path_, count, offset, got);
        }
        got += static_cast<size_t>(n);
    }
}

const char* RegularFile::mapping() const {
    Handle& handle = *handle_;
    std::call_once(handle.mapOnce, [&] {
        // mmap refuses a length of 0, so an empty file stays unmapped and mapping() returns null.
        if (byteSize_ == 0) return;
        // Touching a page past the file's current end raises SIGBUS, which is why callers compare
        // ranges with sizeNow() before copying.
        void* mapped = ::mmap(nullptr, byteSize_, PROT_READ, MAP_SHARED, handle.fd, 0);
        if (mapped == MAP_FAILED) return;
        handle.mapped = mapped;
        handle.mappedBytes = byteSize_;
    });
    return static_cast<const char*>(handle.mapped);
}

size_t RegularFile::sizeNow() const {
    struct stat st {};
    // A failed fstat gives 0, which makes checkHeld refuse every range taken from the mapping.
    return ::fstat(handle_->fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

FileStream openRegularStream(const std::string& path) {
    bool notRegular = false;
    const int fd = openRegular(path, &notRegular);
    if (fd < 0) return nullptr;
    FileStream stream(::fdopen(fd, "rb"));
    // fdopen owns the descriptor only when it succeeds, so a failure closes it here.
    if (!stream) ::close(fd);
    return stream;
}

size_t bytesLeft(std::FILE* stream) {
    struct stat st {};
    if (::fstat(::fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::numeric_limits<size_t>::max();
    }
    const off_t position = ::ftello(stream);
    if (position < 0) return std::numeric_limits<size_t>::max();
    // A position past the end gives 0 rather than a wrapped size.
    return st.st_size > position ? static_cast<size_t>(st.st_size - position) : 0;
}
