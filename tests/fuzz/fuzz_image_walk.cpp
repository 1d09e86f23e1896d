// The image reader on arbitrary bytes: the boot search over the input as a whole file, the
// record walk and signature lookup over the input as a header, and for a found component the
// bounds check, the whole read the boot path makes and the CRC, checked against a plain
// bit-by-bit CRC.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "image/image_format.h"
#include "platform/byte_order.h"
#include "platform/handles.h"
#include "tests/common/bitwise_crc.h"

namespace {

[[noreturn]] void finding(const char* what)
{
    fuzz_finding("fuzz_image_walk", what);
}

bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole)
{
    if (part.empty())
        return true;
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Reads every byte, so that a span pointing outside its buffer trips the address sanitizer
// even where the pointer comparison above cannot see it.
uint8_t touch(std::span<const uint8_t> bytes)
{
    uint8_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint8_t>(sum + b);
    return sum;
}

void walk_records(std::span<const uint8_t> header)
{
    RecordIterator it = header_records_begin(header);
    HeaderRecord record;
    RecordStep step;
    size_t steps = 0;
    while ((step = header_records_next(it, record)) == RECORD_FOUND) {
        // Each record takes at least its own 4 header bytes, so a walk with more steps loops.
        if (++steps > header.size() / RECORD_HEADER_SIZE + 1)
            finding("record walk does not advance");
        if (record.length < RECORD_HEADER_SIZE || record.offset + record.length > header.size())
            finding("record runs outside the header");
        if (record.value.data() != header.data() + record.offset + RECORD_HEADER_SIZE
            || record.value.size() != size_t{record.length} - RECORD_HEADER_SIZE)
            finding("record value is not the record's own bytes");
        touch(record.value);
        std::span<const uint8_t> signature;
        if (signature_record_bytes(record, signature) && !inside(signature, record.value))
            finding("signature bytes outside their record");
        touch(signature);
        uint32_t magic = 0;
        alt_type_record_magic(record, magic);
    }
    if (header_records_next(it, record) != step)
        finding("record walk changed its answer after it ended");

    std::span<const uint8_t> signature;
    const SignatureLookup lookup = find_signature_record(header, signature);
    if (lookup == SIGNATURE_FOUND ? !inside(signature, header) : !signature.empty())
        finding("find_signature_record gave bytes outside the header");
    touch(signature);
}

void check_crc(const uint8_t* data, size_t length)
{
    if (image_crc32(data, length, 0xFFFFFFFF) != bitwise_crc(data, length, 0xFFFFFFFF))
        finding("image_crc32 differs from the bitwise CRC");
}

void search_file(const uint8_t* data, size_t size)
{
    // fmemopen refuses an empty buffer; an empty file holds nothing to find anyway.
    if (size == 0)
        return;
    std::vector<uint8_t> bytes(data, data + size);
    UniqueFile file(fmemopen(bytes.data(), bytes.size(), "rb"));
    if (!file)
        return;
    BootComponent found;
    if (!find_boot_component(file.get(), found))
        return;

    if (found.offset + COMPONENT_PROBE_SIZE > size || found.available != size - found.offset)
        finding("found component lies outside the file");
    if (std::ftell(file.get()) != static_cast<long>(found.offset))
        finding("file not positioned at the found component");
    if (std::memcmp(found.header_copy.data(), data + found.offset, IMAGE_HEADER_SIZE) != 0)
        finding("header copy differs from the file");

    if (!component_bounds_ok(found.layout, found.available))
        return;
    const uint64_t total = component_total(found.layout);
    if (found.offset + total > size || total < found.layout.hdr_len || found.layout.hdr_len < IMAGE_HEADER_SIZE)
        finding("component_bounds_ok accepted a component that does not fit");

    // The boot path's whole read of the component.
    ByteBuffer component = allocate_bytes(static_cast<size_t>(total));
    if (!component)
        return;
    if (std::fread(component.get(), 1, static_cast<size_t>(total), file.get()) != total)
        finding("a component inside the file could not be read whole");
    const uint32_t expected = load_be32(found.header_copy.data());
    const int mismatch = image_crc_mismatch(component.get() + 4, static_cast<size_t>(total) - 4, expected);
    if (mismatch != (bitwise_crc(component.get() + 4, static_cast<size_t>(total) - 4, 0xFFFFFFFF) != expected))
        finding("image_crc_mismatch differs from the bitwise CRC");

    const std::span<const uint8_t> whole(component.get(), static_cast<size_t>(total));
    walk_records(whole.first(found.layout.hdr_len));
    uint32_t magic = 0;
    effective_image_magic(found.layout, whole, magic);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> input(data, size);
    walk_records(input);

    ComponentHeader component;
    if (parse_image_header(input, component)) {
        component_bounds_ok(component, size);
        uint32_t magic = 0;
        effective_image_magic(component, input, magic);
    }

    search_file(data, size);

    // Every alignment of the braided CRC's words and tail.
    check_crc(data, size);
    if (size > 0)
        check_crc(data + size % 8, size - size % 8);
    return 0;
}
