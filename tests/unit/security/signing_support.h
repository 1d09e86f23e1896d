// Images for the security tests: form-3 components built byte by byte and signed with the
// private keys of tests/keys. Signing goes through the toolkit's big numbers, because these
// tests also run where there is no OpenSSL (the PowerPC build); the host-only oracle test
// checks that the signatures equal OpenSSL's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "test_bytes.h"

struct TestPrivateKey {
    Bytes modulus;           // big-endian, no leading zero
    Bytes private_exponent;  // big-endian
};

// A PKCS#8 "PRIVATE KEY" PEM file holding an RSA key; fails the test when it cannot be read.
// Needs TOOLKIT_init (base64).
TestPrivateKey load_private_key(const std::string& path);
// The test keys by name: "production", "development" (tests/keys) or "other" (a third key).
const TestPrivateKey& test_key(const std::string& name);
// RSASSA-PKCS1-v1_5 with SHA-256 over the payload.
Bytes sign_payload(const TestPrivateKey& key, std::span<const uint8_t> payload);

// One header record; `length` overrides the stated length (-1: the real one).
Bytes header_record(uint16_t type, const Bytes& value, int length = -1);
// The value of a REC_SIGNATURE record: u16 length, then the signature.
Bytes signature_record(const Bytes& signature);
// A form-3 component with the records given, its lengths consistent and its CRC sealed.
Bytes form3_component(uint32_t magic, const Bytes& records, const Bytes& payload);
// A form-1 component (no records, so never signed).
Bytes form1_component(uint32_t magic, const Bytes& payload);
// A form-3 APPLICATION component signed with the named test key.
Bytes signed_application(const std::string& key_name, const Bytes& payload);
