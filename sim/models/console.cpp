// The console line (see console.h).
#include "sim/models/console.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "sim/models/switch_time.h"

namespace sim::model {

namespace {

// How long a read of a terminal waits for its first byte before it returns empty (VMIN 0, VTIME
// in tenths of a second); 0 when it has no such limit.
int64_t terminal_time_limit_us(int fd)
{
    const int saved_errno = errno;
    termios settings{};
    const bool timed = ::tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ICANON) == 0 &&
                       settings.c_cc[VMIN] == 0 && settings.c_cc[VTIME] > 0 &&
                       (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
    errno = saved_errno;
    return timed ? int64_t{settings.c_cc[VTIME]} * 100000 : 0;
}

// An empty timed read is a time-out, unless the other end of the line has gone.
bool terminal_hung_up(int fd)
{
    pollfd line{fd, POLLIN, 0};
    return ::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

int console_serial_port(std::string* host_path)
{
    // A console that is no terminal (a pipe, a file) has no port.
    const char* tty = ::ttyname(0);
    if (tty == nullptr)
        return ENXIO;
    *host_path = tty;
    return 0;
}

ssize_t console_read(int fd, void* buf, size_t len)
{
    const int64_t timeout_us = terminal_time_limit_us(fd);
    const ssize_t count = ::read(fd, buf, len);
    if (count == 0 && len > 0 && timeout_us > 0 && !terminal_hung_up(fd))
        console_time_out_passed(timeout_us);
    return count;
}

int console_poll(struct pollfd* fds, nfds_t count, int timeout_ms)
{
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready == 0 && timeout_ms > 0)
        console_time_out_passed(int64_t{timeout_ms} * 1000);
    return ready;
}

int console_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    const int ready = ::ppoll(fds, count, timeout, mask);
    if (ready == 0 && timeout != nullptr && (timeout->tv_sec > 0 || timeout->tv_nsec > 0))
        console_time_out_passed(int64_t{timeout->tv_sec} * 1000000 + timeout->tv_nsec / 1000);
    return ready;
}

}  // namespace sim::model
