// What the switch does with an image it boots: a slot's or the stick's OS image (the boot
// search, then the CRC, then the signature), and the rescue partition's image (diagnostics, or a
// recovery application the operator may copy into a slot). The boot code carries a decision
// out; imgtool check reports it.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_format.h"

enum BootVerdict : uint8_t;
enum RescueVerdict : uint8_t;

// 1 when the component the boot search found can be read whole: possible lengths that stay
// inside the file.
int boot_component_readable(const BootComponent& found);
// `found_result` is the boot search's; `component` holds the found component whole, or nothing
// when it could not be read whole.
BootVerdict decide_boot_component(int found_result, const BootComponent& found, std::span<const uint8_t> component);
// 1 when the found component starts as a diagnostics application.
int boot_launches_diagnostics(const BootComponent& found);

// 1 when the rescue partition's first 24 bytes (`probed` 0 when they could not be read) start a
// component the rescue boot takes: an application or a diagnostics image.
int rescue_image_bootable(int probed, const ComponentHeader& layout);
// 1 when its lengths are possible and stay inside a partition of `partition_size` bytes.
int rescue_image_fits(const ComponentHeader& layout, uint64_t partition_size);
// `component` holds the partition's component whole, or nothing when it could not be read.
RescueVerdict decide_rescue_image(int probed, const ComponentHeader& layout, std::span<const uint8_t> component);

enum BootVerdict : uint8_t {
    BOOT_NOTHING_BOOTABLE,   // no application or diagnostics component of this switch type
    BOOT_CRC_FAILED,         // including a component the file does not hold whole
    BOOT_SIGNATURE_DECIDES,  // the CRC is right: the signature policy has the last word
};

enum RescueVerdict : uint8_t {
    RESCUE_NOT_FOUND,
    RESCUE_CRC_FAILED,
    RESCUE_LAUNCH_DIAGNOSTICS,
    // A recovery application: the operator is asked for a slot to copy it into; it boots anyway.
    RESCUE_ASK_RECOVERY_SLOT,
};
