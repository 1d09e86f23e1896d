/*
 * Boots the image in the rescue flash partition. boot_rescue_partition_image reads its header,
 * checks that it is bootable and fits, reads the whole component and lets decide_rescue_image
 * judge it. A diagnostics image has its payload unpacked and launched at once. A recovery image
 * may first be copied whole into a slot chosen by the operator, through install_recovery_image.
 * Every path past the checks ends in launch_application or a reboot.
 */
#include "launch/rescue_boot.h"

#include <array>
#include <cstdio>

#include "common/process.h"
#include "console/console_input.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/image_format.h"
#include "launch/app_launch.h"
#include "platform/handles.h"
#include "platform/os.h"
#include "verdict/boot_decision.h"

namespace {

// The value given to board_set_active_image whenever the rescue image runs without being installed
// into a slot.
constexpr uint8_t RESCUE_ACTIVE_IMAGE = 4;

// The partition's size, 0 when it cannot be learnt.
uint32_t rescue_partition_size()
{
    FlashGeometry geometry{};
    return flash_get_info(flash_partition_table[MTD_RESCUE], &geometry) ? geometry.total_size : 0;
}

[[noreturn]] void install_recovery_image(char slot, const ByteBuffer& component, uint32_t total)
{
    std::printf("\nInstalling recovery image as image%c...\n", slot);
    UniqueFile image(os_fopen("/tmp/image", "wb"));
    if (!image) {
        std::fprintf(stderr, "Failed to open image file.\n");
        reboot_system();
    }
    // The whole component, header included, goes to the slot, like a slot file written by an
    // install.
    std::fwrite(component.get(), 1, total, image.get());
    image.close();
    // Discarding mkdir's output keeps an already existing directory silent.
    run_shell_command("mkdir /user/images &> /dev/null");
    char command[48];
    std::snprintf(command, sizeof command, "cp /tmp/image /user/images/image%c\n", slot);
    run_shell_command(command);
    // '1' or '2' becomes 1 or 2; the boot slot and the active image both point at the new copy.
    const int number = slot - '0';
    std::printf("Setting boot image to %d\n", number);
    board_set_boot_slot(static_cast<uint8_t>(number));
    board_set_active_image(static_cast<uint8_t>(number));
    launch_application(0);
}

} // namespace

int boot_rescue_partition_image()
{
    // Opened before anything is read; unlike the later refusals, failing here reboots rather than
    // returning 0.
    UniqueFile tarball(os_fopen(APP_TARBALL_PATH, "wb"));
    if (!tarball) {
        std::fprintf(stderr, "Failed to open AppOS tarfile.\n");
        reboot_system();
    }

    const int fd = flash_partition_table[MTD_RESCUE];
    std::array<uint8_t, COMPONENT_PROBE_SIZE> probe{};
    ComponentHeader layout;
    const int probed = flash_partition_read(probe.data(), fd, 0, COMPONENT_PROBE_SIZE) == 0 ? 1 : 0;
    // Its result is not checked; rescue_image_bootable judges from probed and the layout.
    parse_image_header(probe, layout);
    if (!rescue_image_bootable(probed, layout)) {
        std::fprintf(stderr, "Image not found... \n");
        return 0;
    }

    // Lengths the partition cannot hold, or a read that fails, leave no bytes whose CRC could
    // be right.
    ByteBuffer component;
    uint32_t total = 0;
    // Reads only when the lengths fit the partition; a failed allocation or read leaves component
    // empty, and decide_rescue_image gets an empty span.
    if (rescue_image_fits(layout, rescue_partition_size())) {
        total = static_cast<uint32_t>(component_total(layout));
        component = allocate_bytes(total);
        if (component && flash_partition_read(component.get(), fd, 0, total) != 0)
            component.reset();
    }
    const RescueVerdict verdict = decide_rescue_image(
        probed, layout, component ? std::span<const uint8_t>(component.get(), total) : std::span<const uint8_t>());
    if (verdict != RESCUE_LAUNCH_DIAGNOSTICS && verdict != RESCUE_ASK_RECOVERY_SLOT) {
        std::fprintf(stderr, "Image CRC failed. Quitting\n");
        return 0;
    }
    // Only the payload goes into the tarball; the header stays in the buffer for a possible slot
    // install.
    std::fwrite(component.get() + layout.hdr_len, 1, layout.payload_len, tarball.get());
    tarball.close();

    if (verdict == RESCUE_LAUNCH_DIAGNOSTICS) {
        std::printf("Launching diagnostics image\n");
        board_set_active_image(RESCUE_ACTIVE_IMAGE);
        // launch_application never returns, so the buffer is freed now or not at all.
        component.reset();
        launch_application(1);
    }

    std::printf("Install recovery image as image 1 or 2 (hit return to just boot image): ");
    std::fflush(stdout);
    char answer[8];
    const int read = console_read_answer(answer, sizeof answer);
    if (read == 0) {
        // Nobody at the console: the recovery image boots as it is.
        component.reset();
        launch_application(0);
    }
    if (read < 0) {
        // Ctrl-C answers nothing: the operator wants out, not the recovery image.
        return 0;
    }
    // Any other answer boots the recovery image without installing it.
    if (answer[0] == '1' || answer[0] == '2')
        install_recovery_image(answer[0], component, total);
    std::printf("\nBooting recovery image. You will need to download and install an image before rebooting\n");
    board_set_active_image(RESCUE_ACTIVE_IMAGE);
    component.reset();
    launch_application(0);
}
