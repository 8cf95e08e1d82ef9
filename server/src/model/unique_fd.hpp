#pragma once

#include <unistd.h>
#include <utility>

namespace veloxa::model {

// Owns one file descriptor and closes it when it goes out of scope; -1 holds none.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes the descriptor held, if any, and takes `fd`.
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

    // Gives the descriptor up without closing it, to an owner that closes it itself (a `DIR`, say).
    int release() { return std::exchange(fd_, -1); }

    // Closes now and reports the result of close itself (a delayed write error shows there).
    int close_now() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_ = -1;
};

} // namespace veloxa::model
