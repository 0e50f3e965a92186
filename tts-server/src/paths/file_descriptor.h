/*
 * Holds one descriptor for one owner: a move hands the number over and leaves -1 behind, so
 * reset() in the emptied object closes nothing.
 */
#pragma once

// An owned file descriptor, closed when it goes.

#include <unistd.h>

#include <utility>

namespace qmtts {

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes ownership: the caller must not close fd itself. A negative fd, as from a failed open,
    // gives an invalid holder.
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        // Without this check a self-move would close the descriptor and keep -1.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace qmtts
