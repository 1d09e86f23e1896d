// RSA signature checks against the embedded test production key. The first input byte picks
// the mode:
//   0: the rest is the signature of a fixed SHA-256 digest;
//   1: the next byte is the digest length, then the digest bytes, then the signature;
//   2: the next byte picks the digest length, the rest is the recovered block itself: it is
//      signed raw with the private key, so the padding and DigestInfo checks see exactly the
//      fuzzer's bytes; the digest is the block's last bytes.
// In every mode OpenSSL, as an independent oracle, recovers the block, and the toolkit must
// accept exactly the well-formed PKCS#1 v1.5 blocks that carry the given digest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "crypto/toolkit.h"
#include "fuzz_keys.h"
#include "fuzz_support.h"

namespace {

constexpr size_t MODULUS_BYTES = 256;

[[noreturn]] void finding(const char* what)
{
    fuzz_finding("fuzz_verify_signature", what);
}

struct DigestOid {
    std::vector<uint8_t> oid;
    size_t digest_len;
};

// The digests the toolkit knows: md5, sha1, sha224, sha256, sha384, sha512.
const std::array<DigestOid, 6> DIGESTS = {{
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}, 16},
    {{0x2B, 0x0E, 0x03, 0x02, 0x1A}, 20},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 28},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 32},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 48},
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 64},
}};

// 00 01 FF.. 00 DigestInfo, the DigestInfo's parameter a NULL or absent (both are DER).
std::vector<uint8_t> encoded_block(const DigestOid& algorithm, const uint8_t* digest, bool with_null)
{
    std::vector<uint8_t> identifier{0x06, static_cast<uint8_t>(algorithm.oid.size())};
    identifier.insert(identifier.end(), algorithm.oid.begin(), algorithm.oid.end());
    if (with_null) {
        identifier.push_back(0x05);
        identifier.push_back(0x00);
    }
    std::vector<uint8_t> body{0x30, static_cast<uint8_t>(identifier.size())};
    body.insert(body.end(), identifier.begin(), identifier.end());
    body.push_back(0x04);
    body.push_back(static_cast<uint8_t>(algorithm.digest_len));
    body.insert(body.end(), digest, digest + algorithm.digest_len);
    std::vector<uint8_t> info{0x30, static_cast<uint8_t>(body.size())};
    info.insert(info.end(), body.begin(), body.end());

    std::vector<uint8_t> block(MODULUS_BYTES, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    const size_t separator = MODULUS_BYTES - info.size() - 1;
    block[separator] = 0x00;
    std::memcpy(block.data() + separator + 1, info.data(), info.size());
    return block;
}

bool well_formed(const uint8_t* block, const uint8_t* digest, size_t digest_len)
{
    for (const DigestOid& algorithm : DIGESTS) {
        if (algorithm.digest_len != digest_len)
            continue;
        for (bool with_null : {true, false}) {
            const std::vector<uint8_t> expected = encoded_block(algorithm, digest, with_null);
            if (std::memcmp(block, expected.data(), MODULUS_BYTES) == 0)
                return true;
        }
    }
    return false;
}

struct Oracle {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* sign_raw = nullptr;
    EVP_PKEY_CTX* recover_raw = nullptr;
    std::array<uint8_t, 32> fixed_digest{};
};

Oracle oracle;

EVP_PKEY_CTX* raw_context(bool sign)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(oracle.key, nullptr);
    if (ctx == nullptr || (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_recover_init(ctx)) != 1
        || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1)
        finding("OpenSSL context set-up failed");
    return ctx;
}

// s^e mod n as MODULUS_BYTES bytes; false when s is not below the modulus.
bool recover_block(const uint8_t* signature, uint8_t* block)
{
    size_t len = MODULUS_BYTES;
    if (EVP_PKEY_verify_recover(oracle.recover_raw, block, &len, signature, MODULUS_BYTES) != 1)
        return false;
    if (len != MODULUS_BYTES)
        finding("OpenSSL recovered a short block");
    return true;
}

bool sign_block(const uint8_t* block, uint8_t* signature)
{
    size_t len = MODULUS_BYTES;
    return EVP_PKEY_sign(oracle.sign_raw, signature, &len, block, MODULUS_BYTES) == 1 && len == MODULUS_BYTES;
}

void check(const uint8_t* digest_bytes, size_t digest_len, const uint8_t* signature_bytes, size_t signature_len)
{
    // Exact-size copies, so that any read past either end is caught.
    auto digest = std::make_unique<uint8_t[]>(digest_len);
    std::memcpy(digest.get(), digest_bytes, digest_len);
    auto signature = std::make_unique<uint8_t[]>(signature_len);
    std::memcpy(signature.get(), signature_bytes, signature_len);

    const int32_t status = IMGSIGN_verifySignature(digest.get(), static_cast<uint32_t>(digest_len), signature.get(),
                                                   static_cast<uint32_t>(signature_len), PRODUCTION_PUBLIC_PEM,
                                                   static_cast<uint32_t>(std::strlen(PRODUCTION_PUBLIC_PEM)));
    if (status > 0)
        finding("positive status");
    if (signature_len != MODULUS_BYTES) {
        if (status != TK_ERR_BAD_LENGTH)
            finding("a signature of the wrong length was not refused with -7609");
        return;
    }
    std::array<uint8_t, MODULUS_BYTES> block{};
    if (!recover_block(signature.get(), block.data())) {
        if (status != TK_ERR_SIGNATURE_OUT_OF_RANGE)
            finding("a signature not below the modulus was not refused with -7703");
        return;
    }
    const bool expected = well_formed(block.data(), digest.get(), digest_len);
    if (expected && status != TK_OK)
        finding("a well-formed signature of the digest was refused");
    if (!expected && status == TK_OK)
        finding("a signature whose block is not well formed for the digest was accepted");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    TOOLKIT_init();
    BIO* bio = BIO_new_mem_buf(PRODUCTION_PRIVATE_PEM, -1);
    oracle.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (oracle.key == nullptr || EVP_PKEY_get_size(oracle.key) != static_cast<int>(MODULUS_BYTES))
        finding("the embedded private test key does not load as RSA-2048");
    oracle.sign_raw = raw_context(true);
    oracle.recover_raw = raw_context(false);
    uint32_t len = 0;
    static const char text[] = "imgmgr application payload";
    IMGSIGN_computeSHA256(reinterpret_cast<const uint8_t*>(text), sizeof text - 1, oracle.fixed_digest.data(), &len);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;

    if (mode == 0) {
        check(oracle.fixed_digest.data(), oracle.fixed_digest.size(), data, size);
        return 0;
    }
    if (size < 1)
        return 0;
    const uint8_t choice = data[0];
    ++data;
    --size;

    if (mode == 1) {
        const size_t digest_len = choice < size ? choice : size;
        check(data, digest_len, data + digest_len, size - digest_len);
        return 0;
    }

    // The known digest lengths and a few others, so that near misses are tried as well.
    static constexpr std::array<size_t, 8> LENGTHS = {16, 20, 28, 32, 48, 64, 0, 31};
    const size_t digest_len = LENGTHS[choice % LENGTHS.size()];
    std::array<uint8_t, MODULUS_BYTES> block{};
    std::memcpy(block.data(), data, size < MODULUS_BYTES ? size : MODULUS_BYTES);
    std::array<uint8_t, MODULUS_BYTES> signature{};
    if (!sign_block(block.data(), signature.data()))
        return 0;  // the block is not below the modulus
    check(block.data() + MODULUS_BYTES - digest_len, digest_len, signature.data(), signature.size());
    return 0;
}
