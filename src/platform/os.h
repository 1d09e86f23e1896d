// The seam between the device program and the operating system. Every call the device
// logic makes to the kernel or to the root filesystem's programs goes through here, with
// the switch's own paths and command texts. Two implementations exist: os_linux.cpp (the
// switch: plain passthrough) and sim/os_sim.cpp (a simulated switch on a development host).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

// Called first thing in main. The simulated backend binds to its switch directory here, and
// refuses to run without one.
void os_init();

int os_open(const char* path, int flags, mode_t mode = 0);
ssize_t os_read(int fd, void* buf, size_t len);
ssize_t os_write(int fd, const void* buf, size_t len);
ssize_t os_pread(int fd, void* buf, size_t len, off_t offset);
ssize_t os_pwrite(int fd, const void* buf, size_t len, off_t offset);
int os_close(int fd);
// Waits until what was written through fd (a file, or a directory after a rename in it) is on
// storage.
int os_fsync(int fd);

// ioctl with a pointer argument (MEMGETINFO, MEMERASE, SIOCGIFFLAGS, ...) and with a plain
// value argument (I2C_SLAVE takes the address itself).
int os_ioctl(int fd, unsigned long request, void* arg);
int os_ioctl_value(int fd, unsigned long request, unsigned long value);

int os_stat(const char* path, struct stat* st);
int os_lstat(const char* path, struct stat* st);
// Entry names of a directory in the order the directory yields them ("." and ".." included).
// 0 on success, -1 when the directory cannot be opened.
int os_list_dir(const char* path, std::vector<std::string>& names);
int os_chdir(const char* path);
int os_mkdir(const char* path, mode_t mode);
int os_remove(const char* path);
// Puts `from` in the place of `to` in one step: a power cut leaves one or the other.
int os_rename(const char* from, const char* to);
FILE* os_fopen(const char* path, const char* mode);

// Runs a command text through the system shell; the result is that of system(3).
int os_system(const char* command);
// Replaces the process with a program found on PATH, given only its own name as argument.
// Returns only on failure.
int os_execlp(const char* file, const char* arg0);
[[noreturn]] void os_exit(int status);

unsigned os_sleep(unsigned seconds);
int os_usleep(unsigned microseconds);
// As nanosleep(2): cut short by a signal it gives -1 with EINTR and what is left in `remaining`.
int os_nanosleep(const struct timespec* request, struct timespec* remaining);

int os_poll(struct pollfd* fds, nfds_t count, int timeout_ms);
// As ppoll(2): the signal mask is `mask` for the wait only, set and restored in one step, so a
// signal held until the call cannot slip in between a check of its flag and the wait.
int os_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask);
int os_sigprocmask(int how, const sigset_t* set, sigset_t* old);
int os_tcgetattr(int fd, struct termios* settings);
int os_tcsetattr(int fd, int action, const struct termios* settings);
int os_tcdrain(int fd);
int os_tcflush(int fd, int queue);
int os_tcflow(int fd, int action);

int os_socket(int domain, int type, int protocol);
