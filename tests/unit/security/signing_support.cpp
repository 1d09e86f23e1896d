/*
 * Builds the signed test images. It reads PKCS#8 RSA private keys from PEM files, caches them by
 * name, and signs payloads with RSASSA-PKCS1-v1_5 over SHA-256 using the toolkit's big-number
 * routines. test_key loads a key on first use through load_private_key; sign_payload builds the
 * padded digest block and raises it to the private exponent; signed_component wraps the signature
 * in a record and a form-3 component. Loading a key base64-decodes it, so TOOLKIT_init must have
 * run first.
 */
#include "signing_support.h"

#include <gtest/gtest.h>

#include <map>

#include "crypto/base64.h"
#include "crypto/bignum.h"
#include "crypto/der.h"
#include "crypto/sha256.h"
#include "image/image_format.h"
#include "platform/byte_order.h"

namespace {

// DER of AlgorithmIdentifier sha256 and the OCTET STRING header of its 32-byte digest.
const Bytes SHA256_DIGEST_INFO_PREFIX = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace

TestPrivateKey load_private_key(const std::string& path)
{
    const Bytes pem = read_file_bytes(path);
    std::string body;
    // skipping is decided by the first character of each line, so the armour lines that start with
    // '-' are dropped whole. Line breaks and spaces are removed from the base64 body.
    bool at_line_start = true;
    bool skipping = false;
    for (uint8_t c : pem) {
        if (at_line_start)
            skipping = c == '-';
        at_line_start = c == '\n';
        if (!skipping && c != '\n' && c != '\r' && c != ' ')
            body.push_back(static_cast<char>(c));
    }
    // Base64 decodes to fewer bytes than it encodes, so the body's length is enough room. The
    // buffer is cut to der_len afterwards.
    Bytes der_bytes(body.size());
    uint32_t der_len = 0;
    EXPECT_EQ(BASE64_decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()),
                                   der_bytes.data(), static_cast<uint32_t>(der_bytes.size()), &der_len),
              0)
        << path;
    der_bytes.resize(der_len);

    // PrivateKeyInfo { version, AlgorithmIdentifier, OCTET STRING { RSAPrivateKey } }
    TestPrivateKey key;
    // Inside RSAPrivateKey the integers come in the order version, modulus, public exponent,
    // private exponent. The version is skipped, the modulus is kept, and the second read below
    // passes over the public exponent before keeping the private one.
    std::span<const uint8_t> input(der_bytes), info, skipped, octets, rsa, magnitude;
    bool ok = DER_readElement(input, DER_SEQUENCE, info) == 0 && DER_readElement(info, DER_INTEGER, skipped) == 0
        && DER_readElement(info, DER_SEQUENCE, skipped) == 0 && DER_readElement(info, DER_OCTET_STRING, octets) == 0
        && DER_readElement(octets, DER_SEQUENCE, rsa) == 0 && DER_readElement(rsa, DER_INTEGER, skipped) == 0
        && DER_readPositiveInteger(rsa, magnitude) == 0;
    if (ok)
        key.modulus.assign(magnitude.begin(), magnitude.end());
    ok = ok && DER_readPositiveInteger(rsa, magnitude) == 0 && DER_readPositiveInteger(rsa, magnitude) == 0;
    if (ok)
        key.private_exponent.assign(magnitude.begin(), magnitude.end());
    EXPECT_TRUE(ok) << path << ": not a PKCS#8 RSA private key";
    return key;
}

std::string test_key_path(const std::string& name)
{
    return name == "other" ? source_path("tests/unit/security/keys/other.pem")
                           : source_path("tests/keys/" + name + ".pem");
}

const TestPrivateKey& test_key(const std::string& name)
{
    // Each key is parsed once per name. std::map never moves its elements, so the returned
    // references stay valid as more keys are added.
    static std::map<std::string, TestPrivateKey> keys;
    auto it = keys.find(name);
    if (it == keys.end())
        it = keys.emplace(name, load_private_key(test_key_path(name))).first;
    return it->second;
}

Bytes sign_payload(const TestPrivateKey& key, std::span<const uint8_t> payload)
{
    uint8_t digest[SHA256_DIGEST_SIZE];
    uint32_t digest_len = 0;
    // An empty payload is hashed through a real one-byte address rather than the empty span's data
    // pointer.
    static const uint8_t empty = 0;
    EXPECT_EQ(IMGSIGN_computeSHA256(payload.empty() ? &empty : payload.data(), static_cast<uint32_t>(payload.size()),
                                    digest, &digest_len),
              0);

    // The block is 00 01 FF…FF 00 DigestInfo digest, as long as the modulus. For a 256-byte
    // modulus, tail is 19 + 32 = 51, so the separator zero is at index 204, the prefix fills 205
    // to 223 and the digest fills 224 to 255.
    const size_t k = key.modulus.size();
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    const size_t tail = SHA256_DIGEST_INFO_PREFIX.size() + SHA256_DIGEST_SIZE;
    block[k - tail - 1] = 0x00;
    std::copy(SHA256_DIGEST_INFO_PREFIX.begin(), SHA256_DIGEST_INFO_PREFIX.end(), block.begin() + (k - tail));
    std::copy(digest, digest + SHA256_DIGEST_SIZE, block.end() - SHA256_DIGEST_SIZE);

    BigNum m{}, n{}, s{};
    EXPECT_EQ(BIGNUM_fromBytes(m, block), 0);
    EXPECT_EQ(BIGNUM_fromBytes(n, key.modulus), 0);
    // The signature is block^d mod n, then written out as k bytes.
    EXPECT_EQ(BIGNUM_modExp(s, m, key.private_exponent, n), 0);
    Bytes signature(k);
    EXPECT_TRUE(BIGNUM_toBytes(s, signature));
    return signature;
}

Bytes signed_component(uint32_t magic, const Bytes& payload, const std::string& key_name)
{
    return form3_component(magic, signature_record(sign_payload(test_key(key_name), payload)), payload);
}

Bytes signed_application(const std::string& key_name, const Bytes& payload)
{
    return signed_component(ImageType::APPLICATION, payload, key_name);
}
