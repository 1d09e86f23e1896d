#include "crypto/public_key.h"

#include <algorithm>
#include <span>

#include "crypto/base64.h"
#include "crypto/der.h"
#include "crypto/status.h"

namespace {

// 1.2.840.113549.1.1.1
constexpr std::array<uint8_t, 9> RSA_ENCRYPTION_OID = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// Far more than the SubjectPublicKeyInfo of the largest key accepted (about 1,060 bytes for
// a 4096-bit modulus with an exponent as long), so an oversized modulus is still decoded
// and refused as such.
constexpr uint32_t DER_MAX = 4096;
constexpr uint32_t BASE64_MAX = DER_MAX / 3 * 4;

int32_t read_rsa_public_key(std::span<const uint8_t> der, RsaPublicKey& key)
{
    std::span<const uint8_t> spki;
    if (DER_readElement(der, DER_SEQUENCE, spki) != TK_OK || !der.empty())
        return TK_ERR_DER_MALFORMED;

    std::span<const uint8_t> algorithm;
    std::span<const uint8_t> oid;
    if (DER_readElement(spki, DER_SEQUENCE, algorithm) != TK_OK ||
        DER_readElement(algorithm, DER_OID, oid) != TK_OK)
        return TK_ERR_DER_MALFORMED;
    if (!std::equal(oid.begin(), oid.end(), RSA_ENCRYPTION_OID.begin(), RSA_ENCRYPTION_OID.end()))
        return TK_ERR_KEY_NOT_RSA;
    // rsaEncryption carries a NULL parameter, and nothing else.
    if (DER_readNull(algorithm) != TK_OK || !algorithm.empty())
        return TK_ERR_DER_MALFORMED;

    std::span<const uint8_t> bits;
    if (DER_readElement(spki, DER_BIT_STRING, bits) != TK_OK || !spki.empty())
        return TK_ERR_DER_MALFORMED;
    if (bits.empty() || bits[0] != 0)
        return TK_ERR_DER_MALFORMED;
    bits = bits.subspan(1);

    std::span<const uint8_t> rsa_key;
    if (DER_readElement(bits, DER_SEQUENCE, rsa_key) != TK_OK || !bits.empty())
        return TK_ERR_DER_MALFORMED;
    std::span<const uint8_t> modulus;
    std::span<const uint8_t> exponent;
    int32_t status = DER_readPositiveInteger(rsa_key, modulus);
    if (status != TK_OK)
        return status;
    status = DER_readPositiveInteger(rsa_key, exponent);
    if (status != TK_OK)
        return status;
    if (!rsa_key.empty())
        return TK_ERR_DER_MALFORMED;

    if (modulus.size() > BIGNUM_MAX_BYTES)
        return TK_ERR_MODULUS_TOO_LONG;
    if ((modulus.back() & 1) == 0 || (modulus.size() == 1 && modulus[0] < 3))
        return TK_ERR_KEY_INVALID;
    // 3 <= e < n, e odd. Both are minimal, so a shorter exponent is the smaller number.
    const bool exponent_below_modulus =
        exponent.size() < modulus.size() ||
        (exponent.size() == modulus.size() &&
         std::lexicographical_compare(exponent.begin(), exponent.end(), modulus.begin(), modulus.end()));
    if ((exponent.back() & 1) == 0 || (exponent.size() == 1 && exponent[0] < 3) || !exponent_below_modulus)
        return TK_ERR_KEY_INVALID;

    std::copy(modulus.begin(), modulus.end(), key.modulus.begin());
    key.modulus_len = static_cast<uint32_t>(modulus.size());
    std::copy(exponent.begin(), exponent.end(), key.exponent.begin());
    key.exponent_len = static_cast<uint32_t>(exponent.size());
    return TK_OK;
}

// PEM to DER: every line that begins with '-' (the BEGIN and END lines, whatever their
// label) is dropped, and so is every blank, tab, CR and LF; the rest must be base64.
int32_t decode_pem(std::span<const uint8_t> text, std::array<uint8_t, DER_MAX>& der, uint32_t& der_len)
{
    std::array<uint8_t, BASE64_MAX> base64;
    uint32_t base64_len = 0;
    bool line_start = true;
    bool skipping_line = false;
    for (const uint8_t c : text) {
        if (line_start)
            skipping_line = c == '-';
        line_start = c == '\n';
        if (skipping_line || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (base64_len == base64.size())
            return TK_ERR_BASE64_TOO_LONG;
        base64[base64_len++] = c;
    }
    return BASE64_decodeMessage(base64.data(), base64_len, der.data(), DER_MAX, &der_len);
}

}  // namespace

int32_t CA_MGMT_convertPublicKey(const char* key_text, uint32_t key_text_len, RsaPublicKey* key)
{
    if (key != nullptr)
        key->modulus_len = key->exponent_len = 0;
    if (key_text == nullptr)
        return TK_ERR_NULL_ARGUMENT;
    const std::span<const uint8_t> text(reinterpret_cast<const uint8_t*>(key_text), key_text_len);

    RsaPublicKey decoded;
    std::array<uint8_t, DER_MAX> der;
    uint32_t der_len = 0;
    int32_t pem_status = decode_pem(text, der, der_len);
    if (pem_status == TK_OK)
        pem_status = read_rsa_public_key(std::span<const uint8_t>(der.data(), der_len), decoded);
    if (pem_status != TK_OK) {
        const int32_t der_status = read_rsa_public_key(text, decoded);
        if (der_status != TK_OK) {
            // Report the reading the text was meant for: DER begins with a SEQUENCE tag,
            // which no PEM text does.
            const bool looks_like_der = !text.empty() && text[0] == DER_SEQUENCE;
            return looks_like_der ? der_status : pem_status;
        }
    }
    if (key != nullptr)
        *key = decoded;
    return TK_OK;
}
