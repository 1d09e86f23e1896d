// The image container: components of ImageHeader plus payload, laid back to back, each
// guarded by a CRC-32 over its bytes from offset 4 on. Every reader of images decodes them here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "image/crc32.h"

// Operations first; the records they work on follow.

struct ImageHeader;
struct ComponentHeader;
struct HeaderRecord;
struct RecordIterator;
struct ComponentIterator;
struct FileComponent;
struct BootComponent;
enum RecordStep : uint8_t;
enum ComponentStep : uint8_t;
enum SignatureLookup : uint8_t;

// The 16 common header bytes as numbers.
ImageHeader decode_image_header(std::span<const uint8_t, 16> bytes);
// Decodes the first 24 bytes of a component by the table of forms, without judging the
// lengths (see component_bounds_ok). 1 done, 0 when fewer than 24 bytes are given.
int parse_image_header(std::span<const uint8_t> first24, ComponentHeader& out);
// hdr_len + payload_len, summed without wrapping.
uint64_t component_total(const ComponentHeader& component);
// 1 when the decoded lengths are possible and the component fits in the `available` bytes
// that follow its start, 0 otherwise. Every consumer checks this before allocating or reading
// the component: hdr_len covers its form's fixed fields (16, 20, 24 bytes), a form-3 len is at
// least hdr_len - 16, and the total stays within 32 bits.
int component_bounds_ok(const ComponentHeader& component, uint64_t available);

// Walk of the HeaderRecord chain in a form-3 header of `header.size()` (hdr_len) bytes.
RecordIterator header_records_begin(std::span<const uint8_t> header);
RecordStep header_records_next(RecordIterator& it, HeaderRecord& record);

// Walk of the components of an image file from its first byte. Begin measures the file: 1, or
// 0 when it cannot be measured (errno says why). Each next reads a component's first 24 bytes,
// decodes them and judges the lengths against what the file holds; the file's position
// afterwards is the walk's own, so a caller seeks before reading the component itself.
int components_begin(FILE* file, ComponentIterator& it);
ComponentStep components_next(ComponentIterator& it, FileComponent& component);

// The signature bytes of a REC_SIGNATURE record: 1, or 0 when its stated length overruns the record.
int signature_record_bytes(const HeaderRecord& record, std::span<const uint8_t>& signature);
// The magic word of a REC_ALT_TYPE record: 1, or 0 when the record is too short to hold one.
int alt_type_record_magic(const HeaderRecord& record, uint32_t& magic);
// The last REC_SIGNATURE record of a header; a malformed record ends the walk, keeping what
// was found before it. A walk that breaks before any signature record was found is
// SIGNATURE_DAMAGED.
SignatureLookup find_signature_record(std::span<const uint8_t> header, std::span<const uint8_t>& signature);
// The type word the boot search compares: bit 31 cleared, and for a form-3 component of another
// switch type the first REC_ALT_TYPE record naming this switch type. `header` holds the
// component's first bytes, up to hdr_len. Returns 0 when a malformed record ended the walk
// (magic then keeps the component's own type), 1 otherwise.
int effective_image_magic(const ComponentHeader& component, std::span<const uint8_t> header, uint32_t& magic);

// Searches an image file, open and positioned at its start, for the first APPLICATION or DIAGS
// component. 1 found: the file is positioned at that component's first byte and `found`
// describes it; the caller checks component_bounds_ok(found.layout, found.available) before
// reading it whole. 0 not found: found.magic holds the effective type of the last component
// examined (0 when none), and a component whose lengths cannot locate the next one ends the
// search.
int find_boot_component(FILE* file, BootComponent& found);
// The same search, saying nothing: the records that ended a walk of an alternate-type header
// are counted in found.header_errors, where find_boot_component prints "Image header error".
int search_boot_component(FILE* file, BootComponent& found);

inline constexpr uint32_t SWITCH_TYPE_CODE = 0x6B7261;
inline constexpr uint32_t SWITCH_TYPE_MASK = 0x00FFFFFF;
inline constexpr uint32_t MAGIC_FORM2_FLAG = 0x80000000;
inline constexpr uint32_t HDR3_MAGIC = 0x48445233;  // "HDR3" at offset 16
inline constexpr size_t IMAGE_HEADER_SIZE = 16;
inline constexpr size_t COMPONENT_PROBE_SIZE = 24;  // what every reader fetches first
inline constexpr size_t RECORD_HEADER_SIZE = 4;

// Full magic words (bit 31 clear) of the image types.
namespace ImageType {
inline constexpr uint32_t APPLICATION = 0x016B7261;
inline constexpr uint32_t UBOOT = 0x026B7261;
inline constexpr uint32_t KERNEL = 0x036B7261;
inline constexpr uint32_t RFS = 0x046B7261;
inline constexpr uint32_t DFT = 0x056B7261;
inline constexpr uint32_t DIAGS = 0x066B7261;
inline constexpr uint32_t NOS_APPLICATION = 0x086B7261;
}

// The type codes alone: bits 24..30 of magic.
namespace ImageTypeCode {
inline constexpr uint8_t APPLICATION = 0x01;
inline constexpr uint8_t UBOOT = 0x02;
inline constexpr uint8_t KERNEL = 0x03;
inline constexpr uint8_t RFS = 0x04;
inline constexpr uint8_t DFT = 0x05;
inline constexpr uint8_t DIAGS = 0x06;
inline constexpr uint8_t NOS_APPLICATION = 0x08;
}

inline constexpr uint8_t image_type_code(uint32_t magic)
{
    return static_cast<uint8_t>((magic >> 24) & 0x7F);
}

inline constexpr uint32_t image_magic(uint8_t type_code, uint32_t switch_type)
{
    return (uint32_t{type_code} & 0x7F) << 24 | (switch_type & SWITCH_TYPE_MASK);
}

enum HeaderForm : uint8_t {
    HEADER_FORM_1 = 1,
    HEADER_FORM_2 = 2,
    HEADER_FORM_3 = 3,
};

inline constexpr uint16_t REC_SIGNATURE = 3;
inline constexpr uint16_t REC_ALT_TYPE = 6;

struct ImageHeader {
    uint32_t crc = 0;
    uint32_t len = 0;
    uint32_t magic = 0;  // as stored, bit 31 included
    uint32_t id = 0;     // version, most significant byte first
};

struct ComponentHeader {
    ImageHeader common;
    HeaderForm form = HEADER_FORM_1;
    uint32_t hdr_len = 0;
    uint32_t payload_len = 0;  // as the format computes it, modulo 2^32
};

struct HeaderRecord {
    uint16_t type = 0;
    uint16_t length = 0;                 // whole record, its 4 header bytes included
    std::span<const uint8_t> value;      // length - 4 bytes, inside the header
    size_t offset = 0;                   // of the record within the header
};

enum RecordStep : uint8_t {
    RECORD_FOUND,
    RECORD_END,
    // A record whose header does not fit, whose length is below its own header (zero
    // included) or that runs past hdr_len. Every later step gives the same answer.
    RECORD_MALFORMED,
};

struct RecordIterator {
    std::span<const uint8_t> header;
    size_t offset = 0;
    bool malformed = false;
};

enum ComponentStep : uint8_t {
    // A whole component inside the file; the walk has stepped past it.
    COMPONENT_FOUND,
    // Fewer than 24 bytes remain where the next component would start (none when the last
    // component ends the file exactly).
    COMPONENT_END,
    // A component whose lengths are impossible or run past the end of the file: decoded, but
    // nothing locates the one after it, so every later step gives the same answer.
    COMPONENT_MALFORMED,
    // The file could not be read where the component starts (a read error, or it shrank).
    COMPONENT_UNREADABLE,
};

struct ComponentIterator {
    FILE* file = nullptr;
    uint64_t size = 0;    // of the file, measured by components_begin
    uint64_t offset = 0;  // where the next component starts
};

struct FileComponent {
    ComponentHeader layout;                                // decoded from the first 24 bytes
    std::array<uint8_t, COMPONENT_PROBE_SIZE> probe{};     // those bytes as stored
    uint64_t offset = 0;                                   // of the component within the file
    uint64_t available = 0;                                // bytes from its start to the end of the file
};

enum SignatureLookup : uint8_t {
    SIGNATURE_NONE,
    SIGNATURE_FOUND,
    // The last REC_SIGNATURE record states more bytes than it holds, or the chain broke
    // before any signature record.
    SIGNATURE_DAMAGED,
};

struct BootComponent {
    ComponentHeader layout;                // decoded from the component's first 24 bytes
    uint32_t magic = 0;                    // effective type word
    std::array<uint8_t, IMAGE_HEADER_SIZE> header_copy{};  // first 16 bytes as stored
    uint64_t offset = 0;                   // of the component within the file
    uint64_t available = 0;                // bytes from the component's start to the end of the file
    int header_errors = 0;                 // alternate-type record walks ended by a malformed record
};
