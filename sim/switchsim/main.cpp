// switchsim: create a simulated switch in a directory, set its boot-loader environment,
// registers, flash and faults, power it up with its console on this terminal, show its state.
#include "sim/switchsim/rig_engine.h"
#include "sim/sim_control.h"
#include "sim/sweep/sweep.h"
#include "sim/switch_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int EXIT_USAGE = 2;

struct Command {
    const char* name;
    const char* synopsis;
    const char* help;
    int (*run)(const std::vector<std::string>& args);
};

int usage_error(const char* command, const std::string& message)
{
    std::fprintf(stderr, "switchsim %s: %s\nTry 'switchsim %s --help'.\n", command, message.c_str(), command);
    return EXIT_USAGE;
}

int fail(const char* command, const std::string& message)
{
    std::fprintf(stderr, "switchsim %s: %s\n", command, message.c_str());
    return 1;
}

bool need_switch(const char* command, const std::string& dir, int* status)
{
    if (sim::is_switch_dir(dir))
        return true;
    *status = fail(command, dir + ": not a simulated switch directory (create one with 'switchsim create " + dir + "')");
    return false;
}

int cmd_create(const std::vector<std::string>& args)
{
    std::string dir;
    SimSwitchOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--serial" || a == "--clock") {
            if (i + 1 >= args.size())
                return usage_error("create", a + " needs a value");
            (a == "--serial" ? options.serial : options.clock) = args[++i];
        } else if (a.compare(0, 9, "--serial=") == 0) {
            options.serial = a.substr(9);
        } else if (a.compare(0, 8, "--clock=") == 0) {
            options.clock = a.substr(8);
        } else if (a == "--force") {
            options.force = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("create", "unknown option '" + a + "'");
        } else if (dir.empty()) {
            dir = a;
        } else {
            return usage_error("create", "unexpected argument '" + a + "'");
        }
    }
    if (dir.empty())
        return usage_error("create", "missing DIR");
    std::string error;
    if (!sim_create(dir, options, &error))
        return fail("create", error);
    std::printf("created simulated switch in %s\n", dir.c_str());
    return 0;
}

int cmd_env(const std::vector<std::string>& args)
{
    if (args.empty())
        return usage_error("env", "missing DIR");
    const std::string& dir = args[0];
    int status;
    if (!need_switch("env", dir, &status))
        return status;
    std::string path = sim::partition_path(dir, sim::partition_index("ubootenv"));
    if (args.size() == 1) {
        std::vector<uint8_t> region(sim::ENV_REGION);
        if (!sim::read_bytes(path, 0, region.data(), region.size()))
            return fail("env", "cannot read " + path);
        std::vector<std::string> entries;
        uint32_t stored = 0, computed = 0;
        sim::EnvState state = sim::env_decode(region, &entries, &stored, &computed);
        if (state == sim::EnvState::erased) {
            std::printf("(environment partition is erased: no environment)\n");
            return 0;
        }
        if (state == sim::EnvState::bad_checksum)
            std::printf("(bad checksum: stored 0x%08x, computed 0x%08x)\n", stored, computed);
        for (const std::string& e : entries)
            std::printf("%s\n", sim::escape_text(e).c_str());
        return 0;
    }
    if (args.size() == 2 && args[1] == "--erase") {
        std::vector<uint8_t> erased(sim::ERASE_SIZE, 0xFF);
        if (!sim::write_bytes(path, 0, erased.data(), erased.size()))
            return fail("env", "cannot write " + path);
        return 0;
    }
    std::vector<std::string> entries(args.begin() + 1, args.end());
    std::vector<uint8_t> region;
    std::string error;
    if (!sim::env_encode(entries, &region, &error))
        return usage_error("env", error);
    if (!sim_env_write(dir, entries))
        return fail("env", "cannot write " + path);
    return 0;
}

std::string reg_text(const std::string& dir, const sim::NamedRegister& r)
{
    uint8_t bytes[16] = {};
    sim_reg_read(dir, r.reg, bytes, r.width);
    if (r.width == 1)
        return std::string(r.name) + "=" + std::to_string(bytes[0]);
    return std::string(r.name) + "=" + sim::hex_bytes(bytes, r.width);
}

int cmd_reg(const std::vector<std::string>& args)
{
    if (args.empty())
        return usage_error("reg", "missing DIR");
    const std::string& dir = args[0];
    int status;
    if (!need_switch("reg", dir, &status))
        return status;
    if (args.size() == 1) {
        for (const sim::NamedRegister& r : sim::NAMED_REGISTERS)
            std::printf("%s\n", reg_text(dir, r).c_str());
        return 0;
    }
    // Check every argument before changing anything.
    struct Write {
        unsigned reg;
        std::vector<uint8_t> bytes;
    };
    std::vector<Write> writes;
    std::vector<std::string> shows;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        size_t eq = a.find('=');
        std::string name = a.substr(0, eq);
        const sim::NamedRegister* named = sim::find_named_register(name);
        uint64_t number = 0;
        unsigned reg, width;
        if (named != nullptr) {
            reg = named->reg;
            width = named->width;
        } else if (name.compare(0, 2, "0x") == 0 && sim::parse_number(name, sim::BOARD_REGISTER_SPACE - 1, &number)) {
            reg = static_cast<unsigned>(number);
            width = 1;
        } else {
            return usage_error("reg", "unknown register '" + name +
                                          "' (names: BOOT_SLOT, ACTIVE_IMAGE, USB_MARKER, TIMESTAMP_SLOT1, "
                                          "TIMESTAMP_SLOT2, BOARD_IDENTITY, or a number such as 0x120)");
        }
        if (eq == std::string::npos) {
            shows.push_back(name);
            continue;
        }
        std::string value = a.substr(eq + 1);
        Write w{reg, {}};
        if (width == 1) {
            if (!sim::parse_number(value, 255, &number))
                return usage_error("reg", name + ": '" + value + "' is not a byte value (0..255 or 0x00..0xff)");
            w.bytes.push_back(static_cast<uint8_t>(number));
        } else if (!sim::parse_hex_bytes(value, &w.bytes) || w.bytes.size() != width) {
            return usage_error("reg", name + ": expected " + std::to_string(width) + " bytes as " +
                                          std::to_string(width * 2) + " hex digits, not '" + value + "'");
        }
        writes.push_back(w);
    }
    for (const Write& w : writes)
        if (!sim_reg_write(dir, w.reg, w.bytes.data(), static_cast<unsigned>(w.bytes.size())))
            return fail("reg", "cannot write " + sim::board_path(dir));
    for (const std::string& name : shows) {
        const sim::NamedRegister* named = sim::find_named_register(name);
        if (named != nullptr) {
            std::printf("%s\n", reg_text(dir, *named).c_str());
        } else {
            uint64_t number = 0;
            sim::parse_number(name, sim::BOARD_REGISTER_SPACE - 1, &number);
            uint8_t b = 0;
            sim_reg_read(dir, static_cast<unsigned>(number), &b, 1);
            std::printf("%s=%u\n", name.c_str(), b);
        }
    }
    return 0;
}

int cmd_fault(const std::vector<std::string>& args)
{
    if (args.empty())
        return usage_error("fault", "missing DIR");
    const std::string& dir = args[0];
    int status;
    if (!need_switch("fault", dir, &status))
        return status;
    sim::Faults faults;
    std::string error;
    if (!sim::load_faults(dir, &faults, &error))
        return fail("fault", sim::faults_path(dir) + ": " + error);
    if (args.size() == 1) {
        std::vector<std::string> active = sim::format_faults(faults);
        if (active.empty())
            std::printf("no faults\n");
        for (const std::string& f : active)
            std::printf("%s\n", f.c_str());
        return 0;
    }
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "clear") {
            faults = sim::Faults{};
            continue;
        }
        if (!sim::parse_fault(args[i], &faults, &error))
            return usage_error("fault", error);
    }
    if (!sim::save_faults(dir, faults))
        return fail("fault", "cannot write " + sim::faults_path(dir));
    return 0;
}

int cmd_flash(const std::vector<std::string>& args)
{
    if (args.size() < 2)
        return usage_error("flash", "expected DIR PART");
    const std::string& dir = args[0];
    const std::string& part = args[1];
    int status;
    if (!need_switch("flash", dir, &status))
        return status;
    int index = sim::partition_index(part);
    if (index < 0)
        return usage_error("flash", "unknown partition '" + part +
                                        "' (uboot, ubootenv, devicetree, kernel, rfs, rescue, onie)");
    uint32_t size = sim::PARTITIONS[index].size;
    std::string write_file;
    bool dump = false, have_length = false;
    uint64_t offset = 0, length = 256;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--dump") {
            dump = true;
        } else if (a == "--write" || a == "--offset" || a == "--length") {
            if (i + 1 >= args.size())
                return usage_error("flash", a + " needs a value");
            const std::string& v = args[++i];
            if (a == "--write")
                write_file = v;
            else if (!sim::parse_number(v, size, a == "--offset" ? &offset : &length))
                return usage_error("flash", a + " '" + v + "' is not a number within the partition (0.." +
                                                std::to_string(size) + ")");
            if (a == "--length")
                have_length = true;
        } else {
            return usage_error("flash", "unexpected argument '" + a + "'");
        }
    }
    if (write_file.empty() == !dump)
        return usage_error("flash", "give exactly one of --write FILE and --dump");
    std::string path = sim::partition_path(dir, index);
    if (dump) {
        if (!have_length)
            length = std::min<uint64_t>(length, size - std::min<uint64_t>(offset, size));
        if (offset + length > size)
            return usage_error("flash", "range runs past the end of " + part + " (" + std::to_string(size) + " bytes)");
        std::vector<uint8_t> bytes(length);
        if (!sim::read_bytes(path, offset, bytes.data(), bytes.size()))
            return fail("flash", "cannot read " + path);
        for (size_t at = 0; at < bytes.size(); at += 16) {
            size_t n = std::min<size_t>(16, bytes.size() - at);
            std::printf("%08llx ", static_cast<unsigned long long>(offset + at));
            for (size_t k = 0; k < 16; ++k) {
                if (k < n)
                    std::printf(" %02x", bytes[at + k]);
                else
                    std::printf("   ");
            }
            std::printf("  |");
            for (size_t k = 0; k < n; ++k)
                std::putchar(bytes[at + k] >= 0x20 && bytes[at + k] < 0x7F ? bytes[at + k] : '.');
            std::printf("|\n");
        }
        return 0;
    }
    std::string data;
    if (!sim::read_file(write_file, &data))
        return fail("flash", write_file + ": " + std::strerror(errno));
    if (offset + data.size() > size)
        return fail("flash", write_file + ": " + std::to_string(data.size()) + " bytes at offset " +
                                 std::to_string(offset) + " do not fit in " + part + " (" + std::to_string(size) +
                                 " bytes)");
    if (data.empty())
        return 0;
    // As a boot loader does: erase every block the range touches, then program the bytes.
    uint64_t first = offset / sim::ERASE_SIZE * sim::ERASE_SIZE;
    uint64_t end = (offset + data.size() + sim::ERASE_SIZE - 1) / sim::ERASE_SIZE * sim::ERASE_SIZE;
    std::vector<uint8_t> image(end - first, 0xFF);
    std::copy(data.begin(), data.end(), image.begin() + static_cast<long>(offset - first));
    if (!sim::write_bytes(path, first, image.data(), image.size()))
        return fail("flash", "cannot write " + path);
    return 0;
}

std::string own_directory()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

std::vector<std::string> split_words(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ';') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

// The sim build of imgmgr (--imgmgr, else $IMGMGR_BIN, else beside switchsim), under
// $IMGMGR_EMULATOR when set.
bool imgmgr_command(std::string imgmgr, std::vector<std::string>* command, std::string* error)
{
    if (imgmgr.empty()) {
        const char* env = std::getenv("IMGMGR_BIN");
        imgmgr = env && *env ? env : own_directory() + "/imgmgr";
    }
    if (::access(imgmgr.c_str(), R_OK) != 0) {
        *error = imgmgr + ": " + std::strerror(errno) + " (give the sim build of imgmgr with --imgmgr or IMGMGR_BIN)";
        return false;
    }
    command->clear();
    if (const char* emulator = std::getenv("IMGMGR_EMULATOR"))
        *command = split_words(emulator);
    command->push_back(imgmgr);
    return true;
}

int cmd_boot(const std::vector<std::string>& args)
{
    std::string dir, imgmgr, engine = "sim";
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--imgmgr") {
            if (i + 1 >= args.size())
                return usage_error("boot", "--imgmgr needs a path");
            imgmgr = args[++i];
        } else if (args[i].compare(0, 9, "--imgmgr=") == 0) {
            imgmgr = args[i].substr(9);
        } else if (args[i] == "--engine" || args[i].compare(0, 9, "--engine=") == 0) {
            if (args[i] == "--engine" && i + 1 >= args.size())
                return usage_error("boot", "--engine needs sim or rig");
            engine = args[i] == "--engine" ? args[++i] : args[i].substr(9);
            if (engine != "sim" && engine != "rig")
                return usage_error("boot", "unknown engine '" + engine + "' (sim or rig)");
        } else if (!args[i].empty() && args[i][0] == '-') {
            return usage_error("boot", "unknown option '" + args[i] + "'");
        } else if (dir.empty()) {
            dir = args[i];
        } else {
            return usage_error("boot", "unexpected argument '" + args[i] + "'");
        }
    }
    if (dir.empty())
        return usage_error("boot", "missing DIR");
    int status;
    if (!need_switch("boot", dir, &status))
        return status;
    if (engine == "rig") {
        std::string rig_error;
        status = rig_boot(dir, imgmgr, &rig_error);
        return status < 0 ? fail("boot", rig_error) : status;
    }
    std::vector<std::string> command;
    std::string error;
    if (!imgmgr_command(imgmgr, &command, &error))
        return fail("boot", error);

    std::error_code ec;
    std::string real_dir = fs::canonical(dir, ec).string();
    std::string transcript = sim::transcript_path(real_dir);
    struct stat st{};
    off_t start = ::stat(transcript.c_str(), &st) == 0 ? st.st_size : 0;

    const int wstatus = sim::run_on_console(command, [&real_dir] {
        ::setenv("IMGMGR_SIM_DIR", real_dir.c_str(), 1);
        sim::drop_host_privileges();
    });
    if (wstatus < 0)
        return fail("boot", std::string("cannot start imgmgr: ") + std::strerror(errno));

    std::string text;
    sim::read_file(transcript, &text);
    bool cut = false, started = false, reboot = false, reboot_after_start = false;
    std::string launched, cut_op;
    for (size_t pos = static_cast<size_t>(std::min<off_t>(start, static_cast<off_t>(text.size()))); pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::vector<sim::JsonField> f;
        if (sim::parse_json_object(text.substr(pos, end - pos), &f)) {
            const sim::JsonValue* kind = sim::json_find(f, "kind");
            std::string k = kind ? kind->text : "";
            const sim::JsonValue* event = sim::json_find(f, "event");
            const sim::JsonValue* prog = sim::json_find(f, "prog");
            if (k == "power" && event && event->text == "cut") {
                cut = true;
                const sim::JsonValue* op = sim::json_find(f, "op");
                cut_op = op ? op->text : "";
            } else if (k == "exec") {
                const sim::JsonValue* path = sim::json_find(f, "path");
                started = path != nullptr && sim::json_find(f, "result") == nullptr;
                if (started)
                    launched = path->text;
            } else if (k == "stub" && prog && prog->text == "reboot") {
                reboot = true;
                reboot_after_start = started;
            }
        }
        pos = end + 1;
    }

    std::string how;
    if (WIFEXITED(wstatus))
        how = "exited with status " + std::to_string(WEXITSTATUS(wstatus));
    else if (WIFSIGNALED(wstatus))
        how = "was killed by signal " + std::to_string(WTERMSIG(wstatus)) + " (" + strsignal(WTERMSIG(wstatus)) + ")";
    int result;
    std::string line;
    if (cut) {
        line = "power cut (" + cut_op + ")";
        result = 3;
    } else if (started) {
        line = "application started (" + launched + "); it " + how;
        if (reboot_after_start)
            line += "; reboot requested";
        result = WIFSIGNALED(wstatus) ? 1 : 0;
    } else if (reboot) {
        line = "reboot requested; imgmgr " + how;
        result = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 ? 0 : 1;
    } else {
        line = "imgmgr " + how;
        result = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 ? 0 : 1;
    }
    std::printf("switchsim: %s\n", line.c_str());
    std::fflush(stdout);
    return result;
}

int cmd_sweep(const std::vector<std::string>& args)
{
    sim::SweepOptions o;
    std::string imgmgr;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--every" || a == "--reboots" || a == "--jobs" || a == "--keep" || a == "--imgmgr" ||
            a == "--timeout") {
            if (i + 1 >= args.size())
                return usage_error("sweep", a + " needs a value");
            const std::string& v = args[++i];
            uint64_t n = 0;
            if (a == "--keep") {
                o.keep = v;
            } else if (a == "--imgmgr") {
                imgmgr = v;
            } else if (a == "--every") {
                if (!sim::parse_number(v, 1000000000, &n) || n == 0)
                    return usage_error("sweep", "--every takes a number of operations from 1, not '" + v + "'");
                o.every = n;
            } else if (a == "--reboots") {
                if (!sim::parse_number(v, 100, &n))
                    return usage_error("sweep", "--reboots takes a number from 0 to 100, not '" + v + "'");
                o.reboots = static_cast<int>(n);
            } else if (a == "--jobs") {
                if (!sim::parse_number(v, 64, &n) || n == 0)
                    return usage_error("sweep", "--jobs takes a number from 1 to 64, not '" + v + "'");
                o.jobs = static_cast<int>(n);
            } else {
                if (!sim::parse_number(v, 86400, &n) || n == 0)
                    return usage_error("sweep", "--timeout takes seconds from 1, not '" + v + "'");
                o.timeout_s = static_cast<int>(n);
            }
        } else if (a == "--remove-stick") {
            o.remove_stick = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("sweep", "unknown option '" + a + "'");
        } else if (o.dir.empty()) {
            o.dir = a;
        } else {
            return usage_error("sweep", "unexpected argument '" + a + "'");
        }
    }
    if (o.dir.empty())
        return usage_error("sweep", "missing DIR");
    int status;
    if (!need_switch("sweep", o.dir, &status))
        return status;
    std::error_code ec;
    o.dir = fs::canonical(o.dir, ec).string();
    std::string error;
    if (!imgmgr_command(imgmgr, &o.imgmgr_command, &error))
        return fail("sweep", error);
    return sim::run_sweep(o);
}

std::vector<std::string> transcript_lines(const std::string& dir) { return sim_transcript(dir); }

void list_user(const fs::path& base)
{
    std::error_code ec;
    std::vector<std::pair<std::string, std::string>> rows;
    for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = "/user/" + fs::relative(it->path(), base, ec).string();
        std::error_code ec2;
        if (it->is_symlink(ec2))
            rows.emplace_back(rel, "-> " + fs::read_symlink(it->path(), ec2).string());
        else if (it->is_directory(ec2))
            rows.emplace_back(rel + "/", "");
        else
            rows.emplace_back(rel, std::to_string(it->file_size(ec2)) + " bytes");
    }
    std::sort(rows.begin(), rows.end());
    if (rows.empty())
        std::printf("  (empty)\n");
    for (const auto& row : rows)
        std::printf("  %-48s %s\n", row.first.c_str(), row.second.c_str());
}

std::string file_size_text(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_size) + " bytes" : "unreadable";
}

void print_stick(const std::string& dir, const char* indent)
{
    sim::UsbStick stick;
    std::string error;
    if (!sim::load_usb(dir, &stick, &error)) {
        std::printf("%s(%s: %s)\n", indent, sim::usb_config_path(dir).c_str(), error.c_str());
        return;
    }
    if (!stick.inserted) {
        std::printf("%sno stick\n", indent);
        return;
    }
    std::printf("%sstick inserted; %s\n", indent, sim::describe_usb_mount(stick).c_str());
    std::vector<std::string> names;
    sim::list_directory(sim::usb_files_path(dir), &names);
    if (names.empty())
        std::printf("%s  (no files)\n", indent);
    for (const std::string& name : names)
        std::printf("%s  %-40s %s\n", indent, name.c_str(),
                    file_size_text(sim::usb_files_path(dir) + "/" + name).c_str());
}

// Seconds with an optional fraction, to microseconds.
bool parse_seconds(const std::string& text, int64_t* us)
{
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot), fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    uint64_t seconds = 0, micro = 0;
    if (whole.empty() || fraction.size() > 6 || !sim::parse_number(whole, 1000000, &seconds))
        return false;
    if (dot != std::string::npos) {
        if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string::npos)
            return false;
        fraction.resize(6, '0');
        sim::parse_number(fraction, 999999, &micro);
    }
    *us = static_cast<int64_t>(seconds * 1000000 + micro);
    return true;
}

int cmd_usb(const std::vector<std::string>& args)
{
    if (args.empty())
        return usage_error("usb", "missing DIR");
    const std::string& dir = args[0];
    enum class Action { list, insert, remove } action = Action::list;
    std::vector<std::string> files;
    bool set_delay = false, never = false;
    int64_t delay_us = 0;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--mount-after" || a.compare(0, 14, "--mount-after=") == 0) {
            std::string value;
            if (a == "--mount-after") {
                if (i + 1 >= args.size())
                    return usage_error("usb", "--mount-after needs a number of seconds");
                value = args[++i];
            } else {
                value = a.substr(14);
            }
            if (!parse_seconds(value, &delay_us))
                return usage_error("usb", "--mount-after takes seconds (e.g. 2 or 0.5), not '" + value + "'");
            set_delay = true;
        } else if (a == "--never-mounts") {
            never = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("usb", "unknown option '" + a + "'");
        } else if (i == 1 && a == "insert") {
            action = Action::insert;
        } else if (i == 1 && a == "remove") {
            action = Action::remove;
        } else if (action == Action::insert) {
            files.push_back(a);
        } else {
            return usage_error("usb", "unexpected argument '" + a + "' (expected insert FILE..., remove, or nothing)");
        }
    }
    if (set_delay && never)
        return usage_error("usb", "give at most one of --mount-after and --never-mounts");
    int status;
    if (!need_switch("usb", dir, &status))
        return status;
    if (action == Action::remove && (set_delay || never))
        return usage_error("usb", "remove takes no options");

    sim::UsbStick stick;
    std::string error;
    if (!sim::load_usb(dir, &stick, &error))
        return fail("usb", sim::usb_config_path(dir) + ": " + error);
    std::string stick_dir = sim::usb_files_path(dir);

    if (action == Action::remove) {
        if (!stick.inserted)
            return fail("usb", "no stick in " + dir);
        return sim::remove_usb_stick(dir) ? 0 : fail("usb", "cannot remove the stick's files from " + dir);
    }
    if (action == Action::insert) {
        // Check every file before the stick changes.
        std::vector<std::pair<std::string, std::string>> contents;
        for (const std::string& file : files) {
            std::string name = fs::path(file).filename().string();
            struct stat st{};
            if (::stat(file.c_str(), &st) != 0)
                return fail("usb", file + ": " + std::strerror(errno));
            if (!S_ISREG(st.st_mode))
                return fail("usb", file + ": not a regular file");
            for (const auto& c : contents)
                if (c.first == name)
                    return usage_error("usb", "two files named '" + name + "'");
            std::string data;
            if (!sim::read_file(file, &data))
                return fail("usb", file + ": " + std::strerror(errno));
            contents.emplace_back(name, std::move(data));
        }
        ::mkdir(stick_dir.c_str(), 0755);
        for (const auto& c : contents)
            if (!sim::write_file(stick_dir + "/" + c.first, c.second))
                return fail("usb", "cannot write " + stick_dir + "/" + c.first + ": " + std::strerror(errno));
        stick.inserted = true;
        uint8_t marker = sim::USB_MARKER_PRESENT;
        if (!sim_reg_write(dir, sim::REG_USB_MARKER, &marker, 1))
            return fail("usb", "cannot write " + sim::board_path(dir));
    } else if ((set_delay || never) && !stick.inserted) {
        return fail("usb", "no stick in " + dir + " (insert one with 'switchsim usb " + dir + " insert FILE...')");
    }
    if (set_delay) {
        stick.never_mounts = false;
        stick.mount_after_us = delay_us;
    }
    if (never)
        stick.never_mounts = true;
    if ((action == Action::insert || set_delay || never) && !sim::save_usb(dir, stick))
        return fail("usb", "cannot write " + sim::usb_config_path(dir));
    if (action == Action::list && !set_delay && !never)
        print_stick(dir, "");
    return 0;
}

// The management port's model: its state as the stub ifconfig and dhclient left it, its cable
// as set here (plugged unless unplugged).
std::string eth0_word(const std::string& dir, const char* name, const char* absent)
{
    std::string word;
    if (!sim::read_file(dir + "/" + name, &word))
        return absent;
    while (!word.empty() && (word.back() == '\n' || word.back() == ' '))
        word.pop_back();
    return word.empty() ? absent : word;
}

std::string eth0_text(const std::string& dir)
{
    return "eth0: " + eth0_word(dir, "eth0-state", "down") + ", cable " + eth0_word(dir, "eth0-cable", "plugged");
}

int cmd_show(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return usage_error("show", args.empty() ? "missing DIR" : "unexpected argument '" + args[1] + "'");
    const std::string& dir = args[0];
    int status;
    if (!need_switch("show", dir, &status))
        return status;
    sim::ClockConfig clock;
    std::printf("Switch %s\n", dir.c_str());
    if (sim::load_clock(dir, &clock))
        std::printf("  clock: %s\n", clock.host ? "host" : ("fixed, " + sim::format_time(clock.epoch)).c_str());
    std::printf("Registers:\n");
    for (const sim::NamedRegister& r : sim::NAMED_REGISTERS)
        std::printf("  %s\n", reg_text(dir, r).c_str());
    std::printf("Partitions (first 24 bytes, erases, writes, NOR violations):\n");
    sim::PartitionCounters counters[sim::PARTITION_COUNT];
    sim::load_counters(dir, counters);
    for (int i = 0; i < sim::PARTITION_COUNT; ++i) {
        uint8_t head[24] = {};
        sim::read_bytes(sim::partition_path(dir, i), 0, head, sizeof head);
        std::printf("  %-10s %s  erases %llu writes %llu nor %llu\n", sim::PARTITIONS[i].name,
                    sim::hex_bytes(head, sizeof head).c_str(), static_cast<unsigned long long>(counters[i].erases),
                    static_cast<unsigned long long>(counters[i].writes),
                    static_cast<unsigned long long>(counters[i].nor_violations));
    }
    sim::Faults faults;
    std::string error;
    std::printf("Faults:");
    if (!sim::load_faults(dir, &faults, &error))
        std::printf(" (unreadable: %s)", error.c_str());
    std::vector<std::string> active = sim::format_faults(faults);
    if (active.empty())
        std::printf(" none");
    for (const std::string& f : active)
        std::printf(" %s", f.c_str());
    std::printf("\nUSB stick:\n");
    print_stick(dir, "  ");
    std::printf("Management port %s\n", eth0_text(dir).c_str());
    std::printf("/user:\n");
    list_user(fs::path(sim::root_path(dir)) / "user");
    std::vector<std::string> lines = transcript_lines(dir);
    size_t shown = std::min<size_t>(lines.size(), 20);
    std::printf("Transcript (last %zu of %zu records):\n", shown, lines.size());
    for (size_t i = lines.size() - shown; i < lines.size(); ++i)
        std::printf("  %s\n", sim::describe_record(lines[i]).c_str());
    return 0;
}

int cmd_net(const std::vector<std::string>& args)
{
    if (args.empty())
        return usage_error("net", "missing DIR");
    const std::string& dir = args[0];
    int status;
    if (!need_switch("net", dir, &status))
        return status;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] != "cable=plugged" && args[i] != "cable=unplugged")
            return usage_error("net", "unknown setting '" + args[i] + "' (cable=plugged or cable=unplugged)");
        const std::string word = args[i].substr(6) + "\n";
        if (!sim::write_file(dir + "/eth0-cable", word))
            return fail("net", dir + "/eth0-cable: " + std::strerror(errno));
    }
    std::printf("%s\n", eth0_text(dir).c_str());
    return 0;
}

int cmd_log(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return usage_error("log", args.empty() ? "missing DIR" : "unexpected argument '" + args[1] + "'");
    int status;
    if (!need_switch("log", args[0], &status))
        return status;
    for (const std::string& line : transcript_lines(args[0]))
        std::printf("%s\n", sim::describe_record(line).c_str());
    return 0;
}

// The blue location LED is bit 6 of the LED controller's register 0x11, lit while the bit is
// clear; the controller starts at zero (lit) at every power-up.
int cmd_led(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        return usage_error("led", args.empty() ? "missing DIR" : "unexpected argument '" + args[1] + "'");
    int status;
    if (!need_switch("led", args[0], &status))
        return status;
    int power_up = 0;
    int lit = -1;
    for (const std::string& line : transcript_lines(args[0])) {
        const std::string kind = sim_record_field(line, "kind");
        if (kind == "power" && sim_record_field(line, "event") == "on") {
            std::printf("power-up %d\n", ++power_up);
            lit = -1;
            continue;
        }
        if (kind != "led" || sim_record_field(line, "reg") != "17")
            continue;
        const int now = (std::atoi(sim_record_field(line, "value").c_str()) & 0x40) == 0 ? 1 : 0;
        if (now == lit)
            continue;
        lit = now;
        std::printf("%12.6f %s\n", std::atoll(sim_record_field(line, "t").c_str()) / 1e6, now ? "on" : "off");
    }
    return 0;
}

int cmd_help(const std::vector<std::string>& args);

const Command COMMANDS[] = {
    {"create", "create DIR [--serial TEXT] [--clock \"YYYY-MM-DD HH:MM:SS\" | --clock host] [--force]",
     "Creates a fresh switch in DIR: erased flash (all 0xff), board registers zero except\n"
     "BOOT_SLOT=1, identity bytes from --serial (its first 12 bytes, zero-padded; all zero\n"
     "without it), an empty /user, and the switch's own programs in DIR/root/bin.\n"
     "The clock is fixed at the given time and runs with the switch (default 2026-12-05\n"
     "12:27:30), or follows the host's clock with --clock host.\n"
     "DIR must be empty or missing; --force replaces the switch files in a non-empty DIR.\n",
     cmd_create},
    {"env", "env DIR [NAME=VALUE ...] | env DIR --erase",
     "Without entries, prints the boot-loader environment, one NAME=VALUE a line (and says\n"
     "when the partition is erased or its checksum is wrong). With entries, writes them as\n"
     "the whole new environment. --erase erases the environment partition's first block.\n",
     cmd_env},
    {"reg", "reg DIR [NAME | NAME=VALUE ...]",
     "Prints the board controller's named registers as NAME=VALUE, or prints (NAME) and\n"
     "sets (NAME=VALUE) the ones given. Names: BOOT_SLOT (0x100), ACTIVE_IMAGE (0x13a),\n"
     "USB_MARKER (0x13b): one byte, decimal or 0x-hex; TIMESTAMP_SLOT1 (0x108),\n"
     "TIMESTAMP_SLOT2 (0x110): 7 bytes; BOARD_IDENTITY (0x0d): 12 bytes. Multi-byte values\n"
     "are hex digits, two per byte, optionally separated by ':' (e.g. 30271203051226).\n"
     "Any other register: its number as the name, one byte (e.g. 0x120=7).\n",
     cmd_reg},
    {"fault", "fault DIR [SPEC ... | clear]",
     "Without SPEC, prints the active faults. Each SPEC adds one; 'clear' removes all.\n"
     "Faults stay until cleared, except powercut, which is used up when it fires.\n",
     cmd_fault},
    {"flash", "flash DIR PART (--write FILE [--offset N] | --dump [--offset N] [--length N])",
     "--write puts FILE into partition PART as a boot loader would: every erase block the\n"
     "range touches is erased, then the bytes are programmed (counters are not changed).\n"
     "--dump prints bytes as hex (default: 256 bytes from --offset, default 0).\n"
     "PART: uboot, ubootenv, devicetree, kernel, rfs, rescue, onie.\n",
     cmd_flash},
    {"boot", "boot DIR [--imgmgr PATH] [--engine sim|rig]",
     "Powers the switch up: runs the sim build of imgmgr (--imgmgr, else $IMGMGR_BIN, else\n"
     "the imgmgr next to switchsim; under $IMGMGR_EMULATOR when set) with its console on\n"
     "this terminal, and tells on a last line how the run ended. $IMGMGR_SIM_TIMESCALE\n"
     "scales the switch's sleeps (0: no waiting, and the switch's time is only what it\n"
     "waited for; see sim/README.md). Exit status: 0 for a reboot request, a\n"
     "started application or an exit with status 0; 3 for a power cut; 1 otherwise.\n"
     "--engine rig powers the same directory up on the board rig instead (rig/README.md):\n"
     "the switch build of imgmgr (--imgmgr, else build/ppc/imgmgr) on an emulated PowerPC\n"
     "board under a real Linux kernel.\n",
     cmd_boot},
    {"usb", "usb DIR [insert FILE... | remove] [--mount-after SECONDS | --never-mounts]",
     "The USB stick. 'insert' copies the files onto the stick under their own names (a stick\n"
     "already in keeps its other files) and sets USB_MARKER to 213, as the boot loader does\n"
     "when it sees a stick; 'remove' takes the stick out (its files are gone, USB_MARKER 0).\n"
     "Without either, lists the stick. At each power-up with a stick in, its file system\n"
     "comes up (files under /mnt/usb, and the sign /tmp/usb) once the switch's time has\n"
     "passed the mount delay: --mount-after SECONDS (default 2), or never with --never-mounts.\n",
     cmd_usb},
    {"sweep", "sweep DIR [--every K] [--remove-stick] [--reboots R] [--jobs J] [--keep WORKDIR] [--imgmgr PATH]",
     "The power-cut sweep of an update. DIR is a switch prepared for it (images in its slots,\n"
     "a stick inserted); it is not changed. A reference run on a copy powers it up without a\n"
     "fault (console input at its end, sleeps not waited for), following the switch's own\n"
     "reboots up to R times (default 3), and counts the flash operations (MTD erases and\n"
     "writes, writes and renames under /user). Then, for N = 0, K, 2K, ... below that count,\n"
     "a fresh copy has its power cut at flash operation N, is powered up again (with the\n"
     "stick still in, or taken out with --remove-stick) as often as it reboots itself, and\n"
     "gets one row: the power-up of the update that was cut, the verdict, NOR violations,\n"
     "the slot files (kept: untouched by the update and intact; old/new; LOST or BAD), the\n"
     "key files /user/*.pem, the install log (its old lines kept), the rest of /user, the\n"
     "single-copy partitions left partly written (uboot, kernel, rfs, devicetree: equal to\n"
     "neither the original nor the reference), what the power-ups after the cut did, and\n"
     "the operation that was cut. J rows run at once (default 1). --keep keeps the copies\n"
     "and their consoles in WORKDIR. Exit status 1 when a row ends in neither the old nor\n"
     "the new application, loses data the update does not change, or shows a NOR violation.\n",
     cmd_sweep},
    {"show", "show DIR",
     "Shows the registers, each partition's first 24 bytes with its erase, write and NOR\n"
     "violation counts, the faults, the USB stick, the files under /user and the last\n"
     "transcript records.\n",
     cmd_show},
    {"net", "net DIR [cable=plugged|cable=unplugged]",
     "Prints the management port eth0: up or down as the switch's ifconfig and dhclient left\n"
     "it (down at every power-up), and its cable. cable=... plugs the cable in or pulls it\n"
     "out; the link check sees a link only when the port is up and the cable plugged.\n",
     cmd_net},
    {"log", "log DIR",
     "Prints the transcript, one record a line: switch time in seconds, then the event.\n"
     "Command texts are shown exactly, with newlines as \\n and backslashes doubled.\n",
     cmd_log},
    {"led", "led DIR",
     "Shows the blue location LED as an operator sees it: for each power-up, one line per\n"
     "change, the switch time in seconds and 'on' or 'off' (register 0x11 of the LED\n"
     "controller, lit while bit 6 is clear).\n",
     cmd_led},
};

void print_overview(FILE* out)
{
    std::fprintf(out, "usage: switchsim COMMAND DIR ...\n\n"
                      "A simulated switch lives in a directory DIR. Commands:\n");
    for (const Command& c : COMMANDS)
        std::fprintf(out, "  switchsim %s\n", c.synopsis);
    std::fprintf(out, "\n'switchsim COMMAND --help' describes a command.\n");
}

void print_command_help(const Command& c)
{
    std::printf("usage: switchsim %s\n\n%s", c.synopsis, c.help);
    if (std::strcmp(c.name, "fault") == 0)
        std::printf("\nSPEC:\n%s", sim::FAULT_SYNTAX_HELP);
}

int cmd_help(const std::vector<std::string>& args)
{
    if (args.empty()) {
        print_overview(stdout);
        return 0;
    }
    for (const Command& c : COMMANDS)
        if (args[0] == c.name) {
            print_command_help(c);
            return 0;
        }
    std::fprintf(stderr, "switchsim: no command '%s'\n", args[0].c_str());
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        print_overview(stderr);
        return EXIT_USAGE;
    }
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        return cmd_help(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    for (const Command& c : COMMANDS) {
        if (args[0] != c.name)
            continue;
        std::vector<std::string> rest(args.begin() + 1, args.end());
        for (const std::string& a : rest)
            if (a == "--help" || a == "-h") {
                print_command_help(c);
                return 0;
            }
        return c.run(rest);
    }
    std::fprintf(stderr, "switchsim: unknown command '%s'\n\n", args[0].c_str());
    print_overview(stderr);
    return EXIT_USAGE;
}
