// AES-128/192/256 (FIPS 197) in CBC mode (NIST SP 800-38A), in place, without padding. A
// context is made for one direction and is wiped when it is released.
#pragma once

#include <cstdint>
#include <memory>

constexpr uint32_t AES_BLOCK_SIZE = 16;

struct AESCtx;

// Wipes every byte of the context, then frees it.
struct AESCtxDeleter {
    void operator()(AESCtx* ctx) const;
};
using AESCtxPtr = std::unique_ptr<AESCtx, AESCtxDeleter>;

// A CBC context for `key_len` bytes of key (16, 24 or 32) and one direction (1 encrypt,
// 0 decrypt). Null for any other key length, a missing key, or a failed allocation.
AESCtxPtr CreateAESCtx(const uint8_t* key, uint32_t key_len, int32_t encrypt);

// Encrypts or decrypts `data_len` bytes of `data` in place and leaves the last ciphertext
// block in `iv`, so that consecutive calls continue one chain. -6001 for a missing context
// or vector (or data, unless the length is 0); -7902 when the length is not a multiple of
// 16, with data and vector untouched; -7903 when the context was made for the other
// direction.
int32_t DoAES(AESCtx* ctx, uint8_t* data, uint32_t data_len, int32_t encrypt, uint8_t* iv);

// Wipes and frees the context and empties the reference; an empty reference is left alone.
int32_t DeleteAESCtx(AESCtxPtr& ctx);
