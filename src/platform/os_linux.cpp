// The switch's own backend: every call goes straight to the kernel or the C library.
#include "platform/os.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// Nothing to set up here: the switch uses the real root filesystem and kernel, so main can call
// this first at no cost.
void os_init() {}

// The mode only matters when the flags create a file; callers that open existing files leave it at
// its default of 0.
int os_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t os_read(int fd, void* buf, size_t len) { return ::read(fd, buf, len); }
ssize_t os_write(int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }
ssize_t os_pread(int fd, void* buf, size_t len, off_t offset) { return ::pread(fd, buf, len, offset); }
ssize_t os_pwrite(int fd, const void* buf, size_t len, off_t offset) { return ::pwrite(fd, buf, len, offset); }
int os_close(int fd) { return ::close(fd); }
int os_fsync(int fd) { return ::fsync(fd); }

int os_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
// The value itself is passed as the ioctl argument, not a pointer to it, which is the form
// I2C_SLAVE expects.
int os_ioctl_value(int fd, unsigned long request, unsigned long value) { return ::ioctl(fd, request, value); }

int os_stat(const char* path, struct stat* st) { return ::stat(path, st); }
int os_lstat(const char* path, struct stat* st) { return ::lstat(path, st); }

// Appends to `names` without clearing it, so a caller that reuses a vector must empty it first.
int os_list_dir(const char* path, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(path);
    if (dir == nullptr)
        return -1;
    // readdir gives null both at the end and on a read error, so an error partway through still
    // returns 0 with the names read so far.
    while (const dirent* entry = ::readdir(dir))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
    return 0;
}

int os_chdir(const char* path) { return ::chdir(path); }
int os_mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
int os_remove(const char* path) { return ::remove(path); }
int os_rename(const char* from, const char* to) { return ::rename(from, to); }
FILE* os_fopen(const char* path, const char* mode) { return std::fopen(path, mode); }

int os_system(const char* command) { return std::system(command); }
// The argument list must end with a null pointer of type char*, because a bare 0 passed through
// the variadic call could be read as an int.
int os_execlp(const char* file, const char* arg0) { return ::execlp(file, arg0, static_cast<char*>(nullptr)); }
// std::exit runs the atexit handlers and flushes stdio streams before the process ends.
void os_exit(int status) { std::exit(status); }

unsigned os_sleep(unsigned seconds) { return ::sleep(seconds); }
int os_usleep(unsigned microseconds) { return ::usleep(microseconds); }
int os_nanosleep(const struct timespec* request, struct timespec* remaining) { return ::nanosleep(request, remaining); }

int os_poll(struct pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }
int os_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    // Passing a null mask keeps the current signal mask, as plain poll does.
    return ::ppoll(fds, count, timeout, mask);
}
int os_sigprocmask(int how, const sigset_t* set, sigset_t* old) { return ::sigprocmask(how, set, old); }
int os_tcgetattr(int fd, struct termios* settings) { return ::tcgetattr(fd, settings); }
int os_tcsetattr(int fd, int action, const struct termios* settings) { return ::tcsetattr(fd, action, settings); }
int os_tcdrain(int fd) { return ::tcdrain(fd); }
int os_tcflush(int fd, int queue) { return ::tcflush(fd, queue); }
int os_tcflow(int fd, int action) { return ::tcflow(fd, action); }

int os_socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
