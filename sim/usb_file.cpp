// The stick's files and config (see usb_file.h).
#include "sim/usb_file.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "sim/file_io.h"
#include "sim/numbers.h"
#include "sim/switch_dir.h"

namespace sim {

// Starts from a default stick that is not inserted, so a usb.conf that cannot be read means no
// stick and still returns true. Once the file is read the stick counts as inserted. Blank lines, #
// comments and the word stick are skipped, and any other line that is neither never-mounts nor
// mount-after-us with a number fails with a message that quotes it.
bool load_usb(const std::string& dir, UsbStick* stick, std::string* error)
{
    *stick = UsbStick{};
    std::string text;
    if (!read_file(usb_config_path(dir), &text))
        return true;
    stick->inserted = true;
    for (const std::string& line : split_lines(text)) {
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
    // With no stick the config is deleted, and a file that is already gone counts as success.
    if (!stick.inserted)
        return ::unlink(usb_config_path(dir).c_str()) == 0 || errno == ENOENT;
    std::string text = "stick\n";
    // Only one of the two settings is written, and never-mounts wins; load_usb reads either one
    // back into the same stick.
    text += stick.never_mounts ? std::string("never-mounts\n")
                               : "mount-after-us " + std::to_string(stick.mount_after_us) + "\n";
    return write_file(usb_config_path(dir), text);
}

std::string describe_usb_mount(const UsbStick& stick)
{
    if (stick.never_mounts)
        return "its file system never comes up";
    char buf[96];
    // %.6g prints the default 2000000 us as 2 s.
    std::snprintf(buf, sizeof buf, "its file system comes up %.6g s (switch time) after power-up",
                  static_cast<double>(stick.mount_after_us) / 1e6);
    return buf;
}

bool remove_usb_stick(const std::string& dir)
{
    std::string stick = usb_files_path(dir);
    bool ok = true;
    if (::access(stick.c_str(), F_OK) == 0)
        ok = clear_directory(stick) && ::rmdir(stick.c_str()) == 0;
    // save_usb comes before && so the config is deleted even when the files could not be. The
    // results of emptying the mount point and removing tmp/usb are not checked.
    ok = save_usb(dir, UsbStick{}) && ok;
    clear_directory(root_path(dir) + "/mnt/usb");
    ::rmdir((root_path(dir) + "/tmp/usb").c_str());
    uint8_t marker = 0;
    return write_bytes(board_path(dir), REG_USB_MARKER, &marker, 1) && ok;
}

}  // namespace sim
