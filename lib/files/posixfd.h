#pragma once

// What the POSIX implementations of the scan and the copy share: an owning file descriptor.
#include <unistd.h>

#include <utility>

namespace orv::posix {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    int release() { return std::exchange(fd_, -1); }
    // Closes now and tells whether the data reached the file: some file systems report a
    // failed write only here.
    bool close() {
        if (fd_ < 0)
            return true;
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0;
    }

private:
    int fd_;
};

} // namespace orv::posix
