// Installing an image file that has arrived on the switch (USB stick, TFTP, XMODEM): every
// component in file order into its flash partition or application slot, or booted at once.
#pragma once

#include <cstdint>

// 1 when at least one component was installed, 0 otherwise (nothing valid, a refused or failed
// component, the operator quit). `check_version` skips components already installed; `slot` 1 or
// 2 puts an application there without asking, 0 asks. Does not return when the operator chooses
// to boot a downloaded application without installing it.
int install_image_file(const char* path, uint8_t check_version, int slot);
// Creates or truncates `path` and writes the bytes in pieces with a percentage display. 1 written,
// 0 failed (errno says why; nothing is written when the file cannot be created).
int write_file_with_progress(const char* path, const uint8_t* data, uint32_t length);
// Stores the clock's time as the slot's install time in the board controller; that write's result.
int record_install_time(int slot);

inline constexpr const char* UBOOT_HEADER_PATH = "/user/images/uboot-hdr";
inline constexpr const char* NOS_IMAGE_PATH = "/tmp/nos-image.gz";
