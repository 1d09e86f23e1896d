// The console line: standard input and output are the terminal switchsim boot was started on
// (a pseudo-terminal in tests), and /dev/ttyS0 is that same terminal. Console time-outs (poll,
// a terminal read with VMIN 0 and VTIME) are real; one that runs out counts in the switch's time.
#pragma once

#include <cstddef>
#include <string>

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/types.h>

namespace sim::model {

// The host's terminal behind /dev/ttyS0: 0 and its path, or ENXIO when the console is no terminal.
int console_serial_port(std::string* host_path);
// A read; on a terminal set to time out, an empty read that ran out counts its time limit.
ssize_t console_read(int fd, void* buf, size_t len);
int console_poll(struct pollfd* fds, nfds_t count, int timeout_ms);
int console_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask);

}  // namespace sim::model
