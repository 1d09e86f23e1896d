// switchsim's commands for the switch's devices outside the box: the USB stick (usb) and the
// management port's cable (net).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include "sim/sim_control.h"
#include "sim/switchsim/commands.h"

namespace switchsim {

namespace {

namespace fs = std::filesystem;

// Seconds with an optional fraction, to microseconds.
bool parse_seconds(const std::string& text, int64_t* us)
{
    // "0.5" splits into "0" and "5", the fraction is padded to "500000", and the result is 500000
    // µs; "2" gives 2000000. "", ".5", "1." and fractions of more than six digits are refused.
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot), fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    uint64_t seconds = 0, micro = 0;
    if (whole.empty() || fraction.size() > 6 || !sim::parse_number(whole, 1000000, &seconds))
        return false;
    if (dot != std::string::npos) {
        if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string::npos)
            return false;
        // Padding on the right keeps the digits as fractions of a second: "25" becomes "250000",
        // i.e. 0.25 s.
        fraction.resize(6, '0');
        // The result is not checked, because the digits were already validated and six of them are
        // at most 999999.
        sim::parse_number(fraction, 999999, &micro);
    }
    *us = static_cast<int64_t>(seconds * 1000000 + micro);
    return true;
}

int cmd_usb(const std::vector<std::string>& args)
{
    Arguments a;
    int status;
    if (!parse_command_line("usb", args, {{{"--mount-after", "a number of seconds"}, {"--never-mounts", nullptr}}}, &a,
                            &status))
        return status;
    if (a.words.empty())
        return usage_error("usb", "missing DIR");
    const std::string& dir = a.words[0];
    enum class Action { list, insert, remove } action = Action::list;
    std::vector<std::string> files;
    // Only the word right after DIR can be an action. After "insert" every later word is a file,
    // even one spelled "insert"; any word after "remove", or any extra word without an action, is
    // a usage error. "insert" with no files still puts a stick in.
    for (size_t i = 1; i < a.words.size(); ++i) {
        const std::string& word = a.words[i];
        if (i == 1 && word == "insert")
            action = Action::insert;
        else if (i == 1 && word == "remove")
            action = Action::remove;
        else if (action == Action::insert)
            files.push_back(word);
        else
            return usage_error("usb", "unexpected argument '" + word + "' (expected insert FILE..., remove, or nothing)");
    }
    const bool set_delay = a.has("--mount-after"), never = a.has("--never-mounts");
    int64_t delay_us = 0;
    if (set_delay && !parse_seconds(a.value("--mount-after"), &delay_us))
        return usage_error("usb", "--mount-after takes seconds (e.g. 2 or 0.5), not '" + a.value("--mount-after") + "'");
    if (set_delay && never)
        return usage_error("usb", "give at most one of --mount-after and --never-mounts");
    // The option checks above run before DIR is checked; the check that "remove" takes no options
    // runs after it.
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
            // Only the file's base name is kept, so /a/x and /b/x collide and are refused before
            // anything is written.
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
            // Every file is read into memory here, so a missing or unreadable file aborts before
            // the stick's directory changes.
            contents.emplace_back(name, std::move(data));
        }
        ::mkdir(stick_dir.c_str(), 0755);
        for (const auto& c : contents)
            if (!sim::write_file(stick_dir + "/" + c.first, c.second))
                return fail("usb", "cannot write " + stick_dir + "/" + c.first + ": " + std::strerror(errno));
        // Both the config flag and the board's USB_MARKER register are set; usb.conf itself is
        // saved only further down, so one save covers the insert and any options given with it.
        stick.inserted = true;
        uint8_t marker = sim::USB_MARKER_PRESENT;
        if (!sim_reg_write(dir, sim::REG_USB_MARKER, &marker, 1))
            return fail("usb", "cannot write " + sim::board_path(dir));
    } else if ((set_delay || never) && !stick.inserted) {
        return fail("usb", "no stick in " + dir + " (insert one with 'switchsim usb " + dir + " insert FILE...')");
    }
    if (set_delay) {
        // --mount-after also cancels an earlier --never-mounts, so the last command given decides
        // whether the stick mounts.
        stick.never_mounts = false;
        stick.mount_after_us = delay_us;
    }
    if (never)
        stick.never_mounts = true;
    // usb.conf is rewritten only when the stick or its mount settings changed.
    if ((action == Action::insert || set_delay || never) && !sim::save_usb(dir, stick))
        return fail("usb", "cannot write " + sim::usb_config_path(dir));
    // The stick is listed only for a bare "usb DIR".
    if (action == Action::list && !set_delay && !never)
        print_stick(dir, "");
    return 0;
}

int cmd_net(const std::vector<std::string>& args)
{
    Arguments a;
    int status;
    // No options are defined, and words starting with '-' count as settings, so "-x" is reported
    // as an unknown setting rather than an unknown option.
    if (!parse_for_switch("net", args, {{}, true}, &a, &status))
        return status;
    const std::string& dir = a.words[0];
    for (size_t i = 1; i < a.words.size(); ++i) {
        // Settings are applied in order, so with two cable settings the last one wins; with none
        // the port is only printed.
        const std::string& setting = a.words[i];
        if (setting != "cable=plugged" && setting != "cable=unplugged")
            return usage_error("net", "unknown setting '" + setting + "' (cable=plugged or cable=unplugged)");
        // substr(6) drops "cable=", leaving "plugged" or "unplugged" as the file's one word.
        if (!sim::write_file(sim::eth0_cable_path(dir), setting.substr(6) + "\n"))
            return fail("net", sim::eth0_cable_path(dir) + ": " + std::strerror(errno));
    }
    std::printf("%s\n", eth0_text(dir).c_str());
    return 0;
}

}  // namespace

const Command USB_COMMAND = {"usb", "usb DIR [insert FILE... | remove] [--mount-after SECONDS | --never-mounts]",
     "The USB stick. 'insert' copies the files onto the stick under their own names (a stick\n"
     "already in keeps its other files) and sets USB_MARKER to 213, as the boot loader does\n"
     "when it sees a stick; 'remove' takes the stick out (its files are gone, USB_MARKER 0).\n"
     "Without either, lists the stick. At each power-up with a stick in, its file system\n"
     "comes up (files under /mnt/usb, and the sign /tmp/usb) once the switch's time has\n"
     "passed the mount delay: --mount-after SECONDS (default 2), or never with --never-mounts.\n",
     cmd_usb};
const Command NET_COMMAND = {"net", "net DIR [cable=plugged|cable=unplugged]",
     "Prints the management port eth0: up or down as the switch's ifconfig and dhclient left\n"
     "it (down at every power-up), and its cable. cable=... plugs the cable in or pulls it\n"
     "out; the link check sees a link only when the port is up and the cable plugged.\n",
     cmd_net};

}  // namespace switchsim
