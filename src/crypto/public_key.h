// RSA public keys from PEM or DER text: a SubjectPublicKeyInfo (RFC 5280) whose algorithm is
// rsaEncryption, holding a PKCS#1 RSAPublicKey.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/bignum.h"

// The toolkit's RSA public key object. Both numbers are big-endian without leading zero
// bytes. It holds no resources; a caller releases it by letting it go out of scope.
struct RsaPublicKey {
    std::array<uint8_t, BIGNUM_MAX_BYTES> modulus;
    uint32_t modulus_len;
    std::array<uint8_t, BIGNUM_MAX_BYTES> exponent;
    uint32_t exponent_len;
};

// Decodes `key_text` (PEM, or else DER) into `key`; with `key` null it only checks that the
// text decodes. On failure `key` is left empty (both lengths 0). Statuses: -6001 no text;
// -7301 malformed DER; -7302 not an rsaEncryption key; -7303 a modulus that is even or
// below 3, or an exponent that is even, below 3 or not below the modulus; -7707 a modulus
// longer than 512 bytes.
int32_t CA_MGMT_convertPublicKey(const char* key_text, uint32_t key_text_len, RsaPublicKey* key);
