// Components and header records built byte by byte from the format's definition and sealed
// with the bitwise CRC, so that no image a test makes depends on the code under test.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/image_format.h"
#include "test_bytes.h"

void put_be16(Bytes& out, uint16_t v);
void put_be32(Bytes& out, uint32_t v);

// One header record; `length` overrides the stated length (-1: the real one).
Bytes header_record(uint16_t type, const Bytes& value, int length = -1);
// A REC_SIGNATURE record: u16 length, then the signature.
Bytes signature_record(const Bytes& signature);

// A well-formed component of the given form, CRC filled in. Form 2's header is
// `form2_hdr_len` bytes, zero past its fields; form 3 carries `records`.
Bytes make_component(HeaderForm form, uint32_t magic, uint32_t id, const Bytes& payload, const Bytes& records = {},
                     uint16_t form2_hdr_len = 20);
// Version 1.2.3.4: a form-3 component with the records given, and a form-1 component (no
// records, so never signed).
Bytes form3_component(uint32_t magic, const Bytes& records, const Bytes& payload);
Bytes form1_component(uint32_t magic, const Bytes& payload);

// Stores the CRC of everything after the CRC field.
void seal(Bytes& component);
// The component with another version, or another stated length, sealed again (a signature
// covers the payload only, so it stays valid).
Bytes with_version(Bytes component, uint32_t id);
Bytes with_length(Bytes component, uint32_t len);
// The component with one bit of its stored CRC wrong.
Bytes with_bad_crc(Bytes component);
