// Status codes of the signing toolkit: 0 success, every failure negative. Callers only test
// for zero, so the finer codes below exist to tell failures apart in tests and traces.
#pragma once

#include <cstdint>

constexpr int32_t TK_OK = 0;
constexpr int32_t TK_ERR_NULL_ARGUMENT = -6001;
constexpr int32_t TK_ERR_ALLOCATION = -6101;
constexpr int32_t TK_ERR_BASE64_LENGTH = -6501;
constexpr int32_t TK_ERR_BASE64_UNINITIALIZED = -6502;
constexpr int32_t TK_ERR_BASE64_CHARACTER = -6503;
constexpr int32_t TK_ERR_BASE64_TOO_LONG = -6504;
constexpr int32_t TK_ERR_DER_MALFORMED = -7301;
constexpr int32_t TK_ERR_KEY_NOT_RSA = -7302;
constexpr int32_t TK_ERR_KEY_INVALID = -7303;
constexpr int32_t TK_ERR_RANDOM_SEED = -7401;
constexpr int32_t TK_ERR_BAD_LENGTH = -7609;  // signature vs modulus, or the DigestInfo does not fit
constexpr int32_t TK_ERR_BAD_PADDING = -7702;
constexpr int32_t TK_ERR_SIGNATURE_OUT_OF_RANGE = -7703;
constexpr int32_t TK_ERR_MODULUS_TOO_LONG = -7707;
constexpr int32_t TK_ERR_DIGEST_MISMATCH = -7711;
constexpr int32_t TK_ERR_AES_LENGTH = -7902;
constexpr int32_t TK_ERR_AES_DIRECTION = -7903;
constexpr int32_t TK_ERR_AES_KEY_LENGTH = -7904;
