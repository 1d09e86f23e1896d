// OpenSSL as an independent oracle: keys, signatures and raw RSA blocks made by OpenSSL,
// AES-CBC and big-number results compared with its own. Host builds only.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/bignum.h"
#include "crypto/test_support.h"
#include "crypto/toolkit.h"
#include "openssl_support.h"

namespace {

// One fixed seed makes every run draw the same keys, messages and operands, so a failure repeats
// on the next run.
std::mt19937& rng()
{
    static std::mt19937 gen(20261205);
    return gen;
}

Bytes random_bytes(size_t n)
{
    Bytes out(n);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng()());
    return out;
}

// With len 0 the result has the number's minimal byte length; otherwise it is left-padded with
// zeros to len, and the EXPECT fails if the number does not fit.
Bytes bn_bytes(const BIGNUM* bn, size_t len = 0)
{
    Bytes out(len != 0 ? len : static_cast<size_t>(BN_num_bytes(bn)));
    EXPECT_EQ(BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    return out;
}

Bn bn_from(const Bytes& b)
{
    // The Bn wrapper takes over the BIGNUM that BN_bin2bn allocates.
    return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// Keys are costly at 4096 bits: each test program makes only those its test asks for.
EVP_PKEY* rsa_key(int bits, int which = 0)
{
    // Keys are kept per size and index for the whole program, so `which` gives distinct keys of
    // one size, as the wrong-key and key-mixing tests need. A failed generation leaves the slot
    // empty, so null is returned and the next call tries again.
    static std::map<std::pair<int, int>, Pkey> keys;
    Pkey& slot = keys[{bits, which}];
    if (!slot)
        slot.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    EXPECT_TRUE(slot) << "RSA key generation, " << bits << " bits";
    return slot.get();
}

Bytes modulus(EVP_PKEY* key)
{
    BIGNUM* n = nullptr;
    // EVP_PKEY_get_bn_param allocates n, which is freed once its bytes are copied out.
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, "n", &n), 1);
    Bytes out = bn_bytes(n);
    BN_free(n);
    return out;
}

std::string pem_of(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
    char* data = nullptr;
    // Data in a memory BIO has no terminating zero, so the text is taken by the returned length.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string der_of(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    // With a null output pointer, i2d_PUBKEY allocates the DER buffer itself; it is copied into
    // the string and then released with OPENSSL_free.
    const int len = i2d_PUBKEY(key, &der);
    EXPECT_GT(len, 0);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

Bytes openssl_digest(const EVP_MD* md, const Bytes& msg)
{
    // The buffer is sized for the largest digest, then cut to the length EVP_Digest reports.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &len, md, nullptr), 1);
    out.resize(len);
    return out;
}

// PKCS#1 v1.5 signature of a digest, padded and encoded by OpenSSL.
Bytes openssl_sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), md), 1);
    size_t len = 0;
    // The first call, with no buffer, only reports the maximum signature length; the second call
    // signs, and the result is trimmed to the length actually written.
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), 1);
    Bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), 1);
    sig.resize(len);
    return sig;
}

// The raw private-key operation on a block of exactly the modulus length.
Bytes openssl_raw_sign(EVP_PKEY* key, const Bytes& block)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    // With no padding OpenSSL applies the private exponent to the block as a number, so each
    // hand-built block must already be exactly k bytes and below the modulus.
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    size_t len = block.size();
    Bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, block.data(), block.size()), 1);
    sig.resize(len);
    return sig;
}

int32_t verify(const Bytes& digest, const Bytes& signature, const std::string& key_text)
{
    // Every signature check in this file goes through here; the key text is passed with its
    // length, so PEM and DER take the same path.
    return IMGSIGN_verifySignature(digest.data(), static_cast<uint32_t>(digest.size()), signature.data(),
                                   static_cast<uint32_t>(signature.size()), key_text.data(),
                                   static_cast<uint32_t>(key_text.size()));
}

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not matched again: "a\nb" with "\n" replaced by "\r\n" gives "a\r\nb", and the search then
    // goes on past the new "\n".
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

const Bytes SHA256_OID = from_hex("0609608648016503040201");
const Bytes SHA1_OID = from_hex("06052b0e03021a");
const Bytes NULL_PARAM = from_hex("0500");

Bytes digest_info(const Bytes& oid_and_params, const Bytes& digest)
{
    // Builds a SEQUENCE holding the algorithm SEQUENCE and the digest as an OCTET STRING; the
    // caller decides whether a NULL parameter follows the OID. With SHA256_OID and NULL_PARAM the
    // result is 51 bytes: 15 for the algorithm, 34 for the digest and a 2-byte outer header, the
    // short form that long_outer below rewrites.
    return der(0x30, concat({der(0x30, oid_and_params), der(0x04, digest)}));
}

// 00 01 FF.. 00 T filling `k` bytes; `ff` FF bytes, and T followed by nothing. With fewer
// FF than fit, zero bytes go in front.
Bytes pkcs1_block(size_t k, const Bytes& t, size_t ff)
{
    Bytes block = concat({Bytes{0x00, 0x01}, Bytes(ff, 0xFF), Bytes{0x00}, t});
    // Too few FF bytes are made up by leading zeros; too many would overrun k, which the EXPECT
    // reports.
    if (block.size() < k)
        block.insert(block.begin(), k - block.size(), 0x00);
    EXPECT_EQ(block.size(), k);
    return block;
}

// Runs once for each modulus size in bits, and the toolkit is initialised before each test.
class ToolkitOracleRsa : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { init_toolkit_for_tests(); }
};

INSTANTIATE_TEST_SUITE_P(KeySizes, ToolkitOracleRsa, ::testing::Values(1024, 2048, 3072, 4096),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

TEST_P(ToolkitOracleRsa, SignaturesVerifyWithPemInEveryLineEndingAndDer)
{
    EVP_PKEY* key = rsa_key(GetParam());
    const std::string pem = pem_of(key);
    // The same key as PEM, as PEM with CRLF line ends, as PEM with spaces and a tab before each
    // newline, and as DER.
    const std::string texts[] = {pem, replace_all(pem, "\n", "\r\n"), replace_all(pem, "\n", "  \t\n"), der_of(key)};
    for (int i = 0; i < 3; ++i) {
        // Three messages of 1 to 3000 bytes are used, and each signature is checked against all
        // four key texts.
        const Bytes msg = random_bytes(1 + rng()() % 3000);
        const Bytes digest = openssl_digest(EVP_sha256(), msg);
        const Bytes sig = openssl_sign(key, EVP_sha256(), digest);
        for (const std::string& text : texts)
            EXPECT_EQ(verify(digest, sig, text), 0);
    }
    // The key object holds what OpenSSL's key holds.
    RsaPublicKey object;
    ASSERT_EQ(CA_MGMT_convertPublicKey(pem.data(), static_cast<uint32_t>(pem.size()), &object), 0);
    // The parsed modulus, cut to its recorded length, must equal OpenSSL's modulus bytes, which
    // have no leading zeros; the exponent is compared the same way.
    EXPECT_EQ(Bytes(object.modulus.begin(), object.modulus.begin() + object.modulus_len), modulus(key));
    EXPECT_EQ(Bytes(object.exponent.begin(), object.exponent.begin() + object.exponent_len), from_hex("010001"));
}

TEST_P(ToolkitOracleRsa, RefusesWrongKeyDigestLengthAndRange)
{
    EVP_PKEY* key = rsa_key(GetParam());
    const std::string pem = pem_of(key);
    const Bytes n = modulus(key);
    const Bytes digest = openssl_digest(EVP_sha256(), bytes_of("image payload"));
    const Bytes sig = openssl_sign(key, EVP_sha256(), digest);
    ASSERT_EQ(verify(digest, sig, pem), 0);

    // Under another key the signature is either out of that key's range or yields garbage.
    const int32_t other_key = verify(digest, sig, pem_of(rsa_key(GetParam(), 1)));
    EXPECT_TRUE(other_key == -7703 || other_key == -7702) << other_key;

    Bytes other_digest = digest;
    // Flipping a bit in the last of the 32 digest bytes, or dropping that byte, must fail the
    // digest comparison with -7711.
    other_digest[31] ^= 0x01;
    EXPECT_EQ(verify(other_digest, sig, pem), -7711);
    EXPECT_EQ(verify(Bytes(digest.begin(), digest.end() - 1), sig, pem), -7711);

    // A signature whose length is not the modulus length is refused with -7609, even when the
    // added byte is a leading zero that leaves its value unchanged.
    EXPECT_EQ(verify(digest, Bytes(sig.begin() + 1, sig.end()), pem), -7609);
    EXPECT_EQ(verify(digest, concat({Bytes{0x00}, sig}), pem), -7609);
    EXPECT_EQ(verify(digest, concat({sig, Bytes{0x00}}), pem), -7609);

    Bytes n_plus_one = n;
    // Adds one to the big-endian bytes, carrying leftward from the last byte for as long as a byte
    // wraps to zero.
    for (size_t i = n_plus_one.size(); i-- > 0 && ++n_plus_one[i] == 0;) {
    }
    Bytes n_minus_one = n;
    // Clearing the low bit of the odd modulus gives n - 1.
    n_minus_one.back() ^= 0x01;  // n is odd
    // Values equal to or above n are refused as out of range with -7703.
    EXPECT_EQ(verify(digest, n, pem), -7703);
    EXPECT_EQ(verify(digest, n_plus_one, pem), -7703);
    EXPECT_EQ(verify(digest, Bytes(n.size(), 0xFF), pem), -7703);
    // n - 1 is in range; its e-th power is n - 1 again, which is no padded block.
    EXPECT_EQ(verify(digest, n_minus_one, pem), -7702);
}

TEST_P(ToolkitOracleRsa, HandBuiltBlocks)
{
    EVP_PKEY* key = rsa_key(GetParam());
    const std::string pem = pem_of(key);
    const size_t k = modulus(key).size();
    const Bytes digest = openssl_digest(EVP_sha256(), bytes_of("hand-built block"));
    const Bytes t = digest_info(concat({SHA256_OID, NULL_PARAM}), digest);
    // This is the number of FF bytes that fill the block exactly: for a 1024-bit key, k is 128 and
    // the DigestInfo is 51 bytes, so 128 - 3 - 51 = 74.
    const size_t ff = k - 3 - t.size();
    auto with = [&](Bytes block, size_t at, uint8_t value) {
        block[at] = value;
        return block;
    };
    const Bytes good = pkcs1_block(k, t, ff);
    // The DigestInfo written with long-form lengths where short ones fit.
    const Bytes long_outer = concat({Bytes{0x30, 0x81, 0x31}, Bytes(t.begin() + 2, t.end())});
    const Bytes long_octets = concat({Bytes{0x30, 0x32}, Bytes(t.begin() + 2, t.end() - 34), Bytes{0x04, 0x81, 0x20}, digest});

    struct Case {
        const char* what;
        Bytes block;
        int32_t status;
    };
    // Each case keeps the block at k bytes by moving the FF count against the size of its
    // DigestInfo: dropping the NULL's 2 bytes adds 2 FF, and one extra byte after it takes one FF
    // away.
    const Case cases[] = {
        {"as OpenSSL pads", good, 0},
        {"DigestInfo without the NULL parameter",
         pkcs1_block(k, digest_info(SHA256_OID, digest), ff + 2), 0},
        {"leading zero dropped, one more FF", concat({Bytes{0x01, 0xFF}, Bytes(good.begin() + 2, good.end())}),
         -7702},
        {"two zero bytes in front, one FF less", pkcs1_block(k, t, ff - 1), -7702},
        {"first byte 01, then 01", with(good, 0, 0x01), -7702},
        {"block type 2", with(good, 1, 0x02), -7702},
        {"block type 0", with(good, 1, 0x00), -7702},
        {"FE inside the padding", with(good, 2 + ff / 2, 0xFE), -7702},
        {"00 inside the padding (early separator)", with(good, 2 + 7, 0x00), -7702},
        {"separator missing", with(good, 2 + ff, 0xFF), -7702},
        {"separator replaced by 01", with(good, 2 + ff, 0x01), -7702},
        {"byte after the DigestInfo", pkcs1_block(k, concat({t, Bytes{0x00}}), ff - 1), -7609},
        {"DigestInfo moved left, FF after it", pkcs1_block(k, concat({t, Bytes(4, 0xFF)}), ff - 4), -7609},
        {"outer length in long form", pkcs1_block(k, long_outer, ff - 1), -7301},
        {"digest length in long form", pkcs1_block(k, long_octets, ff - 1), -7301},
        {"indefinite outer length",
         pkcs1_block(k, concat({Bytes{0x30, 0x80}, Bytes(t.begin() + 2, t.end()), Bytes{0x00, 0x00}}), ff - 2),
         -7301},
        {"extra NULL in the AlgorithmIdentifier",
         pkcs1_block(k, digest_info(concat({SHA256_OID, NULL_PARAM, NULL_PARAM}), digest), ff - 2), -7301},
        {"OCTET STRING as the parameter",
         pkcs1_block(k, digest_info(concat({SHA256_OID, from_hex("0400")}), digest), ff), -7301},
        {"NULL with contents", pkcs1_block(k, digest_info(concat({SHA256_OID, from_hex("050100")}), digest), ff - 1),
         -7301},
        {"digest one byte short",
         pkcs1_block(k, digest_info(concat({SHA256_OID, NULL_PARAM}), Bytes(digest.begin(), digest.end() - 1)),
                     ff + 1),
         -7609},
        {"unknown digest OID (SHA3-256)",
         pkcs1_block(k, digest_info(concat({from_hex("0609608648016503040208"), NULL_PARAM}), digest), ff), -7609},
        {"SHA-1 DigestInfo",
         pkcs1_block(k, digest_info(concat({SHA1_OID, NULL_PARAM}), openssl_digest(EVP_sha1(), bytes_of("hand-built block"))),
                     ff + 16),
         -7711},
        {"no DigestInfo at all", pkcs1_block(k, Bytes{}, k - 3), -7301},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.block.size(), k) << c.what;
        // OpenSSL applies the raw private key to each block, so the toolkit's public-key operation
        // must recover exactly that block before judging it.
        EXPECT_EQ(verify(digest, openssl_raw_sign(key, c.block), pem), c.status) << c.what;
    }
}

// Prepared keys are found again by their text: more keys than are kept, used in turns, plus a
// second text of one key, each with signatures made by the others, never mix.
TEST(ToolkitOracleRsaKeys, PreparedKeysNeverMix)
{
    init_toolkit_for_tests();
    const Bytes digest = openssl_digest(EVP_sha256(), bytes_of("prepared keys"));
    std::vector<std::string> pems;
    std::vector<Bytes> signatures;
    for (int which = 0; which < 3; ++which) {
        EVP_PKEY* key = rsa_key(1024, which);
        pems.push_back(pem_of(key));
        signatures.push_back(openssl_sign(key, EVP_sha256(), digest));
    }
    // A second text for key 0, differing only by a trailing newline, must behave as key 0 and
    // never as another prepared key.
    const std::string other_text = pems[0] + "\n";
    // Three rounds make later lookups meet keys prepared earlier, each time taken in turns with
    // the others.
    for (int round = 0; round < 3; ++round) {
        for (size_t k = 0; k < pems.size(); ++k) {
            for (size_t s = 0; s < signatures.size(); ++s)
                EXPECT_EQ(verify(digest, signatures[s], pems[k]) == 0, s == k) << "key " << k << " signature " << s;
            EXPECT_EQ(verify(digest, signatures[0], other_text), 0);
            EXPECT_NE(verify(digest, signatures[1], other_text), 0);
        }
    }
}

// Keys too small for OpenSSL's key generator, made from primes it finds: with 62 bytes of
// modulus the SHA-256 DigestInfo leaves exactly eight FF bytes, with 61 only seven.
TEST(ToolkitOracleRsaSmall, EightPaddingBytesAtLeast)
{
    init_toolkit_for_tests();
    BnCtx ctx(BN_CTX_new());
    const Bytes digest = openssl_digest(EVP_sha256(), bytes_of("short key"));
    const Bytes t = digest_info(concat({SHA256_OID, NULL_PARAM}), digest);
    for (const int prime_bits : {248, 244}) {
        // Two primes of b bits give a modulus of 2b bits, which is b / 4 bytes: 62 for 248 and 61
        // for 244; the ASSERT below checks that the product filled exactly that many bytes.
        const size_t k = static_cast<size_t>(prime_bits) / 4;
        Bn p(BN_new()), q(BN_new()), n(BN_new()), phi(BN_new()), d(BN_new()), one(BN_new()), e(BN_new());
        BN_one(one.get());
        BN_set_word(e.get(), 65537);
        // New primes are drawn until e has an inverse modulo (p - 1)(q - 1); p and q are
        // decremented in place, which does no harm because the next round draws them again.
        do {
            ASSERT_EQ(BN_generate_prime_ex(p.get(), prime_bits, 0, nullptr, nullptr, nullptr), 1);
            ASSERT_EQ(BN_generate_prime_ex(q.get(), prime_bits, 0, nullptr, nullptr, nullptr), 1);
            BN_mul(n.get(), p.get(), q.get(), ctx.get());
            BN_sub_word(p.get(), 1);
            BN_sub_word(q.get(), 1);
            BN_mul(phi.get(), p.get(), q.get(), ctx.get());
        } while (BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) == nullptr);
        ASSERT_EQ(static_cast<size_t>(BN_num_bytes(n.get())), k);

        const Bytes block = concat({Bytes{0x00, 0x01}, Bytes(k - 3 - t.size(), 0xFF), Bytes{0x00}, t});
        Bn m = bn_from(block);
        Bn s(BN_new());
        ASSERT_EQ(BN_mod_exp(s.get(), m.get(), d.get(), n.get(), ctx.get()), 1);
        const std::string pem = pem_wrap(rsa_spki(bn_bytes(n.get()), from_hex("010001")));
        // The signature m^d mod n may begin with zero bytes, so it is padded to k bytes, and the
        // key text is built directly from n and the exponent.
        EXPECT_EQ(verify(digest, bn_bytes(s.get(), k), pem), k - 3 - t.size() >= 8 ? 0 : -7702) << k << " bytes";
    }
}

TEST(ToolkitOracleKeys, EcKeyRefusedAndBase64OneShort)
{
    init_toolkit_for_tests();
    Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(ec);
    const std::string ec_pem = pem_of(ec.get());
    // An EC key is refused with -7302 whether it is given as PEM or as DER.
    EXPECT_EQ(CA_MGMT_convertPublicKey(ec_pem.data(), static_cast<uint32_t>(ec_pem.size()), nullptr), -7302);
    const std::string ec_der = der_of(ec.get());
    EXPECT_EQ(CA_MGMT_convertPublicKey(ec_der.data(), static_cast<uint32_t>(ec_der.size()), nullptr), -7302);

    std::string pem = pem_of(rsa_key(1024));
    // Removes one character ten bytes into the first base64 line after the BEGIN line, so the body
    // is one character short and the conversion fails with -6501.
    pem.erase(pem.find('\n') + 10, 1);
    EXPECT_EQ(CA_MGMT_convertPublicKey(pem.data(), static_cast<uint32_t>(pem.size()), nullptr), -6501);
}

TEST(ToolkitOracleAes, CbcMatchesOpenSsl)
{
    const EVP_CIPHER* ciphers[] = {EVP_aes_128_cbc(), EVP_aes_192_cbc(), EVP_aes_256_cbc()};
    for (const EVP_CIPHER* cipher : ciphers) {
        for (int round = 0; round < 20; ++round) {
            const Bytes key = random_bytes(static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)));
            const Bytes iv = random_bytes(16);
            // The input is 0 to 63 whole blocks, so an empty input is covered too.
            const Bytes plain = random_bytes(16 * (rng()() % 64));
            for (const int encrypt : {1, 0}) {
                CipherCtx ossl(EVP_CIPHER_CTX_new());
                ASSERT_EQ(EVP_CipherInit_ex(ossl.get(), cipher, nullptr, key.data(), iv.data(), encrypt), 1);
                // Without padding, OpenSSL's update output has the input's length, as the
                // toolkit's does; expected gets 16 spare bytes because EVP_CipherUpdate may write
                // up to a block more.
                EVP_CIPHER_CTX_set_padding(ossl.get(), 0);
                Bytes expected(plain.size() + 16);
                int len = 0;
                ASSERT_EQ(EVP_CipherUpdate(ossl.get(), expected.data(), &len, plain.data(), static_cast<int>(plain.size())), 1);
                expected.resize(static_cast<size_t>(len));

                // Ours in two calls, split at a random block boundary.
                AESCtxPtr ctx = CreateAESCtx(key.data(), static_cast<uint32_t>(key.size()), encrypt);
                ASSERT_TRUE(ctx);
                Bytes data = plain;
                Bytes chain = iv;
                // The split is any block boundary from 0 to the full length, so either call may
                // have zero length.
                const uint32_t split = static_cast<uint32_t>(16 * (rng()() % (plain.size() / 16 + 1)));
                EXPECT_EQ(DoAES(ctx.get(), data.data(), split, encrypt, chain.data()), 0);
                EXPECT_EQ(DoAES(ctx.get(), data.data() + split, static_cast<uint32_t>(data.size()) - split, encrypt,
                                chain.data()),
                          0);
                EXPECT_EQ(data, expected) << "key " << key.size() << " encrypt " << encrypt;
                // When decrypting, the input is the ciphertext; either way the chain must end as
                // the last ciphertext block, or stay the IV when there was no data.
                const Bytes& ciphertext = encrypt ? expected : plain;
                EXPECT_EQ(chain, plain.empty() ? iv : Bytes(ciphertext.end() - 16, ciphertext.end()));
            }
        }
    }
}

// Random operands of many sizes, including the smallest, odd limb counts and a top limb
// of 1, against BN_mod_exp; the 32-bit-limb code that the target runs as well.
TEST(ToolkitOracleBignum, ModExpMatchesOpenSsl)
{
    BnCtx ctx(BN_CTX_new());
    for (const size_t bytes : {1u, 4u, 5u, 8u, 9u, 63u, 128u, 129u, 256u, 384u, 511u, 512u}) {
        for (int round = 0; round < 4; ++round) {
            Bytes n = random_bytes(bytes);
            // Moduli are odd, and the top byte is made non-zero so the length stays as drawn;
            // round 1 sets the top byte to 01 to give a top limb of 1.
            n.back() |= 1;
            if (round == 1 && bytes > 4)
                n.front() = 0x01;
            if (n.front() == 0)
                n.front() = 0x80;
            // A one-byte modulus is raised to at least 3.
            if (bytes == 1 && n[0] < 3)
                n[0] = 3;
            Bn bn_n = bn_from(n);
            Bn bn_base(BN_new());
            // BN_rand_range draws the base below n.
            BN_rand_range(bn_base.get(), bn_n.get());
            // The exponents 0, 1 and 2 cover the edge cases beside 03 and 010001, followed by
            // random exponents of up to 8 and up to 16 bytes.
            const Bytes exponents[] = {
                from_hex("03"), from_hex("010001"), from_hex("01"), from_hex("00"), from_hex("02"),
                random_bytes(1 + rng()() % 8), random_bytes(std::min<size_t>(bytes, 16)),
            };
            for (const Bytes& e : exponents) {
                Bn bn_e = bn_from(e);
                Bn expected(BN_new());
                ASSERT_EQ(BN_mod_exp(expected.get(), bn_base.get(), bn_e.get(), bn_n.get(), ctx.get()), 1);
                BigNum mod, base, out, out_portable;
                ASSERT_EQ(BIGNUM_fromBytes(mod, n), 0);
                // The base is padded to the modulus's byte length before it is converted.
                ASSERT_EQ(BIGNUM_fromBytes(base, bn_bytes(bn_base.get(), bytes)), 0);
                ASSERT_EQ(BIGNUM_modExp(out, base, e, mod), 0);
                // The main and the portable implementations must each match OpenSSL, and so match
                // each other.
                ASSERT_EQ(BIGNUM_modExpPortable(out_portable, base, e, mod), 0);
                Bytes ours(bytes);
                Bytes ours_portable(bytes);
                ASSERT_TRUE(BIGNUM_toBytes(out, ours));
                ASSERT_TRUE(BIGNUM_toBytes(out_portable, ours_portable));
                EXPECT_EQ(ours, bn_bytes(expected.get(), bytes)) << bytes << " bytes, exponent " << e.size() << " bytes";
                EXPECT_EQ(ours_portable, ours) << bytes << " bytes, exponent " << e.size() << " bytes";
            }
        }
    }
}

// Long division: quotient digits that are estimated one too high and need the divisor
// added back, divisors with all bits set or only the top one, against BN_mod.
TEST(ToolkitOracleBignum, ReduceMatchesOpenSsl)
{
    BnCtx ctx(BN_CTX_new());
    struct Case {
        std::vector<uint32_t> x;  // least significant limb first
        std::vector<uint32_t> n;
    };
    std::vector<Case> cases = {
        // Each needs the add-back step, the first two with 32-bit limbs, the next two with
        // 64-bit limbs (the same numbers spread over twice the bits).
        {{0x00000000, 0x00000000, 0x80000000, 0x7FFFFFFF}, {0x00000001, 0x00000000, 0x80000000}},
        {{0x00000003, 0x00000000, 0x80000000, 0x00000000}, {0x00000001, 0x00000000, 0x20000000}},
        {{0, 0, 0, 0, 0, 0x80000000, 0xFFFFFFFF, 0x7FFFFFFF}, {1, 0, 0, 0, 0, 0x80000000}},
        {{3, 0, 0, 0, 0, 0x80000000, 0, 0}, {1, 0, 0, 0, 0, 0x20000000}},
        {{0x00000000, 0x0000FFFE, 0x00000000, 0x00008000}, {0x0000FFFF, 0x00008000}},
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}},
        {{0x00000000, 0x00000000, 0x00000000, 0x00000001}, {0x00000001, 0x00000000, 0x80000000}},
        {{0x12345678, 0x9ABCDEF0}, {0x00000003}},
        {{0x00000001}, {0x00000007, 0x00000001}},
    };
    for (size_t limbs : {2u, 3u, 64u, 128u}) {
        for (int round = 0; round < 20; ++round) {
            Case c;
            // The random cases give x twice the limbs of n; in every third round n has all bits
            // set, and in the round after that its top limb holds only the top bit.
            for (size_t i = 0; i < 2 * limbs; ++i)
                c.x.push_back(static_cast<uint32_t>(rng()()));
            for (size_t i = 0; i < limbs; ++i)
                c.n.push_back(round % 3 == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(rng()()));
            if (round % 3 == 1)
                c.n.back() = 0x80000000u;
            // A zero top limb would make n shorter, so it is raised to 1.
            if (c.n.back() == 0)
                c.n.back() = 1;
            cases.push_back(c);
        }
    }
    // Writes the limbs most significant first, each as four big-endian bytes, which is the form
    // BIGNUM_fromBytes and BN_bin2bn both read.
    auto to_bytes = [](const std::vector<uint32_t>& limbs) {
        Bytes out;
        for (size_t i = limbs.size(); i-- > 0;)
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<uint8_t>(limbs[i] >> shift));
        return out;
    };
    for (const Case& c : cases) {
        BigNum n, r, r_portable;
        ASSERT_EQ(BIGNUM_fromBytes(n, to_bytes(c.n)), 0);
        ASSERT_EQ(BIGNUM_reduce(r, c.x, n), 0);
        ASSERT_EQ(BIGNUM_reducePortable(r_portable, c.x, n), 0);
        Bn expected(BN_new());
        ASSERT_EQ(BN_mod(expected.get(), bn_from(to_bytes(c.x)).get(), bn_from(to_bytes(c.n)).get(), ctx.get()), 1);
        // The remainder is below n, so it is written out at n's byte length and compared with
        // OpenSSL's result padded the same way.
        Bytes ours(4 * c.n.size());
        Bytes ours_portable(4 * c.n.size());
        ASSERT_TRUE(BIGNUM_toBytes(r, ours));
        ASSERT_TRUE(BIGNUM_toBytes(r_portable, ours_portable));
        EXPECT_EQ(ours, bn_bytes(expected.get(), ours.size())) << to_bytes(c.x).size() << "-byte x";
        EXPECT_EQ(ours_portable, ours) << to_bytes(c.x).size() << "-byte x";
    }
}

}  // namespace
