/*
 * Decodes the image container and walks it at two levels. components_begin measures the file, then
 * each components_next reads a component's first 24 bytes, decodes them with parse_image_header,
 * judges them with component_bounds_ok and steps the walk past the component. Within a form-3
 * header, header_records_begin and header_records_next walk the type-length records that follow
 * the 24 fixed bytes, and the signature and alternate-type lookups are built on that walk.
 * search_boot_component joins both walks, reading a form-3 header in full only when its stored
 * switch type differs, and find_boot_component prints the header errors it counted.
 */
#include "image/image_format.h"

#include <algorithm>
#include <vector>

#include "platform/byte_order.h"

namespace {

// Totals above 32 bits are rejected even when the file is large enough to hold them.
constexpr uint64_t MAX_COMPONENT_TOTAL = 0xFFFFFFFF;

}  // namespace

ImageHeader decode_image_header(std::span<const uint8_t, 16> bytes)
{
    ImageHeader header;
    header.crc = load_be32(bytes.data());
    header.len = load_be32(bytes.data() + 4);
    header.magic = load_be32(bytes.data() + 8);
    header.id = load_be32(bytes.data() + 12);
    return header;
}

int parse_image_header(std::span<const uint8_t> first24, ComponentHeader& out)
{
    // A short probe leaves `out` untouched.
    if (first24.size() < COMPONENT_PROBE_SIZE)
        return 0;
    out.common = decode_image_header(first24.first<16>());
    // "HDR3" is tested before the form-2 flag, so a component showing both is form 3.
    if (load_be32(first24.data() + 16) == HDR3_MAGIC) {
        out.form = HEADER_FORM_3;
        out.hdr_len = load_be16(first24.data() + 22);
        // The form-3 len counts from offset 16: len 100 and hdr_len 40 give a payload of 76 and a
        // total of 116, which is len + 16. An hdr_len above len + 16 wraps this in 32 bits;
        // component_bounds_ok rejects that case.
        out.payload_len = out.common.len - out.hdr_len + 16;
    } else if ((out.common.magic & MAGIC_FORM2_FLAG) != 0) {
        out.form = HEADER_FORM_2;
        out.hdr_len = load_be16(first24.data() + 18);
        out.payload_len = out.common.len;
    } else {
        out.form = HEADER_FORM_1;
        // Form 1 has only the 16 common bytes, so its total is 16 + len.
        out.hdr_len = IMAGE_HEADER_SIZE;
        out.payload_len = out.common.len;
    }
    return 1;
}

uint64_t component_total(const ComponentHeader& component)
{
    return uint64_t{component.hdr_len} + component.payload_len;
}

int component_bounds_ok(const ComponentHeader& component, uint64_t available)
{
    switch (component.form) {
    case HEADER_FORM_1:
        if (component.hdr_len != IMAGE_HEADER_SIZE)
            return 0;
        break;
    case HEADER_FORM_2:
        // The form-2 header holds its own length at offset 18.
        if (component.hdr_len < 20)
            return 0;
        break;
    case HEADER_FORM_3:
        // Below 24 the header would not hold "HDR3" and its own length; beyond len + 16 the
        // payload length has wrapped.
        if (component.hdr_len < COMPONENT_PROBE_SIZE || component.hdr_len > uint64_t{component.common.len} + 16)
            return 0;
        break;
    default:
        return 0;
    }
    const uint64_t total = component_total(component);
    // For example, hdr_len 24 and payload 1000 with 500 bytes available gives 0.
    if (total > MAX_COMPONENT_TOTAL || total > available)
        return 0;
    return 1;
}

RecordIterator header_records_begin(std::span<const uint8_t> header)
{
    RecordIterator it;
    it.header = header;
    // Records begin after the 24 fixed bytes that parse_image_header decodes.
    it.offset = COMPONENT_PROBE_SIZE;
    return it;
}

RecordStep header_records_next(RecordIterator& it, HeaderRecord& record)
{
    // Once malformed, the iterator stays so, and later calls do not inspect the bytes again.
    if (it.malformed)
        return RECORD_MALFORMED;
    if (it.offset >= it.header.size())
        return RECORD_END;
    const size_t left = it.header.size() - it.offset;
    if (left < RECORD_HEADER_SIZE) {
        it.malformed = true;
        return RECORD_MALFORMED;
    }
    const uint8_t* at = it.header.data() + it.offset;
    const uint16_t length = load_be16(at + 2);
    // A length below 4 would leave the offset where it is (0) or inside the record's own header,
    // so the walk could repeat without end.
    if (length < RECORD_HEADER_SIZE || length > left) {
        it.malformed = true;
        return RECORD_MALFORMED;
    }
    record.type = load_be16(at);
    record.length = length;
    record.value = it.header.subspan(it.offset + RECORD_HEADER_SIZE, length - RECORD_HEADER_SIZE);
    record.offset = it.offset;
    it.offset += length;
    return RECORD_FOUND;
}

int signature_record_bytes(const HeaderRecord& record, std::span<const uint8_t>& signature)
{
    if (record.value.size() < 2)
        return 0;
    const uint16_t sig_len = load_be16(record.value.data());
    // The size is at least 2 here, so the subtraction cannot wrap.
    if (sig_len > record.value.size() - 2)
        return 0;
    signature = record.value.subspan(2, sig_len);
    return 1;
}

int alt_type_record_magic(const HeaderRecord& record, uint32_t& magic)
{
    if (record.value.size() < 4)
        return 0;
    magic = load_be32(record.value.data());
    return 1;
}

SignatureLookup find_signature_record(std::span<const uint8_t> header, std::span<const uint8_t>& signature)
{
    SignatureLookup result = SIGNATURE_NONE;
    signature = {};
    RecordIterator it = header_records_begin(header);
    HeaderRecord record;
    RecordStep step;
    // The walk goes on past each match, so a later signature record replaces an earlier one, and a
    // damaged later record clears a good earlier one.
    while ((step = header_records_next(it, record)) == RECORD_FOUND) {
        if (record.type != REC_SIGNATURE)
            continue;
        if (signature_record_bytes(record, signature)) {
            result = SIGNATURE_FOUND;
        } else {
            signature = {};
            result = SIGNATURE_DAMAGED;
        }
    }
    // A chain broken before any signature record is a damaged header, not an unsigned one: the
    // signature may well sit behind the break.
    if (step == RECORD_MALFORMED && result == SIGNATURE_NONE)
        result = SIGNATURE_DAMAGED;
    return result;
}

int effective_image_magic(const ComponentHeader& component, std::span<const uint8_t> header, uint32_t& magic)
{
    magic = component.common.magic & ~MAGIC_FORM2_FLAG;
    if (component.form != HEADER_FORM_3 || (component.common.magic & SWITCH_TYPE_MASK) == SWITCH_TYPE_CODE)
        return 1;
    // Bytes past hdr_len belong to the payload and are not walked as records.
    if (header.size() > component.hdr_len)
        header = header.first(component.hdr_len);
    RecordIterator it = header_records_begin(header);
    HeaderRecord record;
    for (;;) {
        switch (header_records_next(it, record)) {
        case RECORD_END:
            return 1;
        case RECORD_MALFORMED:
            return 0;
        case RECORD_FOUND:
            break;
        }
        uint32_t alt = 0;
        if (record.type == REC_ALT_TYPE && alt_type_record_magic(record, alt)
            && (alt & SWITCH_TYPE_MASK) == SWITCH_TYPE_CODE) {
            magic = alt & ~MAGIC_FORM2_FLAG;
            return 1;
        }
    }
}

int components_begin(FILE* file, ComponentIterator& it)
{
    it = ComponentIterator{};
    // The position is left at the end of the file; components_next seeks before each read.
    if (fseeko(file, 0, SEEK_END) != 0)
        return 0;
    const off_t end = ftello(file);
    if (end < 0)
        return 0;
    it.file = file;
    it.size = static_cast<uint64_t>(end);
    return 1;
}

ComponentStep components_next(ComponentIterator& it, FileComponent& component)
{
    // The offset only advances by totals that component_bounds_ok held within the bytes left, so
    // it never passes the size and this cannot wrap.
    const uint64_t left = it.size - it.offset;
    if (left < COMPONENT_PROBE_SIZE)
        return COMPONENT_END;
    // Inside the measured file, so the offset fits an off_t.
    if (fseeko(it.file, static_cast<off_t>(it.offset), SEEK_SET) != 0
        || std::fread(component.probe.data(), 1, component.probe.size(), it.file) != component.probe.size())
        return COMPONENT_UNREADABLE;
    // The probe is always 24 bytes, so the decode cannot fail and its result is ignored.
    parse_image_header(component.probe, component.layout);
    component.offset = it.offset;
    component.available = left;
    // Lengths that cannot be right give no trustworthy place for the next component.
    if (!component_bounds_ok(component.layout, left))
        return COMPONENT_MALFORMED;
    it.offset += component_total(component.layout);
    return COMPONENT_FOUND;
}

int find_boot_component(FILE* file, BootComponent& found)
{
    const int result = search_boot_component(file, found);
    for (int i = 0; i < found.header_errors; ++i)
        std::fputs("Image header error\n", stderr);
    return result;
}

int search_boot_component(FILE* file, BootComponent& found)
{
    found = BootComponent{};
    ComponentIterator it;
    if (!components_begin(file, it))
        return 0;
    FileComponent component;
    for (;;) {
        // The type decides before the lengths: a bootable component that does not fit is the
        // caller's to report.
        const ComponentStep step = components_next(it, component);
        // A malformed component is still typed, so a bootable one whose lengths do not fit is
        // returned; for any other type the check at the loop's end stops the search.
        if (step != COMPONENT_FOUND && step != COMPONENT_MALFORMED)
            return 0;
        const ComponentHeader& layout = component.layout;
        uint32_t magic = layout.common.magic & ~MAGIC_FORM2_FLAG;
        if (layout.form == HEADER_FORM_3 && (layout.common.magic & SWITCH_TYPE_MASK) != SWITCH_TYPE_CODE) {
            // hdr_len is 16-bit, so this buffer stays small whatever the image says.
            std::vector<uint8_t> header(layout.hdr_len);
            size_t got = 0;
            // If the seek fails, `got` stays 0 and the empty header walk ends at once, keeping the
            // component's own type. A short read cuts the header, and a record left partial there
            // counts as an error.
            if (fseeko(file, static_cast<off_t>(component.offset), SEEK_SET) == 0)
                got = std::fread(header.data(), 1, header.size(), file);
            if (!effective_image_magic(layout, std::span<const uint8_t>(header.data(), got), magic))
                ++found.header_errors;
        }
        // Set on every pass, so a failed search leaves the type of the last component examined.
        found.magic = magic;

        if (magic == ImageType::APPLICATION || magic == ImageType::DIAGS) {
            found.layout = layout;
            std::copy(component.probe.begin(), component.probe.begin() + IMAGE_HEADER_SIZE, found.header_copy.begin());
            found.offset = component.offset;
            found.available = component.available;
            // The header reads above moved the file position, so it is set back to the component's
            // first byte.
            if (fseeko(file, static_cast<off_t>(component.offset), SEEK_SET) != 0)
                return 0;
            return 1;
        }
        if (step == COMPONENT_MALFORMED)
            return 0;
    }
}
