// Signed images for the tests: form-3 components built byte by byte and signed with the
// private keys of tests/keys. Signing goes through the toolkit's big numbers, because these
// tests also run where there is no OpenSSL (the PowerPC build); the host-only oracle test
// checks that the signatures equal OpenSSL's.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image_builder.h"
#include "test_bytes.h"

struct TestPrivateKey {
    Bytes modulus;           // big-endian, no leading zero
    Bytes private_exponent;  // big-endian
};

// A PKCS#8 "PRIVATE KEY" PEM file holding an RSA key; fails the test when it cannot be read.
// Needs TOOLKIT_init (base64).
TestPrivateKey load_private_key(const std::string& path);
// The test keys by name: "production", "development" (tests/keys) or "other" (a third key).
std::string test_key_path(const std::string& name);
const TestPrivateKey& test_key(const std::string& name);
// RSASSA-PKCS1-v1_5 with SHA-256 over the payload.
Bytes sign_payload(const TestPrivateKey& key, std::span<const uint8_t> payload);

// A form-3 component whose one record is the payload's signature with the named test key.
Bytes signed_component(uint32_t magic, const Bytes& payload, const std::string& key_name = "production");
// The same for an APPLICATION component.
Bytes signed_application(const std::string& key_name, const Bytes& payload);
