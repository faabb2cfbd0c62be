#pragma once
// An eventfd that wakes a thread sleeping in poll(): poke() from any thread, drain() by the sleeper.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace dictova::platform::posix {

class WakeFd {
public:
    WakeFd() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~WakeFd() { close(fd_); }
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    int fd() const { return fd_; }
    void poke() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t n = 0;
        [[maybe_unused]] auto r = read(fd_, &n, sizeof n);
    }

private:
    int fd_;
};

}  // namespace dictova::platform::posix
