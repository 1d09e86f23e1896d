// The simulated switch's backend of the seam. The device program calls it with the switch's own
// paths, devices and command texts; everything is served from one switch directory DIR:
// files from DIR/root, I2C devices and MTD partitions from models, shell commands through
// busybox sh with the switch's paths, and every event goes to DIR/transcript.jsonl.
#include "platform/os.h"

#include "sim/sim_control.h"
#include "sim/switch_dir.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/i2c-dev.h>
#include <linux/sockios.h>
#include <mtd/mtd-user.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

enum class DescKind { i2c, mtd, user_file, eth_socket };

struct Desc {
    DescKind kind;
    int bus = 0;            // i2c
    unsigned addr = 0;      // i2c: 7-bit slave address, 0 until I2C_SLAVE
    int part = 0;           // mtd
    bool writable = false;  // mtd
    std::string name;       // user_file: the switch's path
};

// What a file under /user holds on flash while the program has written to it since its last
// fsync: the data written since is in the page cache only, and a power cut loses it.
struct CachedFile {
    std::string path;    // host path, followed through renames
    std::string synced;  // the file's content on flash
};
using Inode = std::pair<dev_t, ino_t>;

struct SimState {
    bool attached = false;
    std::string dir, root;
    int transcript_fd = -1, counters_fd = -1, board_fd = -1;
    std::map<int, Desc> descs;
    uint8_t mux = 0;
    uint16_t board_ptr = 0;
    uint8_t led_ptr = 0, rtc_ptr = 0;
    uint8_t led[256] = {};
    uint8_t rtc_ram[64] = {};
    sim::ClockConfig clock;
    // The switch's time is switch_us_at_mark when the host's monotonic clock read real_mark_us,
    // plus the real time since then while real time counts (a time scale above 0).
    int64_t switch_us_at_mark = 0;
    int64_t real_mark_us = 0;
    bool real_time_counts = true;
    sim::Faults faults;
    int64_t flash_ops = 0;
    sim::PartitionCounters counters[sim::PARTITION_COUNT];
    std::map<Inode, CachedFile> page_cache;
    sim::UsbStick usb;
    bool usb_mounted = false;
    bool exit_hook_installed = false;
    bool bad_timescale_reported = false;
};

SimState g;

int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

double timescale();

// The switch's own time since power-up. At time scale 0 it is only what the switch waited for:
// its sleeps in full and its console time-outs that ran out, so a session reads the same times
// on a fast host and on a loaded one. Above 0 it is real time plus what scaled sleeps skipped, so
// it runs as a real switch's does while an operator watches.
int64_t switch_us()
{
    if (!g.attached)
        return 0;
    const bool counts = timescale() > 0;
    const int64_t now = monotonic_us();
    if (counts != g.real_time_counts) {
        if (g.real_time_counts)
            g.switch_us_at_mark += now - g.real_mark_us;
        g.real_mark_us = now;
        g.real_time_counts = counts;
    }
    return g.switch_us_at_mark + (counts ? now - g.real_mark_us : 0);
}

// Time the switch spent that real time does not show: skipped parts of sleeps, and at scale 0
// whole sleeps and time-outs.
void advance_switch_us(int64_t us)
{
    switch_us();
    g.switch_us_at_mark += us;
}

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

// A console wait that ran to its time-out. Above scale 0 real time already holds it; at 0 the
// time-out itself counts, not how late the host woke up.
void console_time_out_passed(int64_t timeout_us)
{
    if (g.attached && timescale() <= 0)
        advance_switch_us(timeout_us);
}

int64_t clock_epoch()
{
    if (g.clock.host)
        return static_cast<int64_t>(std::time(nullptr));
    return g.clock.epoch + switch_us() / 1000000;
}

// One transcript record, built field by field.
struct Record {
    std::string body;
    explicit Record(const char* kind) { body = std::string("\"kind\":\"") + kind + "\""; }
    Record& str(const char* key, const std::string& value)
    {
        body += std::string(",\"") + key + "\":\"" + sim::json_escape(value) + "\"";
        return *this;
    }
    Record& num(const char* key, long long value)
    {
        body += std::string(",\"") + key + "\":" + std::to_string(value);
        return *this;
    }
};

void emit(const Record& record)
{
    if (!g.attached || g.transcript_fd < 0)
        return;
    std::string line = "{\"t\":" + std::to_string(switch_us()) + "," + record.body + "}\n";
    // One write per record with O_APPEND: a record is never split, and a power cut loses none.
    ssize_t n;
    do {
        n = ::write(g.transcript_fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

const char* errno_name(int e)
{
    switch (e) {
    case ENXIO: return "ENXIO";
    case EIO: return "EIO";
    case ENOENT: return "ENOENT";
    case EINVAL: return "EINVAL";
    case EBADF: return "EBADF";
    default: return "error";
    }
}

std::string hex_offset(uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

void save_counters()
{
    if (g.counters_fd < 0)
        return;
    std::string text = sim::format_counters(g.counters);
    ssize_t n;
    do {
        n = ::pwrite(g.counters_fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
}

// What the simulator keeps across power-ups besides the files it writes through: the time
// the fixed clock had reached.
void save_bookkeeping()
{
    if (!g.attached)
        return;
    save_counters();
    if (!g.clock.host)
        sim::save_clock(g.dir, sim::ClockConfig{false, clock_epoch()});
}

void at_process_exit() { save_bookkeeping(); }

// At a power cut every file under /user goes back to what its last fsync put on flash; names
// (creation, rename, truncation) are already there.
void drop_page_cache()
{
    for (auto& [inode, file] : g.page_cache) {
        struct stat st{};
        if (::lstat(file.path.c_str(), &st) != 0 || st.st_dev != inode.first || st.st_ino != inode.second)
            continue;
        int fd = ::open(file.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            continue;
        size_t done = 0;
        while (done < file.synced.size()) {
            ssize_t n = ::write(fd, file.synced.data() + done, file.synced.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    g.page_cache.clear();
}

void power_cut_check(const std::string& op)
{
    if (g.faults.power_cut_after < 0 || g.flash_ops < g.faults.power_cut_after) {
        ++g.flash_ops;
        return;
    }
    emit(Record("fault").str("fault", "powercut=" + std::to_string(g.faults.power_cut_after)).str("op", op));
    emit(Record("power").str("event", "cut").num("ops", g.flash_ops).str("op", op));
    g.faults.power_cut_after = -1;
    sim::save_faults(g.dir, g.faults);
    drop_page_cache();
    save_bookkeeping();
    // Power is gone: nothing of the program runs any more, no buffer reaches a file.
    _exit(sim::POWER_CUT_STATUS);
}

void reload_faults(const std::string& dir)
{
    char* real = ::realpath(dir.c_str(), nullptr);
    bool same = real != nullptr && g.attached && g.dir == real;
    std::free(real);
    if (!same)
        return;
    std::string error;
    if (!sim::load_faults(g.dir, &g.faults, &error))
        std::fprintf(stderr, "imgmgr (sim): %s: %s\n", sim::faults_path(g.dir).c_str(), error.c_str());
    g.flash_ops = 0;
}

// Leaving a switch is its power-off: what it keeps is saved first.
void detach()
{
    save_bookkeeping();
    for (auto& entry : g.descs)
        ::close(entry.first);
    g.descs.clear();
    g.page_cache.clear();
    g.usb_mounted = false;
    for (int* fd : {&g.transcript_fd, &g.counters_fd, &g.board_fd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    g.attached = false;
}

bool attach(const std::string& dir, std::string* error)
{
    detach();
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr || !sim::is_switch_dir(real)) {
        std::free(real);
        *error = dir + " is not a simulated switch directory (make one with: switchsim create DIR)";
        return false;
    }
    g.dir = real;
    std::free(real);
    g.root = sim::root_path(g.dir);
    g.transcript_fd = ::open(sim::transcript_path(g.dir).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    g.counters_fd = ::open(sim::counters_path(g.dir).c_str(), O_RDWR | O_CLOEXEC);
    g.board_fd = ::open(sim::board_path(g.dir).c_str(), O_RDWR | O_CLOEXEC);
    if (g.transcript_fd < 0 || g.counters_fd < 0 || g.board_fd < 0) {
        *error = "cannot open the files of " + g.dir + ": " + std::strerror(errno);
        detach();
        return false;
    }
    sim::load_counters(g.dir, g.counters);
    if (!sim::load_clock(g.dir, &g.clock))
        sim::parse_clock_text(sim::DEFAULT_CLOCK, &g.clock);
    if (!sim::load_faults(g.dir, &g.faults, error)) {
        *error = sim::faults_path(g.dir) + ": " + *error;
        detach();
        return false;
    }
    if (!sim::load_usb(g.dir, &g.usb, error)) {
        *error = sim::usb_config_path(g.dir) + ": " + *error;
        detach();
        return false;
    }
    // /tmp is RAM, and the stick's mount point is empty until its file system comes up.
    sim::clear_directory(g.root + "/tmp");
    sim::clear_directory(g.root + "/mnt/usb");
    g.usb_mounted = false;
    g.page_cache.clear();
    g.flash_ops = 0;
    // The management port is down at every power-up until ifconfig or dhclient brings it up.
    ::unlink((g.dir + "/eth0-state").c_str());
    g.mux = 0;
    g.board_ptr = 0;
    g.led_ptr = 0;
    g.rtc_ptr = 0;
    std::memset(g.led, 0, sizeof g.led);
    std::memset(g.rtc_ram, 0, sizeof g.rtc_ram);
    g.switch_us_at_mark = 0;
    g.real_mark_us = monotonic_us();
    g.real_time_counts = timescale() > 0;
    g.attached = true;
    sim::faults_changed_hook = reload_faults;
    if (!g.exit_hook_installed) {
        std::atexit(at_process_exit);
        g.exit_hook_installed = true;
    }
    emit(Record("power").str("event", "on").str("clock", g.clock.host ? "host" : sim::format_time(g.clock.epoch)));
    return true;
}

enum class Target { denied, host, file, i2c, mtd, tty };

struct Mapped {
    Target target = Target::denied;
    std::string path;  // host path for host and file targets
    int index = 0;     // bus or partition
    int error = ENOENT;
};

std::string normalize(const std::string& path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(pos, end - pos);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// The stick's file system comes up once the switch's time has passed its delay: its files
// appear under /mnt/usb and the hot-plug handling leaves its sign, /tmp/usb.
void usb_check_mount()
{
    if (!g.attached || !g.usb.inserted || g.usb.never_mounts || g.usb_mounted || switch_us() < g.usb.mount_after_us)
        return;
    g.usb_mounted = true;
    std::string stick = sim::usb_files_path(g.dir), mount_point = g.root + "/mnt/usb";
    ::mkdir((g.root + "/mnt").c_str(), 0755);
    ::mkdir(mount_point.c_str(), 0755);
    std::vector<std::string> names;
    sim::list_directory(stick, &names);
    for (const std::string& name : names)
        sim::mirror_entry(stick + "/" + name, mount_point + "/" + name);
    ::mkdir((g.root + "/tmp").c_str(), 0755);
    ::mkdir((g.root + "/tmp/usb").c_str(), 0755);
    emit(Record("usb").str("event", "mounted"));
}

Mapped map_path(const char* path)
{
    usb_check_mount();
    Mapped m;
    if (path == nullptr) {
        m.error = EFAULT;
        return m;
    }
    if (path[0] != '/') {
        // Relative paths resolve against a working directory the device set through os_chdir.
        if (!g.attached) {
            m.error = EACCES;
            return m;
        }
        m.target = Target::file;
        m.path = path;
        return m;
    }
    std::string p = normalize(path);
    if (p == "/dev/null" || p == "/dev/urandom" || p == "/dev/zero") {
        m.target = Target::host;
        m.path = p;
        return m;
    }
    if (!g.attached) {
        m.error = EACCES;
        return m;
    }
    if (p == "/dev" || p.compare(0, 5, "/dev/") == 0) {
        std::string name = p.size() > 5 ? p.substr(5) : std::string();
        if (name.size() == 5 && name.compare(0, 4, "i2c-") == 0 && name[4] >= '0' && name[4] < '0' + sim::I2C_BUSES) {
            m.target = Target::i2c;
            m.index = name[4] - '0';
        } else if (name.compare(0, 4, "mtd-") == 0 && sim::partition_index(name.substr(4)) >= 0) {
            m.target = Target::mtd;
            m.index = sim::partition_index(name.substr(4));
            m.path = sim::partition_path(g.dir, m.index);
        } else if (name == "ttyS0") {
            // The console's line; a console that is no terminal (a pipe, a file) has no port.
            const char* tty = ::ttyname(0);
            if (tty != nullptr) {
                m.target = Target::tty;
                m.path = tty;
            } else {
                m.error = ENXIO;
            }
        }
        return m;
    }
    m.target = Target::file;
    m.path = p == "/" ? g.root : g.root + p;
    return m;
}

std::string absolute_host(const std::string& host_path)
{
    std::string absolute = host_path;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            return std::string();
        absolute = std::string(cwd) + "/" + absolute;
    }
    return normalize(absolute);
}

// Whether a host path lies in the switch's /user, where every write is a flash operation.
bool in_user(const std::string& host_path)
{
    std::string n = absolute_host(host_path);
    std::string user = g.root + "/user/";
    return n.compare(0, user.size(), user) == 0;
}

// What a file under /user held on flash before this open, read only when nobody has
// written to it in this power-up yet.
struct CacheBefore {
    bool existed = false;
    std::string content;
};

CacheBefore cache_before_open(const std::string& host_path, int flags)
{
    CacheBefore before;
    struct stat st{};
    if (::stat(host_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return before;
    before.existed = true;
    if ((flags & O_TRUNC) == 0 && g.page_cache.count(Inode{st.st_dev, st.st_ino}) == 0)
        sim::read_file(host_path, &before.content);
    return before;
}

// Opening for writing starts the page-cache record of a file. A creation or truncation is a
// change of the file system's index and is on flash at once; the data written later is not.
void cache_opened(int fd, const std::string& host_path, int flags, CacheBefore&& before)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    Inode inode{st.st_dev, st.st_ino};
    auto it = g.page_cache.find(inode);
    if (it == g.page_cache.end()) {
        bool empty = (flags & O_TRUNC) != 0 || !before.existed;
        g.page_cache.emplace(inode, CachedFile{absolute_host(host_path), empty ? std::string() : std::move(before.content)});
    } else if ((flags & O_TRUNC) != 0) {
        it->second.synced.clear();
    }
}

void cache_renamed(const std::string& from, const std::string& to)
{
    std::string a = absolute_host(from), b = absolute_host(to);
    for (auto it = g.page_cache.begin(); it != g.page_cache.end();) {
        if (it->second.path == b)
            it = g.page_cache.erase(it);
        else
            ++it;
    }
    for (auto& entry : g.page_cache)
        if (entry.second.path == a)
            entry.second.path = b;
}

void cache_removed(const std::string& path)
{
    std::string a = absolute_host(path);
    for (auto it = g.page_cache.begin(); it != g.page_cache.end();) {
        if (it->second.path == a)
            it = g.page_cache.erase(it);
        else
            ++it;
    }
}

// fsync puts what the file holds now on flash.
void cache_synced(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    auto it = g.page_cache.find(Inode{st.st_dev, st.st_ino});
    if (it == g.page_cache.end())
        return;
    // The descriptor may be write-only: read the file through its name, if it is still the same file.
    std::string path = it->second.path;
    struct stat named{};
    if (::stat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev)
        path = "/proc/self/fd/" + std::to_string(fd);
    std::string content;
    if (sim::read_file(path, &content))
        it->second.synced = std::move(content);
}

std::string switch_name(const std::string& host_path)
{
    if (host_path.compare(0, g.root.size() + 1, g.root + "/") == 0)
        return host_path.substr(g.root.size());
    return host_path;
}

bool write_access(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

void track(int fd, const Desc& desc) { g.descs[fd] = desc; }

Desc* find_desc(int fd)
{
    auto it = g.descs.find(fd);
    return it == g.descs.end() ? nullptr : &it->second;
}

bool device_present(int bus, unsigned addr)
{
    for (uint8_t missing : g.faults.devices_missing)
        if (missing == addr)
            return false;
    if (bus == 0)
        return addr == sim::I2C_MUX || addr == sim::I2C_LED || (addr == sim::I2C_BOARD && (g.mux & 1) != 0);
    if (bus == 2)
        return addr == sim::I2C_RTC && !g.faults.clock_unreadable;
    return false;
}

void log_i2c(const Desc& d, const char* op, const uint8_t* data, size_t len, int error)
{
    emit(Record("i2c")
             .num("bus", d.bus)
             .num("addr", d.addr)
             .str("op", op)
             .str("data", sim::hex_bytes(data, len))
             .str("result", error ? errno_name(error) : "ok"));
}

uint8_t board_get(uint16_t reg)
{
    uint8_t b = 0;
    if (::pread(g.board_fd, &b, 1, reg) != 1)
        b = 0;
    return b;
}

void rtc_current(uint8_t regs[7]) { sim::time_to_rtc(clock_epoch(), regs); }

ssize_t i2c_write(Desc& d, const uint8_t* data, size_t len)
{
    if (!device_present(d.bus, d.addr)) {
        log_i2c(d, "write", data, len, ENXIO);
        errno = ENXIO;
        return -1;
    }
    if (d.addr == sim::I2C_MUX) {
        if (len > 0)
            g.mux = data[len - 1];
    } else if (d.addr == sim::I2C_BOARD) {
        // Two pointer bytes, high first; a shorter write leaves the pointer alone.
        if (len >= 2) {
            g.board_ptr = static_cast<uint16_t>(data[0] << 8 | data[1]);
            for (size_t i = 2; i < len; ++i) {
                uint16_t reg = static_cast<uint16_t>(g.board_ptr + (i - 2));
                for (unsigned failing : g.faults.board_write_fails)
                    if (failing == reg) {
                        emit(Record("fault").str("fault", "board-write=" + hex_offset(failing)).str(
                            "op", "board write " + hex_offset(reg)));
                        log_i2c(d, "write", data, len, EIO);
                        errno = EIO;
                        return -1;
                    }
            }
            for (size_t i = 2; i < len; ++i) {
                if (::pwrite(g.board_fd, &data[i], 1, g.board_ptr) != 1) {
                    log_i2c(d, "write", data, len, EIO);
                    errno = EIO;
                    return -1;
                }
                g.board_ptr = static_cast<uint16_t>(g.board_ptr + 1);
            }
        }
    } else if (d.addr == sim::I2C_LED) {
        if (len >= 1) {
            g.led_ptr = data[0];
            for (size_t i = 1; i < len; ++i) {
                g.led[g.led_ptr] = data[i];
                emit(Record("led").num("reg", g.led_ptr).num("value", data[i]));
                g.led_ptr = static_cast<uint8_t>(g.led_ptr + 1);
            }
        }
    } else if (d.addr == sim::I2C_RTC) {
        if (len >= 1) {
            g.rtc_ptr = data[0] & 0x3F;
            uint8_t regs[7];
            rtc_current(regs);
            bool time_written = false;
            for (size_t i = 1; i < len; ++i) {
                if (g.rtc_ptr < 7) {
                    regs[g.rtc_ptr] = data[i];
                    time_written = true;
                } else {
                    g.rtc_ram[g.rtc_ptr] = data[i];
                }
                g.rtc_ptr = static_cast<uint8_t>((g.rtc_ptr + 1) & 0x3F);
            }
            int64_t epoch;
            if (time_written && sim::rtc_to_time(regs, &epoch)) {
                // Setting the clock makes it a fixed clock that runs from the time set.
                g.clock.host = false;
                g.clock.epoch = epoch - switch_us() / 1000000;
                save_bookkeeping();
            }
        }
    }
    log_i2c(d, "write", data, len, 0);
    return static_cast<ssize_t>(len);
}

ssize_t i2c_read(Desc& d, uint8_t* buf, size_t len)
{
    if (!device_present(d.bus, d.addr)) {
        log_i2c(d, "read", nullptr, 0, ENXIO);
        errno = ENXIO;
        return -1;
    }
    if (d.addr == sim::I2C_MUX) {
        std::memset(buf, g.mux, len);
    } else if (d.addr == sim::I2C_BOARD) {
        for (size_t i = 0; i < len; ++i) {
            buf[i] = board_get(g.board_ptr);
            g.board_ptr = static_cast<uint16_t>(g.board_ptr + 1);
        }
    } else if (d.addr == sim::I2C_LED) {
        for (size_t i = 0; i < len; ++i) {
            buf[i] = g.led[g.led_ptr];
            g.led_ptr = static_cast<uint8_t>(g.led_ptr + 1);
        }
    } else if (d.addr == sim::I2C_RTC) {
        uint8_t regs[7];
        rtc_current(regs);
        for (size_t i = 0; i < len; ++i) {
            buf[i] = g.rtc_ptr < 7 ? regs[g.rtc_ptr] : g.rtc_ram[g.rtc_ptr];
            g.rtc_ptr = static_cast<uint8_t>((g.rtc_ptr + 1) & 0x3F);
        }
    }
    log_i2c(d, "read", buf, len, 0);
    return static_cast<ssize_t>(len);
}

const char* part_name(int index) { return sim::PARTITIONS[index].name; }

bool block_fault(const std::vector<sim::BlockFault>& faults, const char* kind, int part, uint64_t offset,
                 uint64_t len, const std::string& op)
{
    uint64_t first = offset / sim::ERASE_SIZE, last = (offset + len - 1) / sim::ERASE_SIZE;
    for (const sim::BlockFault& f : faults)
        if (f.partition == part && f.block >= first && f.block <= last) {
            emit(Record("fault")
                     .str("fault", std::string(kind) + "=" + part_name(part) + ":" + std::to_string(f.block))
                     .str("op", op));
            return true;
        }
    return false;
}

ssize_t mtd_write(int fd, Desc& d, const uint8_t* data, size_t len, off_t offset)
{
    uint32_t size = sim::PARTITIONS[d.part].size;
    if (!d.writable) {
        errno = EBADF;
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(offset) >= size) {
        errno = ENOSPC;
        return -1;
    }
    if (len > size - static_cast<uint64_t>(offset))
        len = size - static_cast<size_t>(offset);
    if (len == 0)
        return 0;
    std::string op = std::string("mtd write ") + part_name(d.part) + " " + hex_offset(static_cast<uint64_t>(offset)) +
                     "+" + std::to_string(len);
    power_cut_check(op);
    if (block_fault(g.faults.write_fails, "write", d.part, static_cast<uint64_t>(offset), len, op)) {
        errno = EIO;
        return -1;
    }
    std::vector<uint8_t> cells(len);
    if (::pread(fd, cells.data(), len, offset) != static_cast<ssize_t>(len)) {
        errno = EIO;
        return -1;
    }
    // NOR flash programs by clearing bits; a bit that would have to go from 0 to 1 stays 0.
    int64_t violation = -1;
    for (size_t i = 0; i < len; ++i) {
        if (violation < 0 && (cells[i] & data[i]) != data[i])
            violation = static_cast<int64_t>(i);
        cells[i] = static_cast<uint8_t>(cells[i] & data[i]);
    }
    if (::pwrite(fd, cells.data(), len, offset) != static_cast<ssize_t>(len)) {
        errno = EIO;
        return -1;
    }
    ++g.counters[d.part].writes;
    if (violation >= 0) {
        ++g.counters[d.part].nor_violations;
        emit(Record("nor")
                 .str("part", part_name(d.part))
                 .num("offset", offset)
                 .num("length", static_cast<long long>(len))
                 .num("at", offset + violation));
    }
    save_counters();
    return static_cast<ssize_t>(len);
}

int mtd_erase(int fd, Desc& d, const erase_info_user* request)
{
    if (request == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!d.writable) {
        errno = EPERM;
        return -1;
    }
    uint64_t start = request->start, length = request->length;
    if (length == 0 || start % sim::ERASE_SIZE != 0 || length % sim::ERASE_SIZE != 0 ||
        start + length > sim::PARTITIONS[d.part].size) {
        errno = EINVAL;
        return -1;
    }
    std::string op = std::string("mtd erase ") + part_name(d.part) + " " + hex_offset(start) + "+" + hex_offset(length);
    power_cut_check(op);
    if (block_fault(g.faults.erase_fails, "erase", d.part, start, length, op)) {
        errno = EIO;
        return -1;
    }
    std::vector<uint8_t> erased(sim::ERASE_SIZE, 0xFF);
    for (uint64_t off = start; off < start + length; off += sim::ERASE_SIZE)
        if (::pwrite(fd, erased.data(), erased.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(erased.size())) {
            errno = EIO;
            return -1;
        }
    ++g.counters[d.part].erases;
    save_counters();
    emit(Record("mtd-erase")
             .str("part", part_name(d.part))
             .num("offset", static_cast<long long>(start))
             .num("length", static_cast<long long>(length)));
    return 0;
}

int mtd_info(Desc& d, mtd_info_user* info)
{
    if (info == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    info->type = MTD_NORFLASH;
    info->flags = MTD_CAP_NORFLASH;
    info->size = sim::PARTITIONS[d.part].size;
    info->erasesize = sim::ERASE_SIZE;
    info->writesize = 1;
    return 0;
}

struct UserStream {
    int fd;
    std::string name;
};

ssize_t user_stream_read(void* cookie, char* buf, size_t len)
{
    return ::read(static_cast<UserStream*>(cookie)->fd, buf, len);
}

ssize_t user_stream_write(void* cookie, const char* buf, size_t len)
{
    auto* s = static_cast<UserStream*>(cookie);
    power_cut_check("write " + s->name);
    return ::write(s->fd, buf, len);
}

int user_stream_seek(void* cookie, off64_t* offset, int whence)
{
    off64_t result = ::lseek64(static_cast<UserStream*>(cookie)->fd, *offset, whence);
    if (result < 0)
        return -1;
    *offset = result;
    return 0;
}

int user_stream_close(void* cookie)
{
    auto* s = static_cast<UserStream*>(cookie);
    int result = ::close(s->fd);
    delete s;
    return result;
}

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

bool word_start(const std::string& text, size_t i)
{
    if (i == 0)
        return true;
    return std::strchr(" \t\n=:'\"<>;&|(`{", text[i - 1]) != nullptr;
}

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// The switch's absolute paths in a command text become paths under DIR/root.
std::string map_command(const std::string& command)
{
    static const char* const prefixes[] = {"/tmp", "/user", "/mnt", "/bin", "/sbin", "/usr"};
    std::string out;
    out.reserve(command.size() + 64);
    for (size_t i = 0; i < command.size(); ++i) {
        if (command[i] == '/' && word_start(command, i)) {
            for (const char* prefix : prefixes) {
                size_t n = std::strlen(prefix);
                if (command.compare(i, n, prefix) == 0 && (i + n == command.size() || !name_char(command[i + n]))) {
                    out += g.root;
                    break;
                }
            }
        }
        out += command[i];
    }
    return out;
}

std::string switch_path_env()
{
    const char* path = std::getenv("PATH");
    return g.root + "/bin:" + g.root + "/usr/bin:" + (path && *path ? path : "/usr/bin:/bin");
}

std::vector<std::string> child_environment()
{
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.compare(0, 5, "PATH=") == 0 || entry.compare(0, 15, "IMGMGR_SIM_DIR=") == 0 ||
            entry.compare(0, 13, "IMGMGR_SIM_T=") == 0 || entry.compare(0, 4, "ENV=") == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("PATH=" + switch_path_env());
    env.push_back("IMGMGR_SIM_DIR=" + g.dir);
    env.push_back("IMGMGR_SIM_T=" + std::to_string(switch_us()));
    std::string profile = sim::shell_profile_path(g.dir);
    if (::access(profile.c_str(), R_OK) == 0)
        env.push_back("ENV=" + profile);
    return env;
}

double timescale()
{
    const char* text = std::getenv("IMGMGR_SIM_TIMESCALE");
    if (text == nullptr || *text == '\0')
        return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= 0) || !std::isfinite(value)) {
        if (!g.bad_timescale_reported)
            std::fprintf(stderr, "imgmgr (sim): IMGMGR_SIM_TIMESCALE=%s is not a factor >= 0; using 1\n", text);
        g.bad_timescale_reported = true;
        return 1.0;
    }
    return value;
}

// Sleeps the scaled time; the switch's time advances by the full request (or, when a signal
// cuts the sleep short, by the part that passed). Returns the microseconds not slept.
int64_t sleep_switch_us(int64_t us)
{
    emit(Record("sleep").num("us", us));
    double scale = timescale();
    if (scale <= 0 || us <= 0) {
        advance_switch_us(us);
        return 0;
    }
    double real_ns = static_cast<double>(us) * 1000.0 * scale;
    timespec request{static_cast<time_t>(real_ns / 1e9), static_cast<long>(std::fmod(real_ns, 1e9))};
    timespec remaining{};
    int64_t real_us = static_cast<int64_t>(real_ns / 1000.0);
    if (::nanosleep(&request, &remaining) == 0) {
        advance_switch_us(us - real_us);
        return 0;
    }
    double slept_ns = real_ns - (static_cast<double>(remaining.tv_sec) * 1e9 + static_cast<double>(remaining.tv_nsec));
    int64_t advanced = static_cast<int64_t>(slept_ns / 1000.0 / scale);
    advance_switch_us(advanced - static_cast<int64_t>(slept_ns / 1000.0));
    return us - advanced;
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
    case Target::file: {
        bool user_write = write_access(flags) && in_user(m.path);
        CacheBefore before = user_write ? cache_before_open(m.path, flags) : CacheBefore{};
        fd = ::open(m.path.c_str(), flags, mode);
        if (fd >= 0 && user_write) {
            track(fd, Desc{DescKind::user_file, 0, 0, 0, false, switch_name(m.path)});
            cache_opened(fd, m.path, flags, std::move(before));
        } else if (fd >= 0) {
            g.descs.erase(fd);
        }
        return fd;
    }
    case Target::i2c:
        if (g.faults.bus_missing[m.index]) {
            emit(Record("fault").str("fault", "i2c-bus=" + std::to_string(m.index)).str("op", std::string("open ") + path));
            errno = ENOENT;
            return -1;
        }
        // A descriptor of its own keeps the number unique; the transfers never reach it.
        fd = ::open("/dev/null", O_RDWR | (flags & O_CLOEXEC));
        if (fd >= 0)
            track(fd, Desc{DescKind::i2c, m.index, 0, 0, false, {}});
        return fd;
    case Target::mtd:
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
        return i2c_read(*d, static_cast<uint8_t*>(buf), len);
    const int64_t timeout_us = terminal_time_limit_us(fd);
    const ssize_t count = ::read(fd, buf, len);
    if (count == 0 && len > 0 && timeout_us > 0 && !terminal_hung_up(fd))
        console_time_out_passed(timeout_us);
    return count;
}

ssize_t os_write(int fd, const void* buf, size_t len)
{
    Desc* d = find_desc(fd);
    if (d == nullptr)
        return ::write(fd, buf, len);
    switch (d->kind) {
    case DescKind::i2c:
        return i2c_write(*d, static_cast<const uint8_t*>(buf), len);
    case DescKind::mtd: {
        off_t at = ::lseek(fd, 0, SEEK_CUR);
        ssize_t n = mtd_write(fd, *d, static_cast<const uint8_t*>(buf), len, at);
        if (n > 0)
            ::lseek(fd, at + n, SEEK_SET);
        return n;
    }
    case DescKind::user_file:
        power_cut_check("write " + d->name);
        return ::write(fd, buf, len);
    case DescKind::eth_socket:
        break;
    }
    return ::write(fd, buf, len);
}

ssize_t os_pread(int fd, void* buf, size_t len, off_t offset)
{
    Desc* d = find_desc(fd);
    if (d != nullptr && d->kind == DescKind::i2c) {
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
        return mtd_write(fd, *d, static_cast<const uint8_t*>(buf), len, offset);
    case DescKind::user_file:
        power_cut_check("write " + d->name);
        return ::pwrite(fd, buf, len, offset);
    case DescKind::eth_socket:
        break;
    }
    return ::pwrite(fd, buf, len, offset);
}

int os_close(int fd)
{
    g.descs.erase(fd);
    return ::close(fd);
}

int os_fsync(int fd)
{
    int result = ::fsync(fd);
    if (result == 0 && g.attached)
        cache_synced(fd);
    return result;
}

// qemu answers requests it does not know with ENOSYS before looking at the descriptor.
static bool descriptor_open(int fd)
{
    if (::fcntl(fd, F_GETFD) >= 0)
        return true;
    errno = EBADF;
    return false;
}

// The management port eth0: up or down as the stub ifconfig and dhclient left it
// (DIR/eth0-state), its cable as `switchsim net` set it (DIR/eth0-cable, plugged by default).
// The host's own interfaces are never asked.
static std::string eth0_file_word(const char* name)
{
    FILE* f = std::fopen((g.dir + "/" + name).c_str(), "r");
    if (f == nullptr)
        return {};
    char word[32] = {};
    int got = std::fscanf(f, "%31s", word);
    std::fclose(f);
    return got == 1 ? word : "";
}

static int eth0_ioctl(unsigned long request, void* arg)
{
    ifreq* request_data = static_cast<ifreq*>(arg);
    if (request_data == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (std::strncmp(request_data->ifr_name, "eth0", IFNAMSIZ) != 0) {
        errno = ENODEV;
        return -1;
    }
    const bool up = eth0_file_word("eth0-state") == "up";
    const bool link = up && eth0_file_word("eth0-cable") != "unplugged";
    switch (request) {
    case SIOCGIFINDEX:
        request_data->ifr_ifindex = 2;
        return 0;
    case SIOCGIFFLAGS:
        request_data->ifr_flags = static_cast<short>(IFF_BROADCAST | IFF_MULTICAST | (up ? IFF_UP : 0) |
                                                     (link ? IFF_RUNNING : 0));
        return 0;
    case SIOCETHTOOL: {
        auto* value = reinterpret_cast<ethtool_value*>(request_data->ifr_data);
        if (value == nullptr || value->cmd != ETHTOOL_GLINK) {
            errno = EOPNOTSUPP;
            return -1;
        }
        value->data = link ? 1 : 0;
        return 0;
    }
    default:
        errno = ENOTTY;
        return -1;
    }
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
    if (request == MEMGETINFO)
        return mtd_info(*d, static_cast<mtd_info_user*>(arg));
    if (request == MEMERASE)
        return mtd_erase(fd, *d, static_cast<const erase_info_user*>(arg));
    errno = ENOTTY;
    return -1;
}

int os_ioctl_value(int fd, unsigned long request, unsigned long value)
{
    Desc* d = find_desc(fd);
    if (d == nullptr || d->kind == DescKind::user_file)
        return descriptor_open(fd) ? ::ioctl(fd, request, value) : -1;
    if (d->kind != DescKind::i2c || (request != I2C_SLAVE && request != I2C_SLAVE_FORCE)) {
        errno = ENOTTY;
        return -1;
    }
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
        errno = m.target == Target::denied ? m.error : EEXIST;
        return -1;
    }
    return ::mkdir(m.path.c_str(), mode);
}

int os_remove(const char* path)
{
    Mapped m = map_path(path);
    if (m.target != Target::file) {
        errno = m.target == Target::denied ? m.error : EACCES;
        return -1;
    }
    int result = std::remove(m.path.c_str());
    if (result == 0 && in_user(m.path))
        cache_removed(m.path);
    return result;
}

int os_rename(const char* from, const char* to)
{
    Mapped a = map_path(from), b = map_path(to);
    if (a.target != Target::file || b.target != Target::file) {
        errno = a.target == Target::denied ? a.error : b.target == Target::denied ? b.error : EXDEV;
        return -1;
    }
    // Renaming within /user rewrites the file system's index on flash.
    if (in_user(a.path) || in_user(b.path))
        power_cut_check("rename " + switch_name(a.path) + " " + switch_name(b.path));
    int result = ::rename(a.path.c_str(), b.path.c_str());
    if (result == 0)
        cache_renamed(a.path, b.path);
    return result;
}

FILE* os_fopen(const char* path, const char* mode)
{
    Mapped m = map_path(path);
    bool ok = false;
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
    if (!write_access(flags) || !in_user(m.path))
        return std::fopen(m.path.c_str(), mode);
    CacheBefore before = cache_before_open(m.path, flags);
    int fd = ::open(m.path.c_str(), flags, 0666);
    if (fd < 0)
        return nullptr;
    cache_opened(fd, m.path, flags, std::move(before));
    auto* stream = new UserStream{fd, switch_name(m.path)};
    cookie_io_functions_t io{user_stream_read, user_stream_write, user_stream_seek, user_stream_close};
    FILE* file = ::fopencookie(stream, mode, io);
    if (file == nullptr) {
        ::close(fd);
        delete stream;
    }
    return file;
}

int os_system(const char* command)
{
    if (command == nullptr)
        return g.attached ? 1 : 0;
    emit(Record("shell").str("cmd", command));
    if (!g.attached) {
        errno = EACCES;
        return -1;
    }
    if (g.faults.shell_broken) {
        emit(Record("fault").str("fault", "shell=broken").str("op", "system"));
        errno = EAGAIN;
        return -1;
    }
    usb_check_mount();
    save_bookkeeping();
    std::string mapped = sim::stub_shell_functions() + map_command(command);
    std::vector<std::string> env_text = child_environment();
    std::vector<char*> env;
    for (std::string& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    char arg0[] = "sh", arg1[] = "-c";
    char* argv[] = {arg0, arg1, mapped.data(), nullptr};

    // As system(3): the caller ignores SIGINT and SIGQUIT while the command runs; the command
    // gets the default dispositions.
    struct sigaction ignore{}, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old_mask);

    int status = -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGINT, &dfl, nullptr);
        sigaction(SIGQUIT, &dfl, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        sim::drop_host_privileges();
        ::execve("/usr/bin/busybox", argv, env.data());
        _exit(127);
    }
    if (pid > 0) {
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    int saved_errno = errno;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved_errno;
    return status;
}

int os_execlp(const char* file, const char* arg0)
{
    if (!g.attached || file == nullptr || *file == '\0') {
        errno = g.attached ? ENOENT : EACCES;
        return -1;
    }
    std::string path;
    if (std::strchr(file, '/') != nullptr) {
        Mapped m = map_path(file);
        if (m.target == Target::file)
            path = m.path;
    } else {
        for (const char* dir : {"/bin/", "/usr/bin/"}) {
            std::string candidate = g.root + dir + file;
            if (::access(candidate.c_str(), X_OK) == 0) {
                path = candidate;
                break;
            }
        }
    }
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) {
        emit(Record("exec").str("file", file).str("arg0", arg0 ? arg0 : "").str("result", "ENOENT"));
        errno = ENOENT;
        return -1;
    }
    usb_check_mount();
    emit(Record("exec")
             .str("file", file)
             .str("arg0", arg0 ? arg0 : "")
             .str("path", switch_name(path))
             .num("ops", g.flash_ops));
    save_bookkeeping();
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    bool had_path = std::getenv("PATH") != nullptr;
    setenv("PATH", switch_path_env().c_str(), 1);
    setenv("IMGMGR_SIM_DIR", g.dir.c_str(), 1);
    setenv("IMGMGR_SIM_T", std::to_string(switch_us()).c_str(), 1);
    std::string name = arg0 ? arg0 : file;
    char* argv[] = {name.data(), nullptr};
    sim::drop_host_privileges();
    ::execv(path.c_str(), argv);
    int saved_errno = errno;
    if (had_path)
        setenv("PATH", old_path.c_str(), 1);
    else
        unsetenv("PATH");
    emit(Record("exec").str("file", file).str("arg0", name).str("result", errno_name(saved_errno)));
    errno = saved_errno;
    return -1;
}

void os_exit(int status)
{
    emit(Record("power").str("event", "exit").num("status", status).num("ops", g.flash_ops));
    save_bookkeeping();
    std::exit(status);
}

unsigned os_sleep(unsigned seconds)
{
    int64_t left = sleep_switch_us(int64_t{seconds} * 1000000);
    return static_cast<unsigned>((left + 999999) / 1000000);
}

int os_usleep(unsigned microseconds)
{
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
        remaining->tv_nsec = static_cast<long>(left % 1000000) * 1000;
    }
    errno = EINTR;
    return -1;
}

int os_poll(struct pollfd* fds, nfds_t count, int timeout_ms)
{
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready == 0 && timeout_ms > 0)
        console_time_out_passed(int64_t{timeout_ms} * 1000);
    return ready;
}
int os_tcgetattr(int fd, struct termios* settings) { return ::tcgetattr(fd, settings); }
int os_tcsetattr(int fd, int action, const struct termios* settings) { return ::tcsetattr(fd, action, settings); }
int os_tcdrain(int fd) { return ::tcdrain(fd); }
int os_tcflush(int fd, int queue) { return ::tcflush(fd, queue); }
int os_tcflow(int fd, int action) { return ::tcflow(fd, action); }

int os_socket(int domain, int type, int protocol)
{
    if (!g.attached) {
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
