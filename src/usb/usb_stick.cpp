/*
 * Finds images on a mounted USB stick. It waits for the mount marker, then may install a boot
 * image and reboot. Otherwise it installs replacement OS images into slot 2 and then slot 1, and
 * reports which slot to boot or that the stick holds a plain OS image. A stick name counts only if
 * it is a regular file, and a replacement already rejected once needs the operator's yes.
 */
#include "usb/usb_stick.h"

#include <cstdio>
#include <sys/stat.h>

#include "common/process.h"
#include "console/console_input.h"
#include "install/installed_versions.h"
#include "install/installer.h"
#include "platform/os.h"
#include "security/rejected_list.h"

namespace {

constexpr int MOUNT_WAIT_SECONDS = 10;
// The appearance of this path is taken as the sign that the stick is mounted; only its existence
// is tested.
constexpr const char* MOUNT_SIGN = "/tmp/usb";
constexpr const char* BOOT_IMAGE = "/mnt/usb/TXB5040_Boot.img";
constexpr const char* OS_IMAGE = "/mnt/usb/TXB5040_OS.img";

bool exists(const char* path)
{
    struct stat st = {};
    return os_stat(path, &st) == 0;
}

// A stick name counts only when, links followed, it is a regular file: a FIFO, a device or a
// link to one would keep md5sum or the installer reading for ever, and a directory is no image.
bool stick_file(const char* path)
{
    struct stat st = {};
    return os_stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

struct Replacement {
    int slot;
    const char* path;
    const char* name;
};

// Slot 2 first: when both are replaced the switch boots image 1, the one installed last.
constexpr Replacement REPLACEMENTS[] = {
    {2, "/mnt/usb/TXB5040_replace2_OS.img", "TXB5040_replace2_OS.img"},
    {1, "/mnt/usb/TXB5040_replace1_OS.img", "TXB5040_replace1_OS.img"},
};

} // namespace

int usb_wait_for_mount()
{
    // With no stick there is nothing to wait for, which is reported as ready (0).
    if (!usb_stick_present)
        return 0;
    std::printf("Attempting to mount file system on USB flash drive; this can take up to %d seconds.\n",
                MOUNT_WAIT_SECONDS);
    // The marker is checked ten times, one second apart, after a first one-second pause.
    os_sleep(1);
    for (int attempt = 0; attempt < MOUNT_WAIT_SECONDS; ++attempt) {
        if (exists(MOUNT_SIGN)) {
            std::printf("USB mounted and ready!\n");
            return 0;
        }
        std::printf(".");
        std::fflush(stdout);
        os_sleep(1);
    }
    std::printf("USB mount timed out\n");
    return -1;
}

void usb_install_boot_image()
{
    if (!stick_file(BOOT_IMAGE)) {
        std::printf("No boot image found on USB.\n");
        return;
    }
    std::printf("Boot image found on USB.\n");
    // Only a successful install is logged and reboots; a failed one returns just as a missing
    // image does.
    if (install_image_file(BOOT_IMAGE, 1, 0)) {
        append_install_log(BOOT_IMAGE, "USB");
        reboot_system();
    }
}

int usb_install_replacement_images()
{
    int result = 0;
    for (const Replacement& r : REPLACEMENTS) {
        if (!stick_file(r.path))
            continue;
        std::printf("USB image (file '%s') replacement for image%d found\n", r.name, r.slot);
        if (rejected_list_contains(r.path)) {
            // Declining abandons any remaining replacement too and reports nothing to do, even
            // when slot 2 was already replaced.
            if (!console_ask_yes_no("Replacement USB image is in rejected list.\nWould you still like to load it? "))
                return 0;
            std::printf("Continuing with replacement USB image...\n");
        }
        if (install_image_file(r.path, 1, r.slot)) {
            append_install_log(r.path, "USB");
            std::printf("Image%d has been successfully replaced\n", r.slot);
            // The last slot installed wins: when both are replaced, result ends as 1.
            result = r.slot;
        }
    }
    if (result != 0) {
        std::printf("USB replacement image: board will boot with image%d.\n", result);
        return result;
    }
    // The plain OS image is only reported, as 3; installing it is left to the caller.
    if (!stick_file(OS_IMAGE)) {
        std::printf("No valid image found on USB\n");
        return 0;
    }
    return 3;
}
