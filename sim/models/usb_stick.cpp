// The USB stick (see usb_stick.h).
#include "sim/models/usb_stick.h"

#include <vector>

#include <sys/stat.h>

#include "sim/models/power.h"
#include "sim/models/switch_time.h"
#include "sim/models/transcript_writer.h"
#include "sim/switch_dir.h"

namespace sim::model {

namespace {

// Loaded from the switch directory at each power-up.
UsbStick usb;
// Reset at power-up and power-off, so the stick mounts at most once per power-up.
bool usb_mounted = false;

}  // namespace

void usb_check_mount()
{
    // Path lookups and commands call this each time, and it mounts the first time the switch's
    // time reaches mount_after_us.
    if (!powered.on || !usb.inserted || usb.never_mounts || usb_mounted || switch_us() < usb.mount_after_us)
        return;
    // Set before mirroring, so the copy runs only once even if it is partial.
    usb_mounted = true;
    std::string stick = usb_files_path(powered.dir), mount_point = powered.root + "/mnt/usb";
    ::mkdir((powered.root + "/mnt").c_str(), 0755);
    ::mkdir(mount_point.c_str(), 0755);
    std::vector<std::string> names;
    list_directory(stick, &names);
    // Each top-level entry of the stick is mirrored under /mnt/usb.
    for (const std::string& name : names)
        mirror_entry(stick + "/" + name, mount_point + "/" + name);
    ::mkdir((powered.root + "/tmp").c_str(), 0755);
    ::mkdir((powered.root + "/tmp/usb").c_str(), 0755);
    emit(Record("usb").str("event", "mounted"));
}

bool usb_stick_power_up(const std::string& dir, std::string* error)
{
    if (!load_usb(dir, &usb, error))
        return false;
    // The mount point starts empty at each power-up until usb_check_mount fills it.
    clear_directory(root_path(dir) + "/mnt/usb");
    usb_mounted = false;
    return true;
}

void usb_stick_power_off() { usb_mounted = false; }

}  // namespace sim::model
