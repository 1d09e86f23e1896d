/*
 * Builds component images and header records byte by byte in big-endian order. make_component lays
 * out one of three header forms, appends the payload and calls seal. The with_* helpers each patch
 * one field of a finished component and reseal it, so only that field differs from the original.
 * The CRC takes the first four bytes and covers everything after them, so any edit past byte 4
 * must be followed by seal; with_bad_crc leaves it unsealed on purpose.
 */
#include "image_builder.h"

#include "platform/byte_order.h"
#include "tests/common/bitwise_crc.h"

namespace {

constexpr uint32_t TEST_VERSION = 0x01020304;

}  // namespace

void put_be16(Bytes& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_be32(Bytes& out, uint32_t v)
{
    put_be16(out, static_cast<uint16_t>(v >> 16));
    put_be16(out, static_cast<uint16_t>(v));
}

Bytes header_record(uint16_t type, const Bytes& value, int length)
{
    Bytes out;
    put_be16(out, type);
    // A negative length stands for the true record length: the value plus the 4 bytes of type and
    // length fields, so a 3-byte value gives 7.
    put_be16(out, static_cast<uint16_t>(length < 0 ? static_cast<int>(value.size()) + 4 : length));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes signature_record(const Bytes& signature)
{
    Bytes value;
    put_be16(value, static_cast<uint16_t>(signature.size()));
    value.insert(value.end(), signature.begin(), signature.end());
    return header_record(REC_SIGNATURE, value);
}

Bytes make_component(HeaderForm form, uint32_t magic, uint32_t id, const Bytes& payload, const Bytes& records,
                     uint16_t form2_hdr_len)
{
    Bytes out;
    // Four zero bytes hold the CRC's place until seal overwrites them.
    put_be32(out, 0);
    if (form == HEADER_FORM_1) {
        put_be32(out, static_cast<uint32_t>(payload.size()));
        put_be32(out, magic);
        put_be32(out, id);
    } else if (form == HEADER_FORM_2) {
        put_be32(out, static_cast<uint32_t>(payload.size()));
        put_be32(out, magic | MAGIC_FORM2_FLAG);
        put_be32(out, id);
        put_be16(out, 0);
        put_be16(out, form2_hdr_len);
        // Pads the header with zeros up to form2_hdr_len; the fields above already take 20 bytes,
        // so the default adds nothing.
        out.resize(form2_hdr_len, 0);
    } else {
        // Form 3's header is 24 fixed bytes followed by the records.
        const uint16_t hdr_len = static_cast<uint16_t>(24 + records.size());
        // The stated length counts the header beyond its first 16 bytes, plus the payload: 10
        // bytes of records and a 100-byte payload give hdr_len 34 and a length of 18 + 100 = 118.
        put_be32(out, static_cast<uint32_t>(hdr_len - 16 + payload.size()));
        put_be32(out, magic);
        put_be32(out, id);
        put_be32(out, HDR3_MAGIC);
        put_be16(out, 0);
        put_be16(out, hdr_len);
        out.insert(out.end(), records.begin(), records.end());
    }
    out.insert(out.end(), payload.begin(), payload.end());
    seal(out);
    return out;
}

Bytes form3_component(uint32_t magic, const Bytes& records, const Bytes& payload)
{
    return make_component(HEADER_FORM_3, magic, TEST_VERSION, payload, records);
}

Bytes form1_component(uint32_t magic, const Bytes& payload)
{
    return make_component(HEADER_FORM_1, magic, TEST_VERSION, payload);
}

void seal(Bytes& component)
{
    store_be32(component.data(), bitwise_crc(component.data() + 4, component.size() - 4, 0xFFFFFFFF));
}

Bytes with_version(Bytes component, uint32_t id)
{
    // Offset 12 is the id in every form, after the CRC, length and magic.
    store_be32(component.data() + 12, id);
    seal(component);
    return component;
}

Bytes with_length(Bytes component, uint32_t len)
{
    // Offset 4 is the stated length field.
    store_be32(component.data() + 4, len);
    seal(component);
    return component;
}

Bytes with_bad_crc(Bytes component)
{
    component[0] ^= 0x01;
    return component;
}
