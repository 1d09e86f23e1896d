/*
 * Decides what the installer does with each component of an image file. A fixed table gives each
 * installable type its size limit and handling; install_type_of looks a magic word up in it.
 * install_step turns the image walk's step into the installer's next move, and sets the type for
 * the known ones. For a whole component of a known type, decide_install_component checks its CRC,
 * then its size, then the boot loader's minimum length, and says what to write.
 */
#include "verdict/install_decision.h"

namespace {

constexpr InstallType INSTALL_TYPES[] = {
    {ImageType::UBOOT, 0x80000, 1, 0, 1, 1},
    {ImageType::KERNEL, 0x800000, 0, 1, 0, 1},
    {ImageType::RFS, 0xA00000, 0, 1, 0, 1},
    {ImageType::DFT, 0x40000, 0, 1, 0, 1},
    {ImageType::DIAGS, 0xA00000, 0, 0, 0, 1},
    {ImageType::APPLICATION, 0, 0, 1, 0, 1},
    {ImageType::NOS_APPLICATION, 0, 0, 0, 1, 0},
};

}  // namespace

const InstallType* install_type_of(uint32_t magic)
{
    for (const InstallType& type : INSTALL_TYPES) {
        // Bit 31 is masked off, so a form-2 component and a plain one of the same type share one
        // entry.
        if (type.type == (magic & ~MAGIC_FORM2_FLAG))
            return &type;
    }
    return nullptr;
}

InstallStep install_step(ComponentStep step, const ComponentHeader& layout, const InstallType*& type)
{
    type = nullptr;
    // Any walk step other than found or malformed ends the install.
    if (step != COMPONENT_FOUND && step != COMPONENT_MALFORMED)
        return INSTALL_STEP_END;
    // No alternate-type record is consulted: another switch's component matches no type.
    type = install_type_of(layout.common.magic);
    // A malformed component of a known type is refused, while an unknown one stops the walk.
    if (step == COMPONENT_MALFORMED)
        return type != nullptr ? INSTALL_STEP_CUT_SHORT : INSTALL_STEP_END;
    return type != nullptr ? INSTALL_STEP_COMPONENT : INSTALL_STEP_PASS_OVER;
}

InstallDecision decide_install_component(const InstallType& type, const ComponentHeader& layout,
                                         std::span<const uint8_t> component, uint8_t check_version)
{
    InstallDecision decision;
    // The walk has checked the lengths against the bytes, so the component is at least 16 long.
    decision.crc = image_crc32(component.data() + 4, component.size() - 4, 0xFFFFFFFF);
    if (decision.crc != layout.common.crc) {
        decision.refusal = INSTALL_BAD_CRC;
        return decision;
    }
    const auto total = static_cast<uint32_t>(component.size());
    // The boot loader's payload is measured against 0x80000, and a kernel's whole component
    // against 0x800000.
    decision.measured = type.limit_on_payload ? layout.payload_len : total;
    if (type.limit != 0 && decision.measured > type.limit) {
        decision.refusal = INSTALL_TOO_BIG;
        decision.bound = type.limit;
        return decision;
    }
    // A boot loader must reach past its version copy: payload_len at least 240 plus the header
    // size. The stored measure becomes payload_len.
    if (type.type == ImageType::UBOOT && layout.payload_len < UBOOT_VERSION_END) {
        decision.refusal = INSTALL_TOO_SMALL;
        decision.measured = layout.payload_len;
        decision.bound = UBOOT_VERSION_END;
        return decision;
    }
    decision.signature_checked = type.signature_checked;
    // The version is compared only when the caller asks for it and the type has an installed
    // header.
    decision.version_checked = check_version && type.has_installed_header ? 1 : 0;
    // A boot loader is written from hdr_len, payload_len bytes; other types are written whole from
    // byte 0.
    decision.write_offset = type.payload_only ? layout.hdr_len : 0;
    decision.write_length = type.payload_only ? layout.payload_len : total;
    return decision;
}

int install_slot_answer(const char* answer)
{
    // "2\n" gives 2, while null, "" or "3" give 0.
    if (answer != nullptr && (answer[0] == '1' || answer[0] == '2'))
        return answer[0] - '0';
    return 0;
}
