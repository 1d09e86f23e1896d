/*
 * Pure decisions on boot and rescue components: whether a header fits the bytes available, whether
 * the CRC matches, and whether to launch diagnostics or go on.
 */
#include "verdict/boot_decision.h"

#include "platform/byte_order.h"

namespace {

// The CRC of a component read whole against the crc field of its header.
bool crc_right(std::span<const uint8_t> component, uint32_t crc)
{
    // The CRC skips the first four bytes, where boot reads the expected value from its header
    // copy; a component shorter than a header fails.
    return component.size() >= IMAGE_HEADER_SIZE && !image_crc_mismatch(component.data() + 4, component.size() - 4, crc);
}

}  // namespace

int boot_component_readable(const BootComponent& found)
{
    return component_bounds_ok(found.layout, found.available);
}

BootVerdict decide_boot_component(int found_result, const BootComponent& found, std::span<const uint8_t> component)
{
    if (!found_result)
        return BOOT_NOTHING_BOOTABLE;
    if (!crc_right(component, load_be32(found.header_copy.data())))
        return BOOT_CRC_FAILED;
    return BOOT_SIGNATURE_DECIDES;
}

int boot_launches_diagnostics(const BootComponent& found)
{
    return found.magic == ImageType::DIAGS ? 1 : 0;
}

int rescue_image_bootable(int probed, const ComponentHeader& layout)
{
    // The form-2 flag is masked off so that both header forms of an application or diagnostics
    // image count.
    const uint32_t type = layout.common.magic & ~MAGIC_FORM2_FLAG;
    return probed && (type == ImageType::APPLICATION || type == ImageType::DIAGS) ? 1 : 0;
}

int rescue_image_fits(const ComponentHeader& layout, uint64_t partition_size)
{
    return component_bounds_ok(layout, partition_size);
}

RescueVerdict decide_rescue_image(int probed, const ComponentHeader& layout, std::span<const uint8_t> component)
{
    if (!rescue_image_bootable(probed, layout))
        return RESCUE_NOT_FOUND;
    if (!crc_right(component, layout.common.crc))
        return RESCUE_CRC_FAILED;
    // Diagnostics images launch directly; only application images go on to the recovery-slot
    // question.
    if ((layout.common.magic & ~MAGIC_FORM2_FLAG) == ImageType::DIAGS)
        return RESCUE_LAUNCH_DIAGNOSTICS;
    return RESCUE_ASK_RECOVERY_SLOT;
}
