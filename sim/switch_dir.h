// The on-disk form of a simulated switch, shared by the sim backend, switchsim and tests.
// Every file in a switch directory is text or plain bytes with no host byte order in it, so a
// switch created on the host reads the same to a big-endian build under qemu.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace sim {

constexpr const char* FORMAT_LINE = "imgmgr simulated switch 1";

struct PartitionInfo {
    const char* name;
    uint32_t size;
};

constexpr uint32_t ERASE_SIZE = 0x10000;
constexpr int PARTITION_COUNT = 7;
constexpr PartitionInfo PARTITIONS[PARTITION_COUNT] = {
    {"uboot", 0x80000},   {"ubootenv", 0x20000}, {"devicetree", 0x40000}, {"kernel", 0x800000},
    {"rfs", 0xA00000},    {"rescue", 0xA00000},  {"onie", 0x100000},
};

constexpr uint32_t BOARD_REGISTER_SPACE = 0x10000;
constexpr unsigned REG_IDENTITY = 0x0D;
constexpr unsigned IDENTITY_LEN = 12;
constexpr unsigned REG_BOOT_SLOT = 0x100;
constexpr unsigned REG_TIMESTAMP_SLOT1 = 0x108;
constexpr unsigned REG_TIMESTAMP_SLOT2 = 0x110;
constexpr unsigned TIMESTAMP_LEN = 7;
constexpr unsigned REG_ACTIVE_IMAGE = 0x13A;
constexpr unsigned REG_USB_MARKER = 0x13B;

struct NamedRegister {
    const char* name;
    unsigned reg;
    unsigned width;
};
constexpr NamedRegister NAMED_REGISTERS[] = {
    {"BOOT_SLOT", REG_BOOT_SLOT, 1},
    {"ACTIVE_IMAGE", REG_ACTIVE_IMAGE, 1},
    {"USB_MARKER", REG_USB_MARKER, 1},
    {"TIMESTAMP_SLOT1", REG_TIMESTAMP_SLOT1, TIMESTAMP_LEN},
    {"TIMESTAMP_SLOT2", REG_TIMESTAMP_SLOT2, TIMESTAMP_LEN},
    {"BOARD_IDENTITY", REG_IDENTITY, IDENTITY_LEN},
};
const NamedRegister* find_named_register(const std::string& name);

// The boot loader keeps its environment in the first 8 KiB of its partition.
constexpr uint32_t ENV_REGION = 0x2000;

// 7-bit I2C addresses of the modelled devices.
constexpr uint8_t I2C_MUX = 0x71;
constexpr uint8_t I2C_BOARD = 0x52;
constexpr uint8_t I2C_LED = 0x58;
constexpr uint8_t I2C_RTC = 0x68;
constexpr int I2C_BUSES = 3;

// The board controller's USB_MARKER value the boot loader sets when it sees a stick.
constexpr uint8_t USB_MARKER_PRESENT = 213;
// How long, in switch time, a stick's file system takes to come up at power-up by default.
constexpr int64_t DEFAULT_USB_MOUNT_US = 2000000;

// Exit status of a process whose power was cut (it ends with _exit, nothing flushed).
constexpr int POWER_CUT_STATUS = 99;

std::string config_path(const std::string& dir);
std::string board_path(const std::string& dir);
std::string partition_path(const std::string& dir, int index);
std::string counters_path(const std::string& dir);
std::string faults_path(const std::string& dir);
std::string clock_path(const std::string& dir);
std::string transcript_path(const std::string& dir);
std::string root_path(const std::string& dir);
std::string usb_files_path(const std::string& dir);   // DIR/usb: the stick's files
std::string usb_config_path(const std::string& dir);  // DIR/usb.conf: present while a stick is in
int partition_index(const std::string& name);
bool is_switch_dir(const std::string& dir);

bool read_file(const std::string& path, std::string* out);
bool write_file(const std::string& path, const std::string& data);
bool read_bytes(const std::string& path, uint64_t offset, uint8_t* out, size_t len);
// The names in a directory, without "." and "..", sorted; false when it cannot be read.
bool list_directory(const std::string& path, std::vector<std::string>* names);
// Removes everything inside a directory (symbolic links themselves, never what they point to).
bool clear_directory(const std::string& path);
// A hard link to the file where possible (same inode, no copy), else a copy.
bool link_or_copy(const std::string& from, const std::string& to);
// A copy of a stick's entry as its mounted file system shows it: files linked or copied,
// directories made and filled, symbolic links, FIFOs and device nodes made again, never read.
bool mirror_entry(const std::string& from, const std::string& to);
bool write_bytes(const std::string& path, uint64_t offset, const uint8_t* data, size_t len);

// Decimal or 0x-hexadecimal, whole text, within max.
bool parse_number(const std::string& text, uint64_t max, uint64_t* out);
std::string hex_bytes(const uint8_t* data, size_t len);
// Hex digits, optionally separated by ':' or blanks; exactly the expected count when count > 0.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out);

struct ClockConfig {
    bool host = false;
    int64_t epoch = 0;  // fixed clock: seconds since 1970, UTC
};
constexpr const char* DEFAULT_CLOCK = "2026-12-05 12:27:30";
bool parse_clock_text(const std::string& text, ClockConfig* out);  // "YYYY-MM-DD HH:MM:SS" or "host"
std::string format_time(int64_t epoch);
bool load_clock(const std::string& dir, ClockConfig* out);
bool save_clock(const std::string& dir, const ClockConfig& clock);
// The seven real-time-clock registers for a time, in BCD (seconds first).
void time_to_rtc(int64_t epoch, uint8_t regs[7]);
bool rtc_to_time(const uint8_t regs[7], int64_t* epoch);

struct PartitionCounters {
    uint64_t erases = 0, writes = 0, nor_violations = 0;
};
std::string format_counters(const PartitionCounters counters[PARTITION_COUNT]);
bool load_counters(const std::string& dir, PartitionCounters counters[PARTITION_COUNT]);

struct BlockFault {
    int partition;
    uint32_t block;
};
struct Faults {
    bool bus_missing[I2C_BUSES] = {false, false, false};
    std::vector<uint8_t> devices_missing;  // 7-bit addresses
    std::vector<BlockFault> erase_fails;
    std::vector<BlockFault> write_fails;
    std::vector<unsigned> board_write_fails;
    bool clock_unreadable = false;
    int64_t power_cut_after = -1;  // flash operations allowed before the power goes
    bool shell_broken = false;
};
bool parse_fault(const std::string& spec, Faults* faults, std::string* error);
std::vector<std::string> format_faults(const Faults& faults);
bool load_faults(const std::string& dir, Faults* faults, std::string* error);
bool save_faults(const std::string& dir, const Faults& faults);
extern const char* const FAULT_SYNTAX_HELP;

struct UsbStick {
    bool inserted = false;
    bool never_mounts = false;
    int64_t mount_after_us = DEFAULT_USB_MOUNT_US;  // switch time after power-up
};
// A missing usb.conf is no stick; false (with a message) for a config that cannot be read.
bool load_usb(const std::string& dir, UsbStick* stick, std::string* error);
// Writes usb.conf for an inserted stick and removes it for none.
bool save_usb(const std::string& dir, const UsbStick& stick);
std::string describe_usb_mount(const UsbStick& stick);

uint32_t crc32_zlib(const uint8_t* data, size_t len);
bool env_encode(const std::vector<std::string>& entries, std::vector<uint8_t>* region, std::string* error);
enum class EnvState { ok, erased, bad_checksum };
EnvState env_decode(const std::vector<uint8_t>& region, std::vector<std::string>* entries, uint32_t* stored,
                    uint32_t* computed);

std::string json_escape(const std::string& text);
// A flat JSON object as written to the transcript: strings, integers and arrays of strings.
struct JsonValue {
    enum Kind { string, number, array, other } kind = other;
    std::string text;  // string value, or the number's digits
    std::vector<std::string> items;
};
struct JsonField {
    std::string key;
    JsonValue value;
};
bool parse_json_object(const std::string& line, std::vector<JsonField>* fields);
const JsonValue* json_find(const std::vector<JsonField>& fields, const std::string& key);
// One transcript record as a human-readable line (switchsim log).
std::string describe_record(const std::string& line);
std::string escape_text(const std::string& text);

struct CreateOptions {
    std::string serial;
    std::string clock;  // "", "host" or "YYYY-MM-DD HH:MM:SS"
    bool force = false;
};
bool create_switch(const std::string& dir, const CreateOptions& options, std::string* error);
bool write_stub_programs(const std::string& root, std::string* error);
// Shell functions that route the stub programs' names to the stubs. Debian's busybox sh runs
// its own applets (date, reboot, mount, ifconfig, ...) in preference to PATH, which would set
// the host's clock or signal its init; functions come before applets.
std::string stub_shell_functions();
std::string shell_profile_path(const std::string& dir);
// Removes from this process, and so from everything it starts, the capabilities that could set
// the host's clock, reboot it, reconfigure its network, mount, or load modules.
void drop_host_privileges();
// Runs `command` (its first word a program name or path) with this terminal as its console and
// waits for it: Ctrl-C and Ctrl-\ typed there are the switch's, not switchsim's. `in_child` runs
// in the child just before the exec. The wait status, or -1 with errno when it cannot start.
int run_on_console(std::vector<std::string> command, const std::function<void()>& in_child);

// Called whenever faults of a directory change, so an attached backend sees them at once.
extern void (*faults_changed_hook)(const std::string& dir);

}  // namespace sim
