// A strict DER reader for the few structures the toolkit decodes (SubjectPublicKeyInfo,
// RSAPublicKey, DigestInfo). Only the distinguished encoding is accepted: definite lengths
// in their shortest form, single-byte tags, and no element running past its container.
#pragma once

#include <cstdint>
#include <span>

constexpr uint8_t DER_INTEGER = 0x02;
constexpr uint8_t DER_BIT_STRING = 0x03;
constexpr uint8_t DER_OCTET_STRING = 0x04;
constexpr uint8_t DER_NULL = 0x05;
constexpr uint8_t DER_OID = 0x06;
constexpr uint8_t DER_SEQUENCE = 0x30;

// Takes the next element from the front of `input`, which must carry `tag`; `content` is
// set to its contents. 0 on success, -7301 otherwise (input left unchanged then).
int32_t DER_readElement(std::span<const uint8_t>& input, uint8_t tag, std::span<const uint8_t>& content);

// An INTEGER that must be positive and minimally encoded; `magnitude` is its value without
// the sign byte, so it never starts with a zero byte. -7301 for a malformed encoding,
// -7303 for zero or a negative value.
int32_t DER_readPositiveInteger(std::span<const uint8_t>& input, std::span<const uint8_t>& magnitude);

// A NULL element, exactly 05 00.
int32_t DER_readNull(std::span<const uint8_t>& input);

// Whether the next element of `input` carries `tag` (false at the end).
bool DER_nextTagIs(std::span<const uint8_t> input, uint8_t tag);
