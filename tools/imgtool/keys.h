// Public keys for judging signatures: the ones built into this build, or PEM files, each with
// its fingerprint; and the digests a stick's manifest names files by.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// SHA-256 of the DER SubjectPublicKeyInfo of a PEM public key, as lower-case hex (what
// `openssl pkey -pubin -outform DER | sha256sum` prints); empty when it is not one.
std::string public_key_fingerprint(const std::string& pem);
// MD5 of the bytes as lower-case hex, as md5sum prints it.
std::string md5_hex(std::span<const uint8_t> data);
