// RSASSA-PKCS1-v1_5 signature verification (RFC 8017, 8.2.2) against a PEM or DER public key.
#pragma once

#include <cstdint>

// 0 when `signature` is a valid signature of `digest` under the key in `key_text`. The key's
// decoding failures are returned as they are; the two keys used last are kept decoded, with
// their Montgomery constants, and found again by their exact text. Then: -7609 when the
// signature length differs from the modulus length; -7703 when the signature value is not
// below the modulus; -7702 when the recovered block is not exactly 00 01, at least eight
// FF, 00; -7301 when the DigestInfo after it is not strict DER; -7609 when it names an
// unknown digest, its digest has the wrong length for the digest named, or bytes follow it;
// -7711 when the digest it carries differs from `digest` (in length or bytes).
int32_t IMGSIGN_verifySignature(const uint8_t* digest, uint32_t digest_len, const uint8_t* signature,
                                uint32_t signature_len, const char* key_text, uint32_t key_text_len);
