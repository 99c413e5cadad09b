/*
 * Forwards each entry of the serial call table straight to the operating system, with no retries
 * or error handling, so SerialPort sees the plain result and reads errno itself.
 */
#include "SerialCalls.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kelvara {

const SerialCalls& SerialCalls::system() {
    // Static because SerialPort keeps only a pointer to its table; initialisation runs once, on
    // first use, even when threads race.
    static const SerialCalls calls{
        .open = [](const char* path, int flags) { return ::open(path, flags); },
        .close = [](int fd) { return ::close(fd); },
        .read = [](int fd, void* buffer, size_t size) { return ::read(fd, buffer, size); },
        .write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); },
        .tcgetattr = [](int fd, termios* settings) { return ::tcgetattr(fd, settings); },
        .tcsetattr = [](int fd, int when,
                        const termios* settings) { return ::tcsetattr(fd, when, settings); },
        .setModemLines = [](int fd, int bits) { return ::ioctl(fd, TIOCMSET, &bits); },
        .usleep = [](useconds_t microseconds) { return ::usleep(microseconds); },
    };
    return calls;
}

}  // namespace kelvara
