#pragma once
// Reading the history and its index by descriptor: whole ranges at known offsets.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace dictova::stats {

struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
};

// `size` bytes at `at`; false on an error or the end of the file first.
inline bool read_exact(int fd, char* to, std::size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, to, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        to += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

}  // namespace dictova::stats
