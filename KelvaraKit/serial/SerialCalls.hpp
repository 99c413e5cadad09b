#pragma once

#include <sys/types.h>

#include <functional>

struct termios;

namespace kelvara {

// The POSIX calls the serial port makes, gathered in one table so a test can make any of
// them fail with a chosen errno (or count the sleeps) without a real device. Every
// member behaves like the system call of the same name; `setModemLines` is
// ioctl(fd, TIOCMSET, &bits).
struct SerialCalls {
    std::function<int(const char* path, int flags)> open;
    std::function<int(int fd)> close;
    std::function<ssize_t(int fd, void* buffer, size_t size)> read;
    std::function<ssize_t(int fd, const void* data, size_t size)> write;
    std::function<int(int fd, termios* settings)> tcgetattr;
    std::function<int(int fd, int when, const termios* settings)> tcsetattr;
    std::function<int(int fd, int bits)> setModemLines;
    std::function<int(useconds_t microseconds)> usleep;

    // The real calls; lives for the whole run.
    static const SerialCalls& system();
};

}  // namespace kelvara
