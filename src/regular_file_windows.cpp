// File access on Windows: CreateFileW, GetFileSizeEx, ReadFile at an offset and
// MapViewOfFile. Paths arrive as UTF-8 and are passed to the wide-character calls.
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "regular_file.h"

namespace {

// The UTF-8 `path` in UTF-16; empty, which names no file, when it is not valid UTF-8.
std::wstring widePath(const std::string& path) {
    if (path.empty() || path.size() > static_cast<size_t>(INT_MAX)) return {};
    const int length = static_cast<int>(path.size());
    const int wideLength =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), length, nullptr, 0);
    if (wideLength <= 0) return {};
    std::wstring wide(static_cast<size_t>(wideLength), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), length, wide.data(),
                          wideLength);
    return wide;
}

// Whether the path names a device (NUL, CON, COM1, \\.\PhysicalDrive0, ...), which
// GetFileAttributesW describes as an ordinary file: the full form of such a path lies in
// the device namespace \\.\, where only a drive letter such as \\.\C: leads to files.
bool namesDevice(const std::wstring& path) {
    const DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return false;
    std::wstring full(size, L'\0');
    full.resize(::GetFullPathNameW(path.c_str(), size, full.data(), nullptr));
    const std::wstring deviceNamespace = L"\\\\.\\";
    if (full.compare(0, deviceNamespace.size(), deviceNamespace) != 0) return false;
    const bool driveLetter =
        full.size() > deviceNamespace.size() + 1 && full[deviceNamespace.size() + 1] == L':';
    return !driveLetter;
}

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct ViewUnmapper {
    void operator()(void* view) const { ::UnmapViewOfFile(view); }
};
using UniqueView = std::unique_ptr<void, ViewUnmapper>;

// Every sharing mode, so that a file another program has open, even for writing or
// deleting, can still be read. FILE_FLAG_BACKUP_SEMANTICS lets a directory open, so
// that it is refused as not a regular file, as on POSIX systems.
UniqueHandle openForReading(const std::wstring& path) {
    const HANDLE handle = ::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

// A file on disk, not a directory, pipe, console or other device.
bool isRegular(HANDLE handle) {
    if (::GetFileType(handle) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(handle, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The size of a regular file's open handle.
size_t sizeOf(HANDLE handle) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle, &size)) return 0;
    return static_cast<size_t>(size.QuadPart);
}

// ReadFile counts in 32 bits, so longer reads go in pieces of this size.
constexpr size_t kLargestRead = size_t{1} << 30;

// Reads up to `count` bytes at `offset`; the number read, 0 at the end or on an error.
size_t readFileAt(HANDLE handle, char* dst, std::uint64_t offset, size_t count) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD wanted = static_cast<DWORD>(std::min(count, kLargestRead));
    if (!::ReadFile(handle, dst, wanted, &got, &position)) return 0;
    return got;
}

}  // namespace

// While a view of the file is mapped, Windows refuses to cut the file short.
struct RegularFile::Handle {
    explicit Handle(UniqueHandle opened) : file(std::move(opened)) {}
    const UniqueHandle file;
    std::once_flag mapOnce;
    UniqueHandle mapping;  // before the view, which is unmapped first
    UniqueView view;
};

FileKind fileKind(const std::string& path) {
    const std::wstring wide = widePath(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return FileKind::missing;
    const DWORD notRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
    if ((attributes & notRegular) != 0 || namesDevice(wide)) return FileKind::other;
    return FileKind::regular;
}

RegularFile::RegularFile(const std::string& path) : path_(path) {
    UniqueHandle file = openForReading(widePath(path));
    if (!file) throw std::runtime_error("Cannot open file: " + path);
    if (!isRegular(file.get())) {
        throw std::runtime_error("Cannot read " + path + ": not a regular file");
    }
    byteSize_ = sizeOf(file.get());
    handle_ = std::make_unique<Handle>(std::move(file));
}

RegularFile::RegularFile(RegularFile&&) noexcept = default;
RegularFile::~RegularFile() = default;

void RegularFile::readAt(char* dst, size_t offset, size_t count) const {
    size_t got = 0;
    while (got < count) {
        const size_t n = readFileAt(handle_->file.get(), dst + got,
                                    static_cast<std::uint64_t>(offset) + got, count - got);
        if (n == 0) {
            throw shortReadError(path_, count, offset, got);
        }
        got += n;
    }
}

const char* RegularFile::mapping() const {
    Handle& handle = *handle_;
    std::call_once(handle.mapOnce, [&] {
        const auto size = static_cast<std::uint64_t>(byteSize_);
        if (size == 0) return;
        // A read-only mapping cannot make the file longer: that of a file that has shrunk
        // since it was opened fails, and its reads go through ReadFile.
        handle.mapping.reset(::CreateFileMappingW(handle.file.get(), nullptr, PAGE_READONLY,
                                                  static_cast<DWORD>(size >> 32),
                                                  static_cast<DWORD>(size), nullptr));
        if (!handle.mapping) return;
        handle.view.reset(::MapViewOfFile(handle.mapping.get(), FILE_MAP_READ, 0, 0, byteSize_));
    });
    return static_cast<const char*>(handle.view.get());
}

size_t RegularFile::sizeNow() const {
    return sizeOf(handle_->file.get());
}

FileStream openRegularStream(const std::string& path) {
    FileStream stream(::_wfopen(widePath(path).c_str(), L"rb"));
    if (!stream) return nullptr;
    struct _stat64 st {};
    if (::_fstat64(::_fileno(stream.get()), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        return nullptr;
    }
    return stream;
}

size_t bytesLeft(std::FILE* stream) {
    struct _stat64 st {};
    if (::_fstat64(::_fileno(stream), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        return std::numeric_limits<size_t>::max();
    }
    const __int64 position = ::_ftelli64(stream);
    if (position < 0) return std::numeric_limits<size_t>::max();
    return st.st_size > position ? static_cast<size_t>(st.st_size - position) : 0;
}
