/*
 * Boots one application image, from flash slot 1 or 2 or from the USB stick as slot 3. It opens
 * the file, finds and reads the boot component, lets decide_boot_component judge it, checks the
 * signature, writes the payload to the application tarball, records the slot and launches the
 * application. Most failures return 0 so the caller can try another slot. The shared fallback_boot
 * flag marks the second flash attempt, where a missing or corrupt image leads to the rescue menu
 * or shell and then a reboot. A USB image that is missing, corrupt or fails its CRC returns 0
 * whatever that flag says.
 */
#include "boot/app_boot.h"

#include <cstdint>
#include <cstdio>

#include "common/process.h"
#include "console/console_input.h"
#include "hw/i2c.h"
#include "image/image_format.h"
#include "launch/app_launch.h"
#include "options/boot_options.h"
#include "platform/byte_order.h"
#include "platform/handles.h"
#include "platform/os.h"
#include "rescue/rescue_menu.h"
#include "security/rejected_list.h"
#include "security/signature_policy.h"
#include "verdict/boot_decision.h"

namespace {

constexpr int USB_OS_IMAGE_SLOT = 3;
constexpr const char* USB_OS_IMAGE_PATH = "/mnt/usb/TXB5040_OS.img";

void drop_to_shell()
{
    // The shell runs only when the boot options enable it; either way shell_then_reboot then
    // reboots.
    if (boot_options.shell_enabled)
        run_shell_command("/bin/sh\n");
}

[[noreturn]] void shell_then_reboot()
{
    drop_to_shell();
    reboot_system();
}

[[noreturn]] void rescue_then_reboot()
{
    rescue_menu();
    shell_then_reboot();
}

// The requested slot's file, or the other slot's when it cannot be opened; `slot` then names
// the file actually opened. With neither there is nothing to boot from flash.
UniqueFile open_slot_image(int& slot)
{
    if (slot == 1) {
        UniqueFile image(os_fopen("/user/images/image1", "rb"));
        if (image)
            return image;
        std::fprintf(stderr, "Failed to open Application image 1. Trying image 2.\n");
        slot = 2;
        image = UniqueFile(os_fopen("/user/images/image2", "rb"));
        if (!image) {
            std::fprintf(stderr, "Failed to open Application image 2.\n");
            // rescue_then_reboot never returns, so this function never hands back an empty file.
            rescue_then_reboot();
        }
        return image;
    }
    UniqueFile image(os_fopen("/user/images/image2", "rb"));
    if (image)
        return image;
    std::fprintf(stderr, "Failed to open Application image 2. Trying image 1.\n");
    slot = 1;
    image = UniqueFile(os_fopen("/user/images/image1", "rb"));
    if (!image) {
        std::fprintf(stderr, "Failed to open Application image 1.\n");
        rescue_then_reboot();
    }
    return image;
}

// The stick's OS image is listed before any check, so a later start asks before offering the
// same file again, whether or not it boots now.
UniqueFile open_usb_image()
{
    UniqueFile image(os_fopen(USB_OS_IMAGE_PATH, "rb"));
    if (!image) {
        std::fprintf(stderr, "Failed to open application image from USB.\n");
        return image;
    }
    if (!rejected_list_contains(USB_OS_IMAGE_PATH)) {
        rejected_list_add(USB_OS_IMAGE_PATH);
    } else if (!console_ask_yes_no("USB image is in rejected list.\nWould you still like to load it? ")) {
        // Declining empties the handle, so boot_application_image returns 0 and the flash slots
        // are tried.
        image.close();
    } else {
        std::printf("Continuing to load USB image...\n");
    }
    return image;
}

// The found component read whole, or nothing when its lengths are impossible, it runs past
// the end of the file, memory runs out or the read comes up short: all of these leave no
// bytes whose CRC could be right.
ByteBuffer read_component(FILE* file, const BootComponent& found)
{
    if (!boot_component_readable(found))
        return {};
    const size_t total = static_cast<size_t>(component_total(found.layout));
    ByteBuffer component = allocate_bytes(total);
    // A failed allocation already leaves component empty, and a short read empties it too, so one
    // empty result covers every failure.
    if (component && std::fread(component.get(), 1, total, file) != total)
        component.reset();
    return component;
}

} // namespace

int boot_application_image(int slot)
{
    // Anything outside 1 to 3 is refused before any file is opened.
    if (slot < 1 || slot > USB_OS_IMAGE_SLOT)
        return 0;
    // open_slot_image may switch slot to the other one, so the later messages and
    // board_set_active_image use the slot whose file was actually opened.
    UniqueFile image = slot == USB_OS_IMAGE_SLOT ? open_usb_image() : open_slot_image(slot);
    if (!image)
        return 0;

    UniqueFile tarball(os_fopen(APP_TARBALL_PATH, "wb"));
    if (!tarball) {
        std::fprintf(stderr, "Failed to open application image output file.\n");
        image.close();
        shell_then_reboot();
    }

    BootComponent found;
    const int found_result = find_boot_component(image.get(), found);
    // With no component found, no read is tried and decide_boot_component gets an empty span; the
    // span is also empty whenever reading failed.
    ByteBuffer component = found_result ? read_component(image.get(), found) : ByteBuffer{};
    const size_t total = static_cast<size_t>(component_total(found.layout));
    const std::span<const uint8_t> bytes =
        component ? std::span<const uint8_t>(component.get(), total) : std::span<const uint8_t>();
    const BootVerdict verdict = decide_boot_component(found_result, found, bytes);
    if (verdict == BOOT_NOTHING_BOOTABLE) {
        image.close();
        tarball.close();
        if (slot == USB_OS_IMAGE_SLOT) {
            std::fprintf(stderr, "Error: USB image corrupted or belongs to another switch type.\n");
            return 0;
        }
        // On the first attempt the caller goes on to the other slot. On the fallback attempt no
        // slot is left, so the rescue menu runs.
        if (fallback_boot) {
            std::fprintf(stderr, "No valid application image found. Trying rescue image\n");
            rescue_then_reboot();
        }
        std::fprintf(stderr, "Image has invalid header 0x%x. (0x%x)\n", found.magic, ImageType::DIAGS);
        std::fprintf(stderr, "Image%d has invalid header... trying Image%d.\n", slot, other_slot(slot));
        return 0;
    }
    if (verdict == BOOT_CRC_FAILED) {
        component.reset();
        if (slot == USB_OS_IMAGE_SLOT) {
            std::fprintf(stderr, "USB image CRC failed.");
            return 0;
        }
        if (fallback_boot) {
            std::fprintf(stderr, "Both image1 and image2 failed.\n");
            image.close();
            tarball.close();
            shell_then_reboot();
        }
        std::fprintf(stderr, "Image%d CRC failed, trying Image%d now.\n", slot, other_slot(slot));
        return 0;
    }

    // The signature covers the whole component, header included, and is checked only when the
    // verdict is neither of the two failures above.
    if (!verify_image_signature(component.get(), static_cast<uint32_t>(total))) {
        std::printf("Image has invalid signature. Quitting\n");
        return 0;
    }

    std::printf("\n");
    const uint32_t payload_len = found.layout.payload_len;
    // The payload follows the header inside the component. The close is part of the check because
    // buffered bytes reach the file only then.
    const bool written = std::fwrite(component.get() + found.layout.hdr_len, 1, payload_len, tarball.get())
                             == payload_len
                         && tarball.close() == 0;
    component.reset();
    image.close();
    // A cut-short tarball would unpack into a half application that nothing checks again.
    if (!written) {
        std::fprintf(stderr, "Failed to open application image output file.\n");
        shell_then_reboot();
    }

    // The active image is recorded only after the payload has been written in full.
    board_set_active_image(static_cast<uint8_t>(slot));
    if (boot_options.gdb_enabled && !boot_options.gdbserver_enabled)
        extract_gdb(slot);
    launch_application(boot_launches_diagnostics(found));
}
