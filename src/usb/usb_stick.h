// Images found on a USB stick at start-up.
#pragma once

// 0 ready or nothing to wait for, -1 timed out.
int usb_wait_for_mount();
// Returns only when no boot image was installed.
void usb_install_boot_image();
// 0 nothing to do, 1 or 2 a replaced slot to boot, 3 the stick's OS image.
int usb_install_replacement_images();
