/*
 * Runs power-up in a fixed order. start_up_switch readies the I2C and flash devices, the toolkit,
 * the boot options, the clock, /user and the keys. boot_started_switch then handles rescue and
 * diagnostics requests, detects and services the USB stick, and boots a slot, falling back to the
 * other one. It sets the shared usb_stick_present and fallback_boot flags that the image code
 * reads, and it reboots when no boot takes over.
 */
#include "boot/boot_sequence.h"

#include <cstdio>

#include "boot/app_boot.h"
#include "common/process.h"
#include "crypto/toolkit.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "options/boot_options.h"
#include "platform/os.h"
#include "rescue/network.h"
#include "rescue/physical_presence.h"
#include "rescue/rescue_menu.h"
#include "security/key_store.h"
#include "usb/usb_stick.h"

namespace {

constexpr int USB_OS_IMAGE_SLOT = 3;

// The clock's BCD registers printed as hex digits are its decimal digits.
void set_system_clock()
{
    uint8_t rtc[RTC_REGISTER_COUNT] = {};
    // Without a clock reading the command would set a made-up date.
    if (rtc_read(rtc) < 0)
        return;
    char command[64];
    // The registers are printed as month, day, hour, minute, a fixed 20 followed by the year, and
    // seconds. The masks keep only each field's digit bits, and register 3 is not used.
    std::snprintf(command, sizeof command, "date %2.2x%2.2x%2.2x%2.2x20%2.2x.%2.2x\n", rtc[5] & 0x1F, rtc[4] & 0x3F,
                  rtc[2] & 0x3F, rtc[1] & 0x7F, rtc[6], rtc[0] & 0x7F);
    run_shell_command(command);
}

} // namespace

int choose_boot_slot()
{
    const uint8_t slot = board_get_boot_slot();
    // Register values other than 1 or 2 boot slot 1.
    return slot == 1 || slot == 2 ? slot : 1;
}

void run_boot_sequence()
{
    start_up_switch();
    boot_started_switch();
}

void start_up_switch()
{
    install_sigint_handler();
    i2c_open_all();
    flash_open_all();
    TOOLKIT_init();
    read_boot_options();
    set_system_clock();
    run_shell_command("/bin/mount -t ubifs -o compr=none -o sync ubi0:user /user");

    if (load_system_keys() == 0)
        std::printf("WARNING - problem with security keys. No keys found\n");
}

void boot_started_switch()
{
    if (boot_options.rescue_requested)
        rescue_menu();
    if (boot_options.diags_requested)
        run_standalone_diags();

    usb_stick_present = board_get_usb_marker() == USB_MARKER_PRESENT ? 1 : 0;
    // A marker without a mounted file system counts as no stick.
    if (usb_stick_present && usb_wait_for_mount() < 0)
        usb_stick_present = 0;

    int slot = 0;
    if (usb_stick_present) {
        usb_install_boot_image();
        // A return of 3 means the stick's OS image should boot; any other value is treated as the
        // flash slot to boot, and 0 means the boot-slot register decides.
        slot = usb_install_replacement_images();
        if (slot == USB_OS_IMAGE_SLOT) {
            std::printf("Booting image '%s' from USB stick.\n", "TXB5040_OS.img");
            if (boot_application_image(USB_OS_IMAGE_SLOT) != 0)
                reboot_system();
            std::printf("USB Boot failed. Trying flash images.\n");
            slot = 0;
        }
    }
    if (slot == 0)
        slot = choose_boot_slot();

    if (boot_options.gdbserver_enabled)
        network_setup(1);

    std::printf("Booting image '%d'\n", slot);
    if (boot_application_image(slot) == 0) {
        const int other = other_slot(slot);
        std::printf("Booting image '%d'\n", other);
        // Set before the second attempt, so that its failures end in the rescue menu or shell
        // instead of returning.
        fallback_boot = 1;
        boot_application_image(other);
    }
    reboot_system();
}
