/*
 * Tests for CA_MGMT_convertPublicKey and BASE64_decodeMessage. Keys are built from DER helpers,
 * then either wrapped as PEM or passed as raw DER bytes in the text. Each test checks either the
 * decoded modulus and exponent or the exact failure status. Each malformed input differs from one
 * well-formed SubjectPublicKeyInfo in a single way, so a case tests one parser rule. Conversions
 * run once with an output key and once with nullptr, and both runs must give the same status.
 */
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/test_support.h"
#include "crypto/toolkit.h"

namespace {

class ToolkitPublicKey : public ::testing::Test {
protected:
    // Runs before every test in this fixture, so the toolkit is initialised before any conversion
    // or decode.
    void SetUp() override { init_toolkit_for_tests(); }
};

// Fills len bytes with 0x5A, except a first byte of 0xC3 and a last byte of 0x37. The first byte
// has its top bit set, so the value encoded without a leading zero is negative. The last byte is
// odd, so the modulus is odd.
Bytes modulus_of(size_t len)
{
    Bytes n(len, 0x5A);
    n.front() = 0xC3;
    n.back() = 0x37;
    return n;
}

// 256 bytes, a 2048-bit modulus, used as the baseline for every well-formed key.
const Bytes N = modulus_of(256);
const Bytes E = {0x01, 0x00, 0x01};
const Bytes NULL_PARAM = from_hex("0500");
const Bytes RSA_OID = from_hex("06092a864886f70d010101");

// The output key defaults to nullptr, so callers can check that the status does not depend on
// having somewhere to write the result.
int32_t convert(const std::string& text, RsaPublicKey* key = nullptr)
{
    return CA_MGMT_convertPublicKey(text.data(), static_cast<uint32_t>(text.size()), key);
}

std::string text_of(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// A SubjectPublicKeyInfo from its two parts, each given as the bytes to place.
Bytes spki_with(const Bytes& algorithm, const Bytes& rsa_key)
{
    return subject_public_key_info(algorithm, rsa_key);
}

// Wraps content in a SEQUENCE (tag 0x30), so the cases can build AlgorithmIdentifiers whose
// parameters are missing, doubled or of the wrong type.
Bytes algorithm_with(const Bytes& content)
{
    return der(0x30, content);
}

TEST_F(ToolkitPublicKey, DecodesPemAndDerAlike)
{
    const Bytes spki = rsa_spki(N, E);
    std::string pem = pem_wrap(spki);
    std::string crlf = pem_wrap(spki, "PUBLIC KEY", "\r\n");
    std::string blanks = pem_wrap(spki, "PUBLIC KEY", " \t \n");
    // Drops the last character of the PEM text, so decoding must not need a trailing line end.
    std::string no_final_newline = pem.substr(0, pem.size() - 1);
    // Covers five encodings of the same key: plain PEM, PEM with CRLF lines, PEM with trailing
    // blanks and tabs, PEM cut short by one character, and raw DER bytes passed as text.
    for (const std::string& text : {pem, crlf, blanks, no_final_newline, text_of(spki)}) {
        RsaPublicKey key;
        ASSERT_EQ(convert(text, &key), 0) << text;
        // Only the first modulus_len bytes of the fixed-size buffer hold the result, so the
        // comparison stops there.
        EXPECT_EQ(Bytes(key.modulus.begin(), key.modulus.begin() + key.modulus_len), N);
        EXPECT_EQ(Bytes(key.exponent.begin(), key.exponent.begin() + key.exponent_len), E);
        EXPECT_EQ(convert(text, nullptr), 0);
    }
}

TEST_F(ToolkitPublicKey, LargestAndOversizedModulus)
{
    // 512 bytes is the largest modulus accepted. At 513 the status is -7707, whether the key
    // arrives as PEM or as raw DER.
    EXPECT_EQ(convert(pem_wrap(rsa_spki(modulus_of(512), E))), 0);
    EXPECT_EQ(convert(pem_wrap(rsa_spki(modulus_of(513), E))), -7707);
    EXPECT_EQ(convert(text_of(rsa_spki(modulus_of(513), E))), -7707);
}

TEST_F(ToolkitPublicKey, RefusesMalformedOrNonRsaKeys)
{
    const Bytes n_int = der_integer(N);
    const Bytes e_int = der_integer(E);
    const Bytes good_alg = rsa_algorithm_identifier();
    const Bytes good_key = rsa_public_key(N, E);
    const Bytes spki = rsa_spki(N, E);
    const std::string pem = pem_wrap(spki);
    // The modulus INTEGER with a long-form length that has a leading zero octet.
    const Bytes padded_len_n = concat({Bytes{0x02, 0x83, 0x00, 0x01, 0x01, 0x00}, N});

    struct Case {
        const char* what;
        std::string text;
        int32_t status;
    };
    // Each entry pairs a description with the input text and the exact status expected from it.
    const Case cases[] = {
        {"base64 one character short", pem.substr(0, 30) + pem.substr(31), -6501},
        {"character outside the alphabet", pem.substr(0, 40) + "*" + pem.substr(41), -6503},
        {"bare PKCS#1 RSAPublicKey", pem_wrap(good_key, "RSA PUBLIC KEY"), -7301},
        {"EC key (id-ecPublicKey, P-256)",
         pem_wrap(spki_with(der(0x30, concat({from_hex("06072a8648ce3d0201"), from_hex("06082a8648ce3d030107")})),
                            der(0x04, Bytes(64, 0x11)))),
         -7302},
        {"rsaEncryption without its NULL", pem_wrap(spki_with(algorithm_with(RSA_OID), good_key)), -7301},
        {"rsaEncryption with a second parameter",
         pem_wrap(spki_with(algorithm_with(concat({RSA_OID, NULL_PARAM, NULL_PARAM})), good_key)), -7301},
        {"parameter not NULL", pem_wrap(spki_with(algorithm_with(concat({RSA_OID, from_hex("0400")})), good_key)),
         -7301},
        {"byte after the SubjectPublicKeyInfo (DER)", text_of(concat({spki, Bytes{0x00}})), -7301},
        {"byte after the SubjectPublicKeyInfo (PEM)", pem_wrap(concat({spki, Bytes{0x00}})), -7301},
        {"byte after the RSAPublicKey",
         pem_wrap(subject_public_key_info(good_alg, concat({good_key, Bytes{0x00}}))), -7301},
        {"third INTEGER in the RSAPublicKey",
         pem_wrap(spki_with(good_alg, der(0x30, concat({n_int, e_int, e_int})))), -7301},
        {"BIT STRING with unused bits",
         pem_wrap(der(0x30, concat({good_alg, der(0x03, concat({Bytes{0x01}, good_key}))}))), -7301},
        {"long-form length below 128",
         pem_wrap(der(0x30, concat({Bytes{0x30, 0x81, 0x0D}, RSA_OID, NULL_PARAM,
                                    der(0x03, concat({Bytes{0x00}, good_key}))}))),
         -7301},
        {"length with a leading zero octet",
         pem_wrap(spki_with(good_alg, der(0x30, concat({padded_len_n, e_int})))), -7301},
        {"indefinite length", pem_wrap(concat({Bytes{0x30, 0x80}, good_alg, der(0x03, concat({Bytes{0x00}, good_key})),
                                                 Bytes{0x00, 0x00}})),
         -7301},
        {"length past the end", pem_wrap(Bytes(spki.begin(), spki.end() - 1)), -7301},
        {"modulus with a superfluous zero byte",
         pem_wrap(spki_with(good_alg, der(0x30, concat({der(0x02, concat({Bytes{0x00, 0x00}, N})), e_int})))), -7301},
        {"negative modulus", pem_wrap(spki_with(good_alg, der(0x30, concat({der(0x02, N), e_int})))), -7303},
        {"even modulus", pem_wrap(rsa_spki(concat({Bytes(N.begin(), N.end() - 1), Bytes{0x36}}), E)), -7303},
        {"exponent 1", pem_wrap(rsa_spki(N, Bytes{0x01})), -7303},
        {"exponent 0", pem_wrap(rsa_spki(N, Bytes{0x00})), -7303},
        {"even exponent", pem_wrap(rsa_spki(N, Bytes{0x01, 0x00, 0x00})), -7303},
        {"exponent equal to the modulus", pem_wrap(rsa_spki(N, N)), -7303},
        {"empty text", "", -6501},
        {"PEM lines only", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n", -6501},
    };
    for (const Case& c : cases) {
        RsaPublicKey key;
        // Nonzero lengths are planted before the call, so the checks below prove that a failed
        // conversion resets both lengths to 0.
        key.modulus_len = key.exponent_len = 1;
        EXPECT_EQ(convert(c.text, &key), c.status) << c.what;
        EXPECT_EQ(key.modulus_len, 0u) << c.what;
        EXPECT_EQ(key.exponent_len, 0u) << c.what;
        EXPECT_EQ(convert(c.text, nullptr), c.status) << c.what;
    }
    // A null text pointer with a nonzero length fails with -6001 before any decoding starts.
    EXPECT_EQ(CA_MGMT_convertPublicKey(nullptr, 10, nullptr), -6001);
}

TEST_F(ToolkitPublicKey, Base64Decoding)
{
    struct Case {
        const char* text;
        int32_t status;
        const char* decoded;
    };
    // The valid entries cover all three padding forms: two, one or no '=' characters. The others
    // cover a wrong length, padding in the middle, nonzero leftover bits, and characters outside
    // the alphabet, including a space.
    const Case cases[] = {
        {"Zg==", 0, "f"},
        {"Zm8=", 0, "fo"},
        {"Zm9v", 0, "foo"},
        {"Zm9vYg==", 0, "foob"},
        {"Zm9vYmE=", 0, "fooba"},
        {"Zm9vYmFy", 0, "foobar"},
        {"", -6501, ""},
        {"Zm9", -6501, ""},
        {"Zm9vY", -6501, ""},
        {"Zg==Zg==", -6503, ""},
        {"Z===", -6503, ""},
        {"Zh==", -6503, ""},
        {"Zm9=", -6503, ""},
        {"Zm9*", -6503, ""},
        {"Zm 9", -6503, ""},
    };
    for (const Case& c : cases) {
        uint8_t out[16] = {};
        // len starts at 99. For a failing case the expected decoded text is empty, so the check
        // below passes only if the decoder sets len to 0.
        uint32_t len = 99;
        const std::string text = c.text;
        EXPECT_EQ(BASE64_decodeMessage(reinterpret_cast<const uint8_t*>(text.data()),
                                       static_cast<uint32_t>(text.size()), out, sizeof out, &len),
                  c.status)
            << text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), c.decoded) << text;
    }
    // "Zm9vYmFy" decodes to 6 bytes, one more than the 5-byte buffer holds, so the call fails with
    // -6504.
    uint8_t small[5];
    uint32_t len = 0;
    EXPECT_EQ(BASE64_decodeMessage(reinterpret_cast<const uint8_t*>("Zm9vYmFy"), 8, small, sizeof small, &len), -6504);
}

}  // namespace
