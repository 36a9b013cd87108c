#pragma once

#include <unistd.h>

#include <utility>

namespace vsk
{

// Owns one POSIX file descriptor and closes it exactly once, so an early return on any
// failure path cannot leak a lock, a socket or a pipe end.
class FileDescriptor
{
public:
    explicit FileDescriptor (int value = -1) noexcept : fd (value) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor (FileDescriptor&& other) noexcept : fd (std::exchange (other.fd, -1)) {}
    FileDescriptor& operator= (FileDescriptor&& other) noexcept
    {
        if (this != &other)
        {
            reset();
            fd = std::exchange (other.fd, -1);
        }
        return *this;
    }

    FileDescriptor (const FileDescriptor&) = delete;
    FileDescriptor& operator= (const FileDescriptor&) = delete;

    int get() const noexcept { return fd; }
    bool isValid() const noexcept { return fd >= 0; }

    void reset (int value = -1) noexcept
    {
        if (fd >= 0)
            ::close (fd);
        fd = value;
    }

private:
    int fd;
};

} // namespace vsk
