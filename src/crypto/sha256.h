// SHA-256 (FIPS 180-4): the one-shot digest the image checks use, and the incremental form
// under it for callers that hash data in pieces.
#pragma once

#include <array>
#include <cstdint>

constexpr uint32_t SHA256_DIGEST_SIZE = 32;
constexpr uint32_t SHA256_BLOCK_SIZE = 64;

// Digest of `data_len` bytes into `digest` (at least 32 bytes). The digest length is set to 0
// first and to 32 on success. -6001 when data, digest or digest_len is missing.
int32_t IMGSIGN_computeSHA256(const uint8_t* data, uint32_t data_len, uint8_t* digest,
                              uint32_t* digest_len);

struct Sha256Context {
    std::array<uint32_t, 8> state;
    std::array<uint8_t, SHA256_BLOCK_SIZE> pending;
    uint32_t pending_len;
    uint64_t total_len;
};

void SHA256_initDigest(Sha256Context& ctx);
void SHA256_updateDigest(Sha256Context& ctx, const uint8_t* data, uint64_t len);
void SHA256_finalDigest(Sha256Context& ctx, uint8_t* digest);
