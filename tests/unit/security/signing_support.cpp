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

void put_be16(Bytes& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

TestPrivateKey load_private_key(const std::string& path)
{
    const Bytes pem = read_file_bytes(path);
    std::string body;
    bool at_line_start = true;
    bool skipping = false;
    for (uint8_t c : pem) {
        if (at_line_start)
            skipping = c == '-';
        at_line_start = c == '\n';
        if (!skipping && c != '\n' && c != '\r' && c != ' ')
            body.push_back(static_cast<char>(c));
    }
    Bytes der_bytes(body.size());
    uint32_t der_len = 0;
    EXPECT_EQ(BASE64_decodeMessage(reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()),
                                   der_bytes.data(), static_cast<uint32_t>(der_bytes.size()), &der_len),
              0)
        << path;
    der_bytes.resize(der_len);

    // PrivateKeyInfo { version, AlgorithmIdentifier, OCTET STRING { RSAPrivateKey } }
    TestPrivateKey key;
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

const TestPrivateKey& test_key(const std::string& name)
{
    static std::map<std::string, TestPrivateKey> keys;
    auto it = keys.find(name);
    if (it == keys.end()) {
        const std::string path = name == "other" ? source_path("tests/unit/security/keys/other.pem")
                                                 : source_path("tests/keys/" + name + ".pem");
        it = keys.emplace(name, load_private_key(path)).first;
    }
    return it->second;
}

Bytes sign_payload(const TestPrivateKey& key, std::span<const uint8_t> payload)
{
    uint8_t digest[SHA256_DIGEST_SIZE];
    uint32_t digest_len = 0;
    static const uint8_t empty = 0;
    EXPECT_EQ(IMGSIGN_computeSHA256(payload.empty() ? &empty : payload.data(), static_cast<uint32_t>(payload.size()),
                                    digest, &digest_len),
              0);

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
    EXPECT_EQ(BIGNUM_modExp(s, m, key.private_exponent, n), 0);
    Bytes signature(k);
    EXPECT_TRUE(BIGNUM_toBytes(s, signature));
    return signature;
}

Bytes header_record(uint16_t type, const Bytes& value, int length)
{
    Bytes out;
    put_be16(out, type);
    put_be16(out, static_cast<uint16_t>(length < 0 ? static_cast<int>(value.size()) + 4 : length));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes signature_record(const Bytes& signature)
{
    Bytes value;
    put_be16(value, static_cast<uint16_t>(signature.size()));
    value.insert(value.end(), signature.begin(), signature.end());
    return header_record(REC_SIGNATURE, value);
}

Bytes form3_component(uint32_t magic, const Bytes& records, const Bytes& payload)
{
    const size_t hdr_len = 24 + records.size();
    Bytes out(hdr_len);
    store_be32(out.data() + 4, static_cast<uint32_t>(hdr_len + payload.size() - 16));
    store_be32(out.data() + 8, magic);
    store_be32(out.data() + 12, 0x01020304);
    store_be32(out.data() + 16, HDR3_MAGIC);
    store_be16(out.data() + 22, static_cast<uint16_t>(hdr_len));
    std::copy(records.begin(), records.end(), out.begin() + 24);
    out.insert(out.end(), payload.begin(), payload.end());
    store_be32(out.data(), image_crc32(out.data() + 4, out.size() - 4, 0xFFFFFFFF));
    return out;
}

Bytes form1_component(uint32_t magic, const Bytes& payload)
{
    Bytes out(16);
    store_be32(out.data() + 4, static_cast<uint32_t>(payload.size()));
    store_be32(out.data() + 8, magic);
    store_be32(out.data() + 12, 0x01020304);
    out.insert(out.end(), payload.begin(), payload.end());
    store_be32(out.data(), image_crc32(out.data() + 4, out.size() - 4, 0xFFFFFFFF));
    return out;
}

Bytes signed_application(const std::string& key_name, const Bytes& payload)
{
    return form3_component(ImageType::APPLICATION, signature_record(sign_payload(test_key(key_name), payload)),
                           payload);
}
