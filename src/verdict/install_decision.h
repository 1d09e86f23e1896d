// What the installer does with each component of an image file, decided from the file's bytes
// alone: which components it takes, in which order, which it passes over or refuses and why,
// where each one goes. The installer carries a decision out (its messages, questions and
// writes); imgtool check reports it.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_format.h"

struct InstallType;
struct InstallDecision;
enum InstallStep : uint8_t;
enum InstallRefusal : uint8_t;

// The installer's type of a component's magic word (bit 31 ignored), or none: another type or
// another switch's component, which the installer passes over without a word.
const InstallType* install_type_of(uint32_t magic);
// What the walk's step means to the installer; `type` is set for the known types.
InstallStep install_step(ComponentStep step, const ComponentHeader& layout, const InstallType*& type);
// The checks of a component of a known type, read whole, in the installer's order: CRC, size,
// then what follows them (signature, same version, the write) for the caller to carry out.
InstallDecision decide_install_component(const InstallType& type, const ComponentHeader& layout,
                                         std::span<const uint8_t> component, uint8_t check_version);
// The slot an answer line names: 1 or 2 by its first character, else 0.
int install_slot_answer(const char* answer);

// The boot loader keeps a copy of its component's first 16 header bytes here, in its own bytes:
// the installed boot loader's version is read from this offset of its partition.
inline constexpr uint32_t UBOOT_VERSION_OFFSET = 240;
inline constexpr uint32_t UBOOT_VERSION_END = UBOOT_VERSION_OFFSET + IMAGE_HEADER_SIZE;

enum InstallStep : uint8_t {
    // A whole component of a known type: decide it.
    INSTALL_STEP_COMPONENT,
    // Another type or another switch's component: passed over unread.
    INSTALL_STEP_PASS_OVER,
    // A component of a known type that the file does not hold whole: refused with its CRC
    // message, computed over what the file holds.
    INSTALL_STEP_CUT_SHORT,
    // The end of the file, or bytes that make no whole component of a known type (as the
    // padding of an XMODEM transfer).
    INSTALL_STEP_END,
};

enum InstallRefusal : uint8_t {
    INSTALL_PROCEEDS,
    INSTALL_BAD_CRC,
    INSTALL_TOO_BIG,
    // A boot loader too short to hold its own version: it would never count as installed and
    // be written again at every start.
    INSTALL_TOO_SMALL,
};

struct InstallType {
    uint32_t type;                  // magic word, bit 31 clear
    uint32_t limit;                 // the most it may measure; 0: no limit
    uint8_t limit_on_payload;       // the boot loader's limit counts its payload, the others the whole component
    uint8_t signature_checked;
    uint8_t payload_only;           // written from hdr_len on: the boot loader runs from its partition's first byte
    uint8_t has_installed_header;   // compared with what is installed when the version check is on
};

struct InstallDecision {
    InstallRefusal refusal = INSTALL_PROCEEDS;
    uint32_t crc = 0;           // computed over the component from its byte 4
    uint32_t measured = 0;      // what the size check compares
    uint32_t bound = 0;         // the limit passed (too big) or the least size missed (too small)
    uint8_t signature_checked = 0;
    // Skipped as the same version when the switch already holds this header: the switch's
    // writes resolve it against what is installed.
    uint8_t version_checked = 0;
    uint32_t write_offset = 0;  // the bytes written: from here...
    uint32_t write_length = 0;  // ...this many
};
