// The USB stick: with one in (DIR/usb.conf), its file system comes up once the switch's time has
// passed its mount delay: its files (DIR/usb) appear under /mnt/usb and the hot-plug handling
// leaves its sign, the directory /tmp/usb. Looked at whenever the device names a path, runs a
// shell command or replaces itself, so the stick needs no clock of its own.
#pragma once

#include <string>

namespace sim::model {

void usb_check_mount();
// The stick as usb.conf says, its mount point empty; false with a message for a bad usb.conf.
bool usb_stick_power_up(const std::string& dir, std::string* error);
void usb_stick_power_off();

}  // namespace sim::model
