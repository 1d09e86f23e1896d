// The simulated switch's backend of the seam. The device program calls it with the switch's own
// paths, devices and command texts; this file routes each call to the model that serves it
// (sim/models/): files from DIR/root, I2C transfers to the bus, MTD requests to the flash
// partitions, the console's reads and polls to the console line, shell commands and execlp to
// the process starts. Every event goes to DIR/transcript.jsonl.
#include "platform/os.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/models/console.h"
#include "sim/models/eth0.h"
#include "sim/models/i2c_bus.h"
#include "sim/models/mtd.h"
#include "sim/models/page_cache.h"
#include "sim/models/paths.h"
#include "sim/models/power.h"
#include "sim/models/processes.h"
#include "sim/models/switch_time.h"
#include "sim/models/transcript_writer.h"
#include "sim/models/user_names.h"
#include "sim/sim_control.h"

using namespace sim::model;

namespace {

// What a descriptor the device holds is open on, when it is more than a plain file.
enum class DescKind { i2c, mtd, user_file, eth_socket };

struct Desc {
    DescKind kind;
    int bus = 0;            // i2c
    unsigned addr = 0;      // i2c: 7-bit slave address, 0 until I2C_SLAVE
    int part = 0;           // mtd
    bool writable = false;  // mtd
    std::string name;       // user_file: the switch's path
};

// Keyed by host descriptor; a descriptor missing here is passed straight to the host calls.
std::map<int, Desc> descs;

// A record left under a reused descriptor number is overwritten.
void track(int fd, const Desc& desc) { descs[fd] = desc; }

Desc* find_desc(int fd)
{
    auto it = descs.find(fd);
    return it == descs.end() ? nullptr : &it->second;
}

bool write_access(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// Only the first letter and '+', 'x', 'e' count; other letters such as 'b' are ignored, and '+'
// switches the access mode to read-write while keeping create, truncate or append, so "a+" gives
// O_RDWR | O_CREAT | O_APPEND.
int mode_flags(const char* mode, bool* ok)
{
    int flags;
    *ok = true;
    switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: *ok = false; return 0;
    }
    for (const char* p = mode + 1; *p != '\0'; ++p) {
        if (*p == '+')
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        else if (*p == 'x')
            flags |= O_EXCL;
        else if (*p == 'e')
            flags |= O_CLOEXEC;
    }
    return flags;
}

// Leaving a switch is its power-off: what it keeps is saved first.
void detach()
{
    // The model powers off while the device's descriptors are still open; they are closed only
    // afterwards.
    power_off();
    for (auto& entry : descs)
        ::close(entry.first);
    descs.clear();
}

bool attach(const std::string& dir, std::string* error)
{
    // Attaching while already attached powers off the previous switch first.
    detach();
    return power_up(dir, error);
}

// qemu answers requests it does not know with ENOSYS before looking at the descriptor.
bool descriptor_open(int fd)
{
    // F_GETFD fails only on a descriptor that is not open, so it serves as a cheap probe.
    if (::fcntl(fd, F_GETFD) >= 0)
        return true;
    errno = EBADF;
    return false;
}

}  // namespace

void sim_attach(const std::string& dir)
{
    std::string error;
    if (!attach(dir, &error)) {
        std::fprintf(stderr, "sim_attach: %s\n", error.c_str());
        std::abort();
    }
}

void sim_detach() { detach(); }

void os_init()
{
    const char* dir = std::getenv("IMGMGR_SIM_DIR");
    if (dir == nullptr || *dir == '\0') {
        std::fputs("imgmgr: IMGMGR_SIM_DIR is not set; the simulated build refuses to run without a switch "
                   "directory\n",
                   stderr);
        // _exit ends the process at once, skipping atexit handlers and stdio flushing.
        _exit(2);
    }
    std::string error;
    if (!attach(dir, &error)) {
        std::fprintf(stderr, "imgmgr: IMGMGR_SIM_DIR: %s; the simulated build refuses to run\n", error.c_str());
        _exit(2);
    }
}

int os_open(const char* path, int flags, mode_t mode)
{
    Mapped m = map_path(path);
    int fd;
    switch (m.target) {
    case Target::denied:
        errno = m.error;
        return -1;
    case Target::host:
    case Target::tty:
        return ::open(m.path.c_str(), flags, mode);
    case Target::file:
        // Writable opens under /user go through open_user_file and are tracked, so each later
        // write counts as a flash operation; a create first snapshots the parent directory's
        // names.
        if (write_access(flags) && in_user(m.path)) {
            if ((flags & O_CREAT) != 0)
                names_before_create(m.path);
            fd = open_user_file(m.path, flags, mode);
            if (fd >= 0)
                track(fd, Desc{DescKind::user_file, 0, 0, 0, false, switch_name(m.path)});
            return fd;
        }
        fd = ::open(m.path.c_str(), flags, mode);
        // Drops a stale record for a reused descriptor number, so this plain file is not routed as
        // something else.
        if (fd >= 0)
            descs.erase(fd);
        return fd;
    case Target::i2c:
        // The bus model returns an errno value, zero when the open succeeds.
        if (int error = i2c_open_bus(m.index, path); error != 0) {
            errno = error;
            return -1;
        }
        // A descriptor of its own keeps the number unique; the transfers never reach it.
        fd = ::open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
        if (fd >= 0)
            track(fd, Desc{DescKind::i2c, m.index, 0, 0, false, {}});
        return fd;
    case Target::mtd:
        // Only the access mode and O_CLOEXEC pass through; a write request always opens the
        // partition read-write.
        fd = ::open(m.path.c_str(), (write_access(flags) ? O_RDWR : O_RDONLY) | (flags & O_CLOEXEC));
        if (fd >= 0)
            track(fd, Desc{DescKind::mtd, 0, 0, m.index, write_access(flags), {}});
        return fd;
    }
    errno = ENOENT;
    return -1;
}

ssize_t os_read(int fd, void* buf, size_t len)
{
    Desc* d = find_desc(fd);
    if (d != nullptr && d->kind == DescKind::i2c)
        return i2c_read(d->bus, d->addr, static_cast<uint8_t*>(buf), len);
    return console_read(fd, buf, len);
}

ssize_t os_write(int fd, const void* buf, size_t len)
{
    Desc* d = find_desc(fd);
    if (d == nullptr)
        return ::write(fd, buf, len);
    switch (d->kind) {
    case DescKind::i2c:
        return i2c_write(d->bus, d->addr, static_cast<const uint8_t*>(buf), len);
    case DescKind::mtd: {
        // mtd_write takes an explicit offset, so the descriptor's position is read first and
        // advanced by hand by the number of bytes written.
        off_t at = ::lseek(fd, 0, SEEK_CUR);
        ssize_t n = mtd_write(fd, d->part, d->writable, static_cast<const uint8_t*>(buf), len, at);
        if (n > 0)
            ::lseek(fd, at + n, SEEK_SET);
        return n;
    }
    case DescKind::user_file:
        // The write is counted as a flash operation before its bytes reach the host file.
        flash_operation("write " + d->name);
        return ::write(fd, buf, len);
    case DescKind::eth_socket:
        break;
    }
    // Socket descriptors are open on /dev/null, so writes to them are discarded.
    return ::write(fd, buf, len);
}

ssize_t os_pread(int fd, void* buf, size_t len, off_t offset)
{
    Desc* d = find_desc(fd);
    if (d != nullptr && d->kind == DescKind::i2c) {
        // An I2C bus has no file position, so positioned I/O on it fails with ESPIPE.
        errno = ESPIPE;
        return -1;
    }
    return ::pread(fd, buf, len, offset);
}

ssize_t os_pwrite(int fd, const void* buf, size_t len, off_t offset)
{
    Desc* d = find_desc(fd);
    if (d == nullptr)
        return ::pwrite(fd, buf, len, offset);
    switch (d->kind) {
    case DescKind::i2c:
        errno = ESPIPE;
        return -1;
    case DescKind::mtd:
        return mtd_write(fd, d->part, d->writable, static_cast<const uint8_t*>(buf), len, offset);
    case DescKind::user_file:
        flash_operation("write " + d->name);
        return ::pwrite(fd, buf, len, offset);
    case DescKind::eth_socket:
        break;
    }
    return ::pwrite(fd, buf, len, offset);
}

int os_close(int fd)
{
    descs.erase(fd);
    return ::close(fd);
}

int os_fsync(int fd)
{
    // The host fsync runs first; the cache and names models hear of it only when it succeeds and
    // the switch is powered.
    int result = ::fsync(fd);
    if (result == 0 && powered.on) {
        cache_synced(fd);
        names_synced(fd);
    }
    return result;
}

int os_ioctl(int fd, unsigned long request, void* arg)
{
    Desc* d = find_desc(fd);
    if (d != nullptr && d->kind == DescKind::eth_socket)
        return eth0_ioctl(request, arg);
    if (d == nullptr || d->kind == DescKind::user_file)
        return descriptor_open(fd) ? ::ioctl(fd, request, arg) : -1;
    if (d->kind == DescKind::i2c)
        return os_ioctl_value(fd, request, reinterpret_cast<unsigned long>(arg));
    // Only MEMGETINFO and MEMERASE are served on a partition; any other request fails with ENOTTY.
    if (request == MEMGETINFO)
        return mtd_info(d->part, static_cast<mtd_info_user*>(arg));
    if (request == MEMERASE)
        return mtd_erase(fd, d->part, d->writable, static_cast<const erase_info_user*>(arg));
    errno = ENOTTY;
    return -1;
}

int os_ioctl_value(int fd, unsigned long request, unsigned long value)
{
    Desc* d = find_desc(fd);
    if (d == nullptr || d->kind == DescKind::user_file)
        return descriptor_open(fd) ? ::ioctl(fd, request, value) : -1;
    // I2C_SLAVE and I2C_SLAVE_FORCE are treated alike: both just record the address for later
    // reads and writes.
    if (d->kind != DescKind::i2c || (request != I2C_SLAVE && request != I2C_SLAVE_FORCE)) {
        errno = ENOTTY;
        return -1;
    }
    // 7-bit addresses run from 0 to 0x7F.
    if (value > 0x7F) {
        errno = EINVAL;
        return -1;
    }
    d->addr = static_cast<unsigned>(value);
    return 0;
}

int os_stat(const char* path, struct stat* st)
{
    Mapped m = map_path(path);
    if (m.target == Target::denied) {
        errno = m.error;
        return -1;
    }
    // A bus has no host file, so /dev/null stands in and the device sees a character device.
    return ::stat(m.target == Target::i2c ? "/dev/null" : m.path.c_str(), st);
}

int os_lstat(const char* path, struct stat* st)
{
    Mapped m = map_path(path);
    if (m.target == Target::denied) {
        errno = m.error;
        return -1;
    }
    return ::lstat(m.target == Target::i2c ? "/dev/null" : m.path.c_str(), st);
}

int os_list_dir(const char* path, std::vector<std::string>& names)
{
    Mapped m = map_path(path);
    if (m.target != Target::file) {
        errno = m.target == Target::denied ? m.error : ENOTDIR;
        return -1;
    }
    DIR* dir = ::opendir(m.path.c_str());
    if (dir == nullptr)
        return -1;
    // The 64-bit variant: a 32-bit build under qemu on a 64-bit host sees 64-bit directory
    // offsets, which plain readdir refuses with EOVERFLOW.
    while (const dirent64* entry = ::readdir64(dir))
        names.emplace_back(entry->d_name);
    ::closedir(dir);
    return 0;
}

int os_chdir(const char* path)
{
    Mapped m = map_path(path);
    if (m.target != Target::file) {
        errno = m.target == Target::denied ? m.error : ENOTDIR;
        return -1;
    }
    return ::chdir(m.path.c_str());
}

int os_mkdir(const char* path, mode_t mode)
{
    Mapped m = map_path(path);
    if (m.target != Target::file) {
        // Creating a directory at a path that maps to a device or host file reports EEXIST.
        errno = m.target == Target::denied ? m.error : EEXIST;
        return -1;
    }
    // The snapshot is a no-op outside /user or when the path already exists.
    names_before_create(m.path);
    int result = ::mkdir(m.path.c_str(), mode);
    if (result == 0)
        names_directory_made(m.path);
    return result;
}

int os_remove(const char* path)
{
    Mapped m = map_path(path);
    if (m.target != Target::file) {
        errno = m.target == Target::denied ? m.error : EACCES;
        return -1;
    }
    names_before_remove(m.path);
    int result = std::remove(m.path.c_str());
    // The page cache forgets the file only when the removal succeeded and it was under /user.
    if (result == 0 && in_user(m.path))
        cache_removed(m.path);
    return result;
}

int os_rename(const char* from, const char* to)
{
    Mapped a = map_path(from), b = map_path(to);
    if (a.target != Target::file || b.target != Target::file) {
        // The error of the first denied path is reported; two paths that are both mapped but not
        // both switch files give EXDEV.
        errno = a.target == Target::denied ? a.error : b.target == Target::denied ? b.error : EXDEV;
        return -1;
    }
    // Renaming within /user rewrites the file system's index on flash.
    if (in_user(a.path) || in_user(b.path)) {
        // The operation is counted before the directories are snapshotted and before the host
        // rename runs.
        flash_operation("rename " + switch_name(a.path) + " " + switch_name(b.path));
        names_before_rename(a.path, b.path);
    }
    int result = ::rename(a.path.c_str(), b.path.c_str());
    if (result == 0)
        cache_renamed(a.path, b.path);
    return result;
}

FILE* os_fopen(const char* path, const char* mode)
{
    Mapped m = map_path(path);
    bool ok = false;
    // A null or unknown mode fails with EINVAL before the path's target is looked at.
    int flags = mode ? mode_flags(mode, &ok) : 0;
    if (!ok) {
        errno = EINVAL;
        return nullptr;
    }
    switch (m.target) {
    case Target::denied:
        errno = m.error;
        return nullptr;
    case Target::i2c:
        errno = ENOTSUP;
        return nullptr;
    case Target::mtd:
        // Readers such as the root-filesystem check read a partition as a plain file.
        if (write_access(flags)) {
            errno = EACCES;
            return nullptr;
        }
        return std::fopen(m.path.c_str(), mode);
    case Target::host:
    case Target::tty:
        return std::fopen(m.path.c_str(), mode);
    case Target::file:
        break;
    }
    // Reading, or writing outside /user, is a plain host fopen; writable streams under /user go to
    // open_user_stream with the parsed flags.
    if (!write_access(flags) || !in_user(m.path))
        return std::fopen(m.path.c_str(), mode);
    if ((flags & O_CREAT) != 0)
        names_before_create(m.path);
    return open_user_stream(m.path, mode, flags);
}

int os_system(const char* command) { return run_shell_command(command); }

int os_execlp(const char* file, const char* arg0) { return replace_process(file, arg0); }

void os_exit(int status)
{
    // The exit record carries the count of flash operations, and bookkeeping is saved before the
    // process exits.
    emit(Record("power").str("event", "exit").num("status", status).num("ops", flash_operations()));
    save_bookkeeping();
    std::exit(status);
}

unsigned os_sleep(unsigned seconds)
{
    int64_t left = sleep_switch_us(int64_t{seconds} * 1000000);
    // Unslept time is rounded up to whole seconds, so 1 µs left reports 1 and none left reports 0.
    return static_cast<unsigned>((left + 999999) / 1000000);
}

int os_usleep(unsigned microseconds)
{
    // Any time left means the sleep was cut short, which usleep reports as EINTR.
    if (sleep_switch_us(microseconds) > 0) {
        errno = EINTR;
        return -1;
    }
    return 0;
}

int os_nanosleep(const struct timespec* request, struct timespec* remaining)
{
    if (request == nullptr || request->tv_sec < 0 || request->tv_nsec < 0 || request->tv_nsec >= 1000000000) {
        errno = EINVAL;
        return -1;
    }
    // The switch's time counts in microseconds: a part of one is waited as a whole one.
    int64_t left = sleep_switch_us(int64_t{request->tv_sec} * 1000000 + (request->tv_nsec + 999) / 1000);
    if (left <= 0)
        return 0;
    if (remaining != nullptr) {
        remaining->tv_sec = static_cast<time_t>(left / 1000000);
        // 2500000 µs left gives 2 s and 500000000 ns; the nanoseconds are always a multiple of
        // 1000.
        remaining->tv_nsec = static_cast<long>(left % 1000000) * 1000;
    }
    errno = EINTR;
    return -1;
}

int os_poll(struct pollfd* fds, nfds_t count, int timeout_ms) { return console_poll(fds, count, timeout_ms); }
int os_ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask)
{
    return console_ppoll(fds, count, timeout, mask);
}
int os_sigprocmask(int how, const sigset_t* set, sigset_t* old) { return ::sigprocmask(how, set, old); }
int os_tcgetattr(int fd, struct termios* settings) { return ::tcgetattr(fd, settings); }
int os_tcsetattr(int fd, int action, const struct termios* settings) { return ::tcsetattr(fd, action, settings); }
int os_tcdrain(int fd) { return ::tcdrain(fd); }
int os_tcflush(int fd, int queue) { return ::tcflush(fd, queue); }
int os_tcflow(int fd, int action) { return ::tcflow(fd, action); }

int os_socket(int domain, int type, int protocol)
{
    // With the switch powered off, no socket can be made and the call fails with EACCES.
    if (!powered.on) {
        errno = EACCES;
        return -1;
    }
    // A descriptor of its own for the interface requests, which the model answers.
    int fd = ::open("/dev/null", O_RDWR | (type & SOCK_CLOEXEC ? O_CLOEXEC : 0));
    (void)domain;
    (void)protocol;
    if (fd >= 0)
        track(fd, Desc{DescKind::eth_socket, 0, 0, 0, false, {}});
    return fd;
}
