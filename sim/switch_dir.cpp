#include "sim/switch_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sim {

void (*faults_changed_hook)(const std::string& dir) = nullptr;

const NamedRegister* find_named_register(const std::string& name)
{
    for (const NamedRegister& r : NAMED_REGISTERS)
        if (name == r.name)
            return &r;
    return nullptr;
}

std::string config_path(const std::string& dir) { return dir + "/switch.conf"; }
std::string board_path(const std::string& dir) { return dir + "/board.bin"; }
std::string partition_path(const std::string& dir, int index)
{
    return dir + "/flash/" + PARTITIONS[index].name + ".bin";
}
std::string counters_path(const std::string& dir) { return dir + "/counters"; }
std::string faults_path(const std::string& dir) { return dir + "/faults"; }
std::string clock_path(const std::string& dir) { return dir + "/clock"; }
std::string transcript_path(const std::string& dir) { return dir + "/transcript.jsonl"; }
std::string root_path(const std::string& dir) { return dir + "/root"; }
std::string usb_files_path(const std::string& dir) { return dir + "/usb"; }
std::string usb_config_path(const std::string& dir) { return dir + "/usb.conf"; }

int partition_index(const std::string& name)
{
    for (int i = 0; i < PARTITION_COUNT; ++i)
        if (name == PARTITIONS[i].name)
            return i;
    return -1;
}

bool is_switch_dir(const std::string& dir)
{
    std::string text;
    if (dir.empty() || !read_file(config_path(dir), &text))
        return false;
    return text.compare(0, std::strlen(FORMAT_LINE), FORMAT_LINE) == 0;
}

bool read_file(const std::string& path, std::string* out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

static bool write_all(int fd, const uint8_t* data, size_t len, uint64_t offset)
{
    while (len > 0) {
        ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Written to a temporary name and renamed, so a reader never sees half a file.
bool write_file(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool read_bytes(const std::string& path, uint64_t offset, uint8_t* out, size_t len)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == len;
}

bool list_directory(const std::string& path, std::vector<std::string>* names)
{
    names->clear();
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr)
        return false;
    // The 64-bit variant: a 32-bit build under qemu sees 64-bit directory offsets.
    while (const dirent64* entry = ::readdir64(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
    }
    ::closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

static bool remove_tree(const std::string& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        if (!clear_directory(path))
            return false;
        return ::rmdir(path.c_str()) == 0;
    }
    return ::unlink(path.c_str()) == 0;
}

bool clear_directory(const std::string& path)
{
    std::vector<std::string> names;
    if (!list_directory(path, &names))
        return false;
    bool ok = true;
    for (const std::string& name : names)
        ok = remove_tree(path + "/" + name) && ok;
    return ok;
}

bool link_or_copy(const std::string& from, const std::string& to)
{
    ::unlink(to.c_str());
    if (::link(from.c_str(), to.c_str()) == 0)
        return true;
    std::string data;
    if (!read_file(from, &data))
        return false;
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0);
    return (::close(fd) == 0) && ok;
}

bool mirror_entry(const std::string& from, const std::string& to)
{
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode)) {
        remove_tree(to);
        std::vector<std::string> names;
        if (::mkdir(to.c_str(), st.st_mode & 07777) != 0 || !list_directory(from, &names))
            return false;
        bool ok = true;
        for (const std::string& name : names)
            ok = mirror_entry(from + "/" + name, to + "/" + name) && ok;
        return ok;
    }
    if (S_ISREG(st.st_mode))
        return link_or_copy(from, to);
    // Never opened: a FIFO would wait for a writer, a link to a device would read for ever.
    // Linux links the entry itself, not what a symbolic link names.
    ::unlink(to.c_str());
    if (::link(from.c_str(), to.c_str()) == 0)
        return true;
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1);
        ssize_t n = ::readlink(from.c_str(), target.data(), target.size() - 1);
        return n >= 0 && ::symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), to.c_str()) == 0;
    }
    if (S_ISFIFO(st.st_mode))
        return ::mkfifo(to.c_str(), st.st_mode & 07777) == 0;
    return ::mknod(to.c_str(), st.st_mode, st.st_rdev) == 0;
}

bool write_bytes(const std::string& path, uint64_t offset, const uint8_t* data, size_t len)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, data, len, offset);
    return (::close(fd) == 0) && ok;
}

bool parse_number(const std::string& text, uint64_t max, uint64_t* out)
{
    if (text.empty())
        return false;
    int base = 10;
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        if (digit > max || value > (max - digit) / static_cast<uint64_t>(base))
            return false;
        value = value * static_cast<uint64_t>(base) + digit;
    }
    *out = value;
    return true;
}

std::string hex_bytes(const uint8_t* data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out)
{
    out->clear();
    int high = -1;
    for (char c : text) {
        if (c == ':' || c == ' ' || c == '\t') {
            if (high >= 0)
                return false;
            continue;
        }
        int d = hex_digit(c);
        if (d < 0)
            return false;
        if (high < 0) {
            high = d;
        } else {
            out->push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    return high < 0 && !out->empty();
}

static int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};

static Civil civil_from_time(int64_t t)
{
    int64_t days = t / 86400;
    int64_t rem = t % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    Civil c{};
    c.hour = static_cast<unsigned>(rem / 3600);
    c.minute = static_cast<unsigned>(rem % 3600 / 60);
    c.second = static_cast<unsigned>(rem % 60);
    c.weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    c.day = doy - (153 * mp + 2) / 5 + 1;
    c.month = mp < 10 ? mp + 3 : mp - 9;
    c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
    return c;
}

static unsigned days_in_month(int64_t year, unsigned month)
{
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

static bool valid_civil(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second)
{
    return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) && hour < 24 && minute < 60 &&
           second < 60;
}

static bool parse_datetime(const std::string& text, int64_t min_year, int64_t max_year, int64_t* epoch)
{
    if (text.size() != 19)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char expect = "dddd-dd-dd dd:dd:dd"[i];
        if (expect == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != expect)
            return false;
    }
    auto num = [&](size_t at, size_t len) {
        unsigned v = 0;
        for (size_t i = at; i < at + len; ++i)
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
        return v;
    };
    int64_t year = num(0, 4);
    unsigned month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    if (year < min_year || year > max_year || !valid_civil(year, month, day, hour, minute, second))
        return false;
    *epoch = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

bool parse_clock_text(const std::string& text, ClockConfig* out)
{
    if (text == "host") {
        out->host = true;
        out->epoch = 0;
        return true;
    }
    // The clock keeps two year digits: 2000..2099.
    if (!parse_datetime(text, 2000, 2099, &out->epoch))
        return false;
    out->host = false;
    return true;
}

std::string format_time(int64_t epoch)
{
    Civil c = civil_from_time(epoch);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    return buf;
}

bool load_clock(const std::string& dir, ClockConfig* out)
{
    std::string text;
    if (!read_file(clock_path(dir), &text))
        return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text == "host")
        return parse_clock_text(text, out);
    // A switch left running long enough may have passed 2099; keep counting.
    if (text.compare(0, 6, "fixed ") != 0 || !parse_datetime(text.substr(6), 1970, 9999, &out->epoch))
        return false;
    out->host = false;
    return true;
}

bool save_clock(const std::string& dir, const ClockConfig& clock)
{
    return write_file(clock_path(dir), clock.host ? std::string("host\n") : "fixed " + format_time(clock.epoch) + "\n");
}

static uint8_t to_bcd(unsigned v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

static bool from_bcd(uint8_t b, unsigned max, unsigned* out)
{
    unsigned high = b >> 4, low = b & 15;
    if (high > 9 || low > 9 || high * 10 + low > max)
        return false;
    *out = high * 10 + low;
    return true;
}

void time_to_rtc(int64_t epoch, uint8_t regs[7])
{
    Civil c = civil_from_time(epoch);
    regs[0] = to_bcd(c.second);
    regs[1] = to_bcd(c.minute);
    regs[2] = to_bcd(c.hour);
    regs[3] = to_bcd(c.weekday + 1);
    regs[4] = to_bcd(c.day);
    regs[5] = to_bcd(c.month);
    regs[6] = to_bcd(static_cast<unsigned>(((c.year % 100) + 100) % 100));
}

bool rtc_to_time(const uint8_t regs[7], int64_t* epoch)
{
    unsigned second, minute, hour, day, month, year;
    if (!from_bcd(regs[0] & 0x7F, 59, &second) || !from_bcd(regs[1] & 0x7F, 59, &minute) ||
        !from_bcd(regs[2] & 0x3F, 23, &hour) || !from_bcd(regs[4] & 0x3F, 31, &day) ||
        !from_bcd(regs[5] & 0x1F, 12, &month) || !from_bcd(regs[6], 99, &year))
        return false;
    if (!valid_civil(2000 + year, month, day, hour, minute, second))
        return false;
    *epoch = days_from_civil(2000 + year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

std::string format_counters(const PartitionCounters counters[PARTITION_COUNT])
{
    // Fixed-width numbers: the backend rewrites the file in place after every flash operation.
    std::string out;
    char line[160];
    for (int i = 0; i < PARTITION_COUNT; ++i) {
        std::snprintf(line, sizeof line, "%-10s erases %012llu writes %012llu nor %012llu\n", PARTITIONS[i].name,
                      static_cast<unsigned long long>(counters[i].erases),
                      static_cast<unsigned long long>(counters[i].writes),
                      static_cast<unsigned long long>(counters[i].nor_violations));
        out += line;
    }
    return out;
}

bool load_counters(const std::string& dir, PartitionCounters counters[PARTITION_COUNT])
{
    for (int i = 0; i < PARTITION_COUNT; ++i)
        counters[i] = PartitionCounters{};
    std::string text;
    if (!read_file(counters_path(dir), &text))
        return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        char name[32];
        unsigned long long e, w, n;
        if (std::sscanf(line.c_str(), "%31s erases %llu writes %llu nor %llu", name, &e, &w, &n) != 4)
            return false;
        int index = partition_index(name);
        if (index < 0)
            return false;
        counters[index] = PartitionCounters{e, w, n};
    }
    return true;
}

const char* const FAULT_SYNTAX_HELP =
    "  i2c-bus=N          /dev/i2c-N (0..2) is missing: opening it fails with ENOENT\n"
    "  i2c-dev=ADDR       the device at 7-bit address ADDR (e.g. 0x52) does not answer (ENXIO)\n"
    "  clock=unreadable   the real-time clock (0x68 on bus 2) does not answer\n"
    "  board-write=REG    a board-controller write that would change register REG fails (EIO)\n"
    "  erase=PART:BLOCK   an MTD erase touching erase block BLOCK of PART fails (EIO)\n"
    "  write=PART:BLOCK   an MTD write touching erase block BLOCK of PART fails (EIO)\n"
    "  powercut=N         the power goes when the (N+1)th flash operation of a power-up is tried\n"
    "                     (MTD erase or write, or a write to a file under /user); used up when it fires\n"
    "  shell=broken       the system shell cannot be run: system() returns -1\n";

static bool parse_block_fault(const std::string& value, BlockFault* out, std::string* error)
{
    size_t colon = value.find(':');
    std::string part = value.substr(0, colon);
    int index = partition_index(part);
    if (colon == std::string::npos || index < 0) {
        *error = "expected PART:BLOCK with PART one of uboot, ubootenv, devicetree, kernel, rfs, rescue, onie";
        return false;
    }
    uint64_t block;
    uint64_t blocks = PARTITIONS[index].size / ERASE_SIZE;
    if (!parse_number(value.substr(colon + 1), blocks - 1, &block)) {
        *error = "block of " + part + " must be a number from 0 to " + std::to_string(blocks - 1);
        return false;
    }
    *out = BlockFault{index, static_cast<uint32_t>(block)};
    return true;
}

template <typename T>
static void add_unique(std::vector<T>& list, const T& item)
{
    if (std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

static bool operator==(const BlockFault& a, const BlockFault& b)
{
    return a.partition == b.partition && a.block == b.block;
}

bool parse_fault(const std::string& spec, Faults* faults, std::string* error)
{
    size_t eq = spec.find('=');
    std::string key = spec.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : spec.substr(eq + 1);
    uint64_t n;
    std::string why;
    if (eq == std::string::npos) {
        *error = "unknown fault '" + spec + "'";
        return false;
    }
    if (key == "i2c-bus") {
        if (!parse_number(value, I2C_BUSES - 1, &n)) {
            *error = "i2c-bus takes a bus number from 0 to 2, not '" + value + "'";
            return false;
        }
        faults->bus_missing[n] = true;
    } else if (key == "i2c-dev") {
        if (!parse_number(value, 0x7F, &n)) {
            *error = "i2c-dev takes a 7-bit address (0x00..0x7f), not '" + value + "'";
            return false;
        }
        add_unique(faults->devices_missing, static_cast<uint8_t>(n));
    } else if (key == "clock") {
        if (value != "unreadable") {
            *error = "the clock fault is clock=unreadable";
            return false;
        }
        faults->clock_unreadable = true;
    } else if (key == "board-write") {
        if (!parse_number(value, BOARD_REGISTER_SPACE - 1, &n)) {
            *error = "board-write takes a register number (0..0xffff), not '" + value + "'";
            return false;
        }
        add_unique(faults->board_write_fails, static_cast<unsigned>(n));
    } else if (key == "erase" || key == "write") {
        BlockFault block;
        if (!parse_block_fault(value, &block, &why)) {
            *error = key + "=" + value + ": " + why;
            return false;
        }
        add_unique(key == "erase" ? faults->erase_fails : faults->write_fails, block);
    } else if (key == "powercut") {
        if (!parse_number(value, 1000000000000ULL, &n)) {
            *error = "powercut takes a number of flash operations, not '" + value + "'";
            return false;
        }
        faults->power_cut_after = static_cast<int64_t>(n);
    } else if (key == "shell") {
        if (value != "broken") {
            *error = "the shell fault is shell=broken";
            return false;
        }
        faults->shell_broken = true;
    } else {
        *error = "unknown fault '" + spec + "'";
        return false;
    }
    return true;
}

static std::string hex_number(unsigned v, int width)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", width, v);
    return buf;
}

std::vector<std::string> format_faults(const Faults& faults)
{
    std::vector<std::string> out;
    for (int bus = 0; bus < I2C_BUSES; ++bus)
        if (faults.bus_missing[bus])
            out.push_back("i2c-bus=" + std::to_string(bus));
    for (uint8_t addr : faults.devices_missing)
        out.push_back("i2c-dev=" + hex_number(addr, 2));
    if (faults.clock_unreadable)
        out.push_back("clock=unreadable");
    for (unsigned reg : faults.board_write_fails)
        out.push_back("board-write=" + hex_number(reg, 3));
    for (const BlockFault& f : faults.erase_fails)
        out.push_back(std::string("erase=") + PARTITIONS[f.partition].name + ":" + std::to_string(f.block));
    for (const BlockFault& f : faults.write_fails)
        out.push_back(std::string("write=") + PARTITIONS[f.partition].name + ":" + std::to_string(f.block));
    if (faults.power_cut_after >= 0)
        out.push_back("powercut=" + std::to_string(faults.power_cut_after));
    if (faults.shell_broken)
        out.push_back("shell=broken");
    return out;
}

bool load_faults(const std::string& dir, Faults* faults, std::string* error)
{
    *faults = Faults{};
    std::string text;
    if (!read_file(faults_path(dir), &text))
        return true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        if (!parse_fault(line, faults, error))
            return false;
    }
    return true;
}

bool save_faults(const std::string& dir, const Faults& faults)
{
    std::string text;
    for (const std::string& line : format_faults(faults))
        text += line + "\n";
    return write_file(faults_path(dir), text);
}

bool load_usb(const std::string& dir, UsbStick* stick, std::string* error)
{
    *stick = UsbStick{};
    std::string text;
    if (!read_file(usb_config_path(dir), &text))
        return true;
    stick->inserted = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        uint64_t us = 0;
        if (line.empty() || line[0] == '#' || line == "stick")
            continue;
        if (line == "never-mounts") {
            stick->never_mounts = true;
        } else if (line.compare(0, 15, "mount-after-us ") == 0 && parse_number(line.substr(15), INT64_MAX, &us)) {
            stick->mount_after_us = static_cast<int64_t>(us);
        } else {
            *error = "unknown line '" + line + "'";
            return false;
        }
    }
    return true;
}

bool save_usb(const std::string& dir, const UsbStick& stick)
{
    if (!stick.inserted)
        return ::unlink(usb_config_path(dir).c_str()) == 0 || errno == ENOENT;
    std::string text = "stick\n";
    text += stick.never_mounts ? std::string("never-mounts\n")
                               : "mount-after-us " + std::to_string(stick.mount_after_us) + "\n";
    return write_file(usb_config_path(dir), text);
}

std::string describe_usb_mount(const UsbStick& stick)
{
    if (stick.never_mounts)
        return "its file system never comes up";
    char buf[96];
    std::snprintf(buf, sizeof buf, "its file system comes up %.6g s (switch time) after power-up",
                  static_cast<double>(stick.mount_after_us) / 1e6);
    return buf;
}

uint32_t crc32_zlib(const uint8_t* data, size_t len)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

bool env_encode(const std::vector<std::string>& entries, std::vector<uint8_t>* region, std::string* error)
{
    region->assign(ENV_REGION, 0xFF);
    size_t pos = 4;
    for (const std::string& entry : entries) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "environment entry '" + entry + "' is not NAME=VALUE";
            return false;
        }
        if (entry.find('\0') != std::string::npos) {
            *error = "environment entry contains a NUL byte";
            return false;
        }
        // The entry, its NUL, and room for the closing NUL must fit.
        if (pos + entry.size() + 2 > ENV_REGION) {
            *error = "environment does not fit in " + std::to_string(ENV_REGION - 4) + " bytes";
            return false;
        }
        std::memcpy(region->data() + pos, entry.data(), entry.size());
        pos += entry.size();
        (*region)[pos++] = 0;
    }
    (*region)[pos++] = 0;
    if (entries.empty())
        (*region)[pos++] = 0;
    uint32_t crc = crc32_zlib(region->data() + 4, ENV_REGION - 4);
    (*region)[0] = static_cast<uint8_t>(crc >> 24);
    (*region)[1] = static_cast<uint8_t>(crc >> 16);
    (*region)[2] = static_cast<uint8_t>(crc >> 8);
    (*region)[3] = static_cast<uint8_t>(crc);
    return true;
}

EnvState env_decode(const std::vector<uint8_t>& region, std::vector<std::string>* entries, uint32_t* stored,
                    uint32_t* computed)
{
    entries->clear();
    if (region.size() < 4)
        return EnvState::erased;
    if (std::all_of(region.begin(), region.end(), [](uint8_t b) { return b == 0xFF; }))
        return EnvState::erased;
    *stored = uint32_t{region[0]} << 24 | uint32_t{region[1]} << 16 | uint32_t{region[2]} << 8 | region[3];
    *computed = crc32_zlib(region.data() + 4, region.size() - 4);
    size_t pos = 4;
    while (pos < region.size() && region[pos] != 0) {
        size_t end = pos;
        while (end < region.size() && region[end] != 0)
            ++end;
        entries->emplace_back(reinterpret_cast<const char*>(region.data() + pos), end - pos);
        pos = end + 1;
    }
    return *stored == *computed ? EnvState::ok : EnvState::bad_checksum;
}

std::string json_escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (unsigned char c : text) {
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c >= 0x7F) {
            // Bytes, not characters: each byte >= 0x7f is written as the code point of the same value.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

static void skip_blanks(const std::string& s, size_t& i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n'))
        ++i;
}

static bool parse_json_string(const std::string& s, size_t& i, std::string* out)
{
    if (i >= s.size() || s[i] != '"')
        return false;
    ++i;
    out->clear();
    while (i < s.size() && s[i] != '"') {
        char c = s[i++];
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (i >= s.size())
            return false;
        char e = s[i++];
        switch (e) {
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case '/': *out += '/'; break;
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case 'u': {
            if (i + 4 > s.size())
                return false;
            unsigned cp = 0;
            for (int k = 0; k < 4; ++k) {
                int d = hex_digit(s[i + static_cast<size_t>(k)]);
                if (d < 0)
                    return false;
                cp = cp << 4 | static_cast<unsigned>(d);
            }
            i += 4;
            if (cp <= 0xFF) {
                *out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                *out += static_cast<char>(0xC0 | cp >> 6);
                *out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                *out += static_cast<char>(0xE0 | cp >> 12);
                *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
                *out += static_cast<char>(0x80 | (cp & 0x3F));
            }
            break;
        }
        default: return false;
        }
    }
    if (i >= s.size())
        return false;
    ++i;
    return true;
}

bool parse_json_object(const std::string& line, std::vector<JsonField>* fields)
{
    fields->clear();
    size_t i = 0;
    skip_blanks(line, i);
    if (i >= line.size() || line[i] != '{')
        return false;
    ++i;
    skip_blanks(line, i);
    if (i < line.size() && line[i] == '}')
        return true;
    for (;;) {
        JsonField field;
        skip_blanks(line, i);
        if (!parse_json_string(line, i, &field.key))
            return false;
        skip_blanks(line, i);
        if (i >= line.size() || line[i] != ':')
            return false;
        ++i;
        skip_blanks(line, i);
        if (i >= line.size())
            return false;
        if (line[i] == '"') {
            field.value.kind = JsonValue::string;
            if (!parse_json_string(line, i, &field.value.text))
                return false;
        } else if (line[i] == '[') {
            field.value.kind = JsonValue::array;
            ++i;
            skip_blanks(line, i);
            if (i < line.size() && line[i] == ']') {
                ++i;
            } else {
                for (;;) {
                    std::string item;
                    skip_blanks(line, i);
                    if (!parse_json_string(line, i, &item))
                        return false;
                    field.value.items.push_back(item);
                    skip_blanks(line, i);
                    if (i < line.size() && line[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < line.size() && line[i] == ']') {
                        ++i;
                        break;
                    }
                    return false;
                }
            }
        } else {
            size_t start = i;
            while (i < line.size() && line[i] != ',' && line[i] != '}' && line[i] != ' ')
                ++i;
            field.value.text = line.substr(start, i - start);
            bool numeric = !field.value.text.empty();
            for (size_t k = 0; k < field.value.text.size(); ++k) {
                char c = field.value.text[k];
                if (!((c >= '0' && c <= '9') || (k == 0 && c == '-')))
                    numeric = false;
            }
            field.value.kind = numeric ? JsonValue::number : JsonValue::other;
        }
        fields->push_back(std::move(field));
        skip_blanks(line, i);
        if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
        }
        if (i < line.size() && line[i] == '}')
            return true;
        return false;
    }
}

const JsonValue* json_find(const std::vector<JsonField>& fields, const std::string& key)
{
    for (const JsonField& f : fields)
        if (f.key == key)
            return &f.value;
    return nullptr;
}

std::string escape_text(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

std::string describe_record(const std::string& line)
{
    std::vector<JsonField> f;
    if (!parse_json_object(line, &f))
        return "?? " + line;
    auto text = [&](const char* key) {
        const JsonValue* v = json_find(f, key);
        return v ? v->text : std::string();
    };
    auto number = [&](const char* key) -> long long {
        const JsonValue* v = json_find(f, key);
        return v && v->kind == JsonValue::number ? std::stoll(v->text) : -1;
    };
    char stamp[32];
    long long t = number("t");
    if (t >= 0)
        std::snprintf(stamp, sizeof stamp, "%6lld.%06lld ", t / 1000000, t % 1000000);
    else
        std::snprintf(stamp, sizeof stamp, "%13s ", "-");
    std::string kind = text("kind");
    std::string body;
    char buf[256];
    if (kind == "power") {
        std::string event = text("event");
        if (event == "on")
            body = "power on, clock " + text("clock");
        else if (event == "exit")
            body = "imgmgr exit, status " + text("status") +
                   (number("ops") >= 0 ? ", " + text("ops") + " flash operations" : std::string());
        else if (event == "cut")
            body = "POWER CUT before flash operation " + std::to_string(number("ops") + 1) + " (" + text("op") + ")";
        else
            body = "power " + event;
    } else if (kind == "shell") {
        body = "shell   " + escape_text(text("cmd"));
    } else if (kind == "exec") {
        body = "exec    " + text("file") + " as " + text("arg0");
        if (!text("path").empty())
            body += " (" + text("path") + ")";
        if (!text("result").empty())
            body += ": " + text("result");
    } else if (kind == "sleep") {
        body = "sleep   " + text("us") + " us";
    } else if (kind == "i2c") {
        std::snprintf(buf, sizeof buf, "i2c     bus %lld 0x%02llx %-5s %s %s", number("bus"), number("addr"),
                      text("op").c_str(), text("data").c_str(), text("result").c_str());
        body = buf;
    } else if (kind == "led") {
        std::snprintf(buf, sizeof buf, "led     reg 0x%02llx = 0x%02llx", number("reg"), number("value"));
        body = buf;
    } else if (kind == "mtd-erase") {
        std::snprintf(buf, sizeof buf, "erase   %s 0x%06llx+0x%llx", text("part").c_str(), number("offset"),
                      number("length"));
        body = buf;
    } else if (kind == "nor") {
        std::snprintf(buf, sizeof buf, "NOR VIOLATION %s at 0x%06llx (write of %lld bytes at 0x%06llx)",
                      text("part").c_str(), number("at"), number("length"), number("offset"));
        body = buf;
    } else if (kind == "fault") {
        body = "fault   " + text("fault") + ": " + text("op");
    } else if (kind == "usb") {
        body = "usb     " + text("event");
    } else if (kind == "stub") {
        body = "program " + text("prog");
        const JsonValue* args = json_find(f, "args");
        if (args)
            for (const std::string& a : args->items)
                body += " " + escape_text(a);
        if (!text("preload").empty())
            body += "  [LD_PRELOAD=" + escape_text(text("preload")) + "]";
    } else {
        body = line;
    }
    return stamp + body;
}

static const char* const OWN_ENTRIES[] = {"switch.conf", "board.bin", "flash", "counters", "faults",
                                          "clock", "transcript.jsonl", "shell-profile", "root",
                                          "usb", "usb.conf"};

bool create_switch(const std::string& dir, const CreateOptions& options, std::string* error)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    ClockConfig clock;
    if (!parse_clock_text(options.clock.empty() ? std::string(DEFAULT_CLOCK) : options.clock, &clock)) {
        *error = "bad clock '" + options.clock + "': expected \"YYYY-MM-DD HH:MM:SS\" (2000..2099) or \"host\"";
        return false;
    }
    if (options.serial.find('\n') != std::string::npos) {
        *error = "the serial number must be one line";
        return false;
    }
    if (fs::exists(dir, ec)) {
        if (!fs::is_directory(dir, ec)) {
            *error = dir + " exists and is not a directory";
            return false;
        }
        if (!fs::is_empty(dir, ec)) {
            if (!options.force) {
                *error = dir + " is not empty (use --force to create the switch there anyway)";
                return false;
            }
            for (const char* entry : OWN_ENTRIES) {
                fs::remove_all(fs::path(dir) / entry, ec);
                if (ec) {
                    *error = "cannot remove " + (fs::path(dir) / entry).string() + ": " + ec.message();
                    return false;
                }
            }
        }
    }
    for (const char* sub : {"", "/flash", "/root/user", "/root/tmp", "/root/mnt/usb", "/root/bin", "/root/usr/bin"}) {
        fs::create_directories(dir + sub, ec);
        if (ec) {
            *error = "cannot create " + dir + sub + ": " + ec.message();
            return false;
        }
    }

    std::vector<uint8_t> erased(1 << 20, 0xFF);
    for (int i = 0; i < PARTITION_COUNT; ++i) {
        std::string path = partition_path(dir, i);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0;
        for (uint32_t off = 0; ok && off < PARTITIONS[i].size; off += static_cast<uint32_t>(erased.size()))
            ok = write_all(fd, erased.data(), std::min<size_t>(erased.size(), PARTITIONS[i].size - off), off);
        if (fd >= 0)
            ok = (::close(fd) == 0) && ok;
        if (!ok) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
    }

    std::string board(BOARD_REGISTER_SPACE, '\0');
    board[REG_BOOT_SLOT] = 1;
    board[REG_USB_MARKER] = 0;
    for (size_t i = 0; i < IDENTITY_LEN && i < options.serial.size(); ++i)
        board[REG_IDENTITY + i] = options.serial[i];
    PartitionCounters counters[PARTITION_COUNT];
    if (!write_file(board_path(dir), board) || !write_file(counters_path(dir), format_counters(counters)) ||
        !write_file(faults_path(dir), "") || !save_clock(dir, clock) || !write_file(transcript_path(dir), "")) {
        *error = std::string("cannot write the switch's files in ") + dir + ": " + std::strerror(errno);
        return false;
    }
    if (!write_stub_programs(root_path(dir), error))
        return false;
    // Read by interactive busybox shells (the "/bin/sh" a developer drops into) through $ENV.
    if (!write_file(shell_profile_path(dir), stub_shell_functions())) {
        *error = "cannot write " + shell_profile_path(dir) + ": " + std::strerror(errno);
        return false;
    }
    // The marker goes last: a half-made directory is never taken for a switch.
    std::string config = std::string(FORMAT_LINE) + "\nserial " + options.serial + "\n";
    if (!write_file(config_path(dir), config)) {
        *error = "cannot write " + config_path(dir) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

int run_on_console(std::vector<std::string> command, const std::function<void()>& in_child)
{
    struct sigaction ignore{}, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        in_child();
        std::vector<char*> argv;
        for (std::string& word : command)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        std::fprintf(stderr, "switchsim boot: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (pid > 0) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    const int saved_errno = errno;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    errno = saved_errno;
    return pid < 0 ? -1 : status;
}

}  // namespace sim
