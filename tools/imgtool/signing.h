// What only a signer does: RSA private keys, through OpenSSL's libcrypto. Checking a
// signature is the device's own code (inspect.h), never this.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Largest RSA modulus the switch's toolkit verifies against: 4096 bits.
constexpr size_t MAX_SIGNATURE_LEN = 512;

// RSASSA-PKCS1-v1_5 with SHA-256 over `payload` with the RSA private key in the PEM file
// `key_path`; also gives the key's public half as PEM, to check the result with. False with
// `error` (a sentence, without the file name) when the key cannot be used.
bool sign_payload(const std::string& key_path, std::span<const uint8_t> payload, std::vector<uint8_t>& signature,
                  std::string& public_pem, std::string& error);
