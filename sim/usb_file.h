// The USB stick as the switch directory keeps it: its files in DIR/usb and, while it is in,
// DIR/usb.conf saying how its file system comes up at power-up.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// How long, in switch time, a stick's file system takes to come up at power-up by default.
constexpr int64_t DEFAULT_USB_MOUNT_US = 2000000;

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
// Takes the stick out: its files and config gone, USB_MARKER 0, the mount point emptied.
bool remove_usb_stick(const std::string& dir);

}  // namespace sim
