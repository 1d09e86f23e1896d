/*
 * Verifies RSASSA-PKCS1-v1_5 signatures over a digest the caller supplies. The key text is decoded
 * and its Montgomery constants prepared once, then kept in one of two slots that are reused by
 * least recent use. The signature is raised to the public exponent modulo n and written back at
 * the full modulus length. It is then checked in two strict stages: first the 00 01 FF..FF 00
 * frame, then the DER DigestInfo, whose algorithm must be a known one and whose octet string must
 * have that algorithm's length. Only then is the recovered digest compared with the caller's.
 */
#include "crypto/rsa_verify.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/der.h"
#include "crypto/public_key.h"
#include "crypto/status.h"

namespace {

// One accepted digest algorithm: its OID content bytes, of which only the first oid_len count, and
// the exact length a DigestInfo naming it must carry.
struct DigestAlgorithm {
    std::array<uint8_t, 9> oid;
    uint32_t oid_len;
    uint32_t digest_len;
};

constexpr std::array<DigestAlgorithm, 6> KNOWN_DIGESTS = {{
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}, 8, 16},        // md5
    {{0x2B, 0x0E, 0x03, 0x02, 0x1A}, 5, 20},                          // sha1
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 9, 28},  // sha224
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9, 32},  // sha256
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9, 48},  // sha384
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9, 64},  // sha512
}};

// With at least eight FF bytes between 00 01 and the 00 separator, the shortest block that can
// pass is 11 bytes with an empty T.
constexpr uint32_t MIN_PADDING = 8;

// The recovered block EM must be 00 01 FF..FF 00 T with at least eight FF; `digest_info`
// is set to T.
int32_t check_padding(std::span<const uint8_t> em, std::span<const uint8_t>& digest_info)
{
    if (em.size() < 3 + MIN_PADDING || em[0] != 0x00 || em[1] != 0x01)
        return TK_ERR_BAD_PADDING;
    size_t i = 2;
    // Example: 00 01, then eight FF, then 00 30 … stops i at 10; 10 - 2 = 8 FF bytes pass, and T
    // starts at 11.
    while (i < em.size() && em[i] == 0xFF)
        ++i;
    // i at the end means the block was all FF with no separator; any byte other than 00 after the
    // FF run is refused as well.
    if (i == em.size() || em[i] != 0x00 || i - 2 < MIN_PADDING)
        return TK_ERR_BAD_PADDING;
    digest_info = em.subspan(i + 1);
    return TK_OK;
}

// DigestInfo ::= SEQUENCE { AlgorithmIdentifier { OID, NULL or nothing }, OCTET STRING }.
// The parameter may be a NULL or absent: RFC 8017 (appendix B.1) has verifiers accept both.
int32_t read_digest_info(std::span<const uint8_t> block, std::span<const uint8_t>& digest)
{
    std::span<const uint8_t> info;
    std::span<const uint8_t> algorithm;
    std::span<const uint8_t> oid;
    // Each DER read consumes its element from the front of the span it is given, so block, info
    // and algorithm keep only what follows it; the emptiness tests below depend on this.
    if (DER_readElement(block, DER_SEQUENCE, info) != TK_OK ||
        DER_readElement(info, DER_SEQUENCE, algorithm) != TK_OK ||
        DER_readElement(algorithm, DER_OID, oid) != TK_OK)
        return TK_ERR_DER_MALFORMED;
    // After the OID, the algorithm may hold nothing or exactly one NULL; anything else, including
    // bytes after the NULL, is malformed.
    if (!algorithm.empty() && (DER_readNull(algorithm) != TK_OK || !algorithm.empty()))
        return TK_ERR_DER_MALFORMED;
    std::span<const uint8_t> octets;
    if (DER_readElement(info, DER_OCTET_STRING, octets) != TK_OK || !info.empty())
        return TK_ERR_DER_MALFORMED;
    // Bytes after the DigestInfo inside the padded block are refused, so T must be exactly one DER
    // element.
    if (!block.empty())
        return TK_ERR_BAD_LENGTH;

    // The four-iterator std::equal also requires equal lengths, so an OID that is a prefix or an
    // extension of a known one matches nothing.
    const auto known = std::find_if(KNOWN_DIGESTS.begin(), KNOWN_DIGESTS.end(), [&](const DigestAlgorithm& a) {
        return std::equal(oid.begin(), oid.end(), a.oid.begin(), a.oid.begin() + a.oid_len);
    });
    // A known OID whose octet string has another length, such as 31 bytes under a 32-byte entry,
    // fails as a length error rather than as malformed.
    if (known == KNOWN_DIGESTS.end() || octets.size() != known->digest_len)
        return TK_ERR_BAD_LENGTH;
    digest = octets;
    return TK_OK;
}

// The keys verified against most recently, decoded and with their Montgomery constants: the
// switch checks image after image against the same one or two keys. Found by their exact text.
struct PreparedKey {
    std::vector<char> text;
    RsaPublicKey key;
    MontgomeryModulus modulus;
    uint32_t last_use;
};

// Both slots start with empty text and last_use 0, so the first key goes into the first slot.
std::array<PreparedKey, 2> prepared_keys;
// Incremented on every lookup, hit or miss; the slot with the smallest last_use is the one used
// least recently.
uint32_t key_uses;

int32_t prepared_key(const char* key_text, uint32_t key_text_len, const PreparedKey*& found)
{
    ++key_uses;
    for (PreparedKey& slot : prepared_keys) {
        // Empty text never matches, so a slot that is unfilled or whose decode failed is never
        // returned as a hit.
        if (slot.text.size() == key_text_len && !slot.text.empty()
            && std::memcmp(slot.text.data(), key_text, key_text_len) == 0) {
            slot.last_use = key_uses;
            found = &slot;
            return TK_OK;
        }
    }
    // On a miss the least recently used slot is overwritten. With keys A, B, A, C the uses are 1,
    // 2, 3, 4, and C replaces B because 2 < 3.
    PreparedKey& slot = *std::min_element(prepared_keys.begin(), prepared_keys.end(),
                                          [](const PreparedKey& a, const PreparedKey& b) {
                                              return a.last_use < b.last_use;
                                          });
    // Cleared before decoding, so if a step below fails the slot no longer matches its old text,
    // even though its key fields now hold partial data.
    slot.text.clear();
    int32_t status = CA_MGMT_convertPublicKey(key_text, key_text_len, &slot.key);
    if (status != TK_OK)
        return status;
    BigNum n;
    BIGNUM_fromBytes(n, std::span<const uint8_t>(slot.key.modulus.data(), slot.key.modulus_len));
    status = BIGNUM_prepareModulus(slot.modulus, n);
    if (status != TK_OK)
        return status;
    // The text is recorded only after both decoding and Montgomery preparation succeed; only from
    // here on can the slot be found.
    slot.text.assign(key_text, key_text + key_text_len);
    slot.last_use = key_uses;
    found = &slot;
    return TK_OK;
}

}  // namespace

int32_t IMGSIGN_verifySignature(const uint8_t* digest, uint32_t digest_len, const uint8_t* signature,
                                uint32_t signature_len, const char* key_text, uint32_t key_text_len)
{
    if (digest == nullptr || signature == nullptr || key_text == nullptr)
        return TK_ERR_NULL_ARGUMENT;

    const PreparedKey* prepared = nullptr;
    int32_t status = prepared_key(key_text, key_text_len, prepared);
    if (status != TK_OK)
        return status;
    const RsaPublicKey& key = prepared->key;
    // The signature must be exactly as long as the modulus, leading zeros included; a 255-byte
    // signature under a 256-byte modulus is refused here.
    if (signature_len != key.modulus_len)
        return TK_ERR_BAD_LENGTH;

    BigNum s;
    BigNum m;
    BIGNUM_fromBytes(s, std::span<const uint8_t>(signature, signature_len));
    // The scheme requires s < n. This is checked before exponentiation, because the modular
    // arithmetic would otherwise reduce a larger value without complaint.
    if (BIGNUM_compare(s, prepared->modulus.n) >= 0)
        return TK_ERR_SIGNATURE_OUT_OF_RANGE;
    status = BIGNUM_modExpPrepared(m, s, std::span<const uint8_t>(key.exponent.data(), key.exponent_len),
                                   prepared->modulus);
    if (status != TK_OK)
        return status;

    // The block is written out at the full modulus length, so a dropped leading zero byte
    // cannot pass for one that was there.
    std::array<uint8_t, BIGNUM_MAX_BYTES> em;
    const std::span<uint8_t> block(em.data(), key.modulus_len);
    BIGNUM_toBytes(m, block);
    std::span<const uint8_t> digest_info;
    status = check_padding(block, digest_info);
    if (status != TK_OK)
        return status;
    std::span<const uint8_t> recovered;
    status = read_digest_info(digest_info, recovered);
    if (status != TK_OK)
        return status;
    // The size is compared first, so std::equal reads no further than digest_len bytes of digest;
    // a 20-byte digest against a recovered 32-byte one fails as a mismatch.
    if (recovered.size() != digest_len || !std::equal(recovered.begin(), recovered.end(), digest))
        return TK_ERR_DIGEST_MISMATCH;
    return TK_OK;
}
