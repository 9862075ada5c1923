// A stream that delivers given bytes through a pipe. A pipe has no size, so a reader
// learns how many bytes there are only by reading them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "regular_file.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

// The bytes are written before the stream is returned, so they must fit in the pipe.
constexpr size_t kLargestPipeContent = 4096;

#ifdef _WIN32
inline int openPipe(int ends[2]) {
    return ::_pipe(ends, static_cast<unsigned>(kLargestPipeContent), _O_BINARY);
}
#else
inline int openPipe(int ends[2]) {
    return ::pipe(ends);
}
#endif

inline FileStream pipeStreamOf(const std::string& bytes) {
    int ends[2];
    if (bytes.size() > kLargestPipeContent || openPipe(ends) != 0) {
        ADD_FAILURE() << "no pipe for " << bytes.size() << " bytes";
        return nullptr;
    }
    const auto written = ::write(ends[1], bytes.data(), bytes.size());
    ::close(ends[1]);
    EXPECT_EQ(static_cast<size_t>(written), bytes.size());
    return FileStream(::fdopen(ends[0], "rb"));
}
