// Runs in a program of its own: nothing may call TOOLKIT_init before this test does.
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/test_support.h"
#include "crypto/toolkit.h"

namespace {

// The same call takes a key as PEM text or as raw DER bytes.
int32_t convert(const std::string& text)
{
    return CA_MGMT_convertPublicKey(text.data(), static_cast<uint32_t>(text.size()), nullptr);
}

// The first modulus byte 0x9D has its top bit set, so der_integer adds a sign byte. Before
// initialisation, base64 and PEM fail with one code while raw DER converts; after two inits both
// work.
TEST(ToolkitInit, PemKeysNeedTheBase64TableThatInitBuilds)
{
    Bytes n(128, 0x9D);
    n.back() = 0x01;
    const Bytes spki = rsa_spki(n, Bytes{0x03});
    const std::string pem = pem_wrap(spki);
    uint8_t out[3];
    uint32_t len = 0;

    EXPECT_EQ(BASE64_decodeMessage(reinterpret_cast<const uint8_t*>("Zm9v"), 4, out, 3, &len), -6502);
    EXPECT_EQ(convert(pem), -6502);
    EXPECT_EQ(convert(std::string(spki.begin(), spki.end())), 0);

    EXPECT_EQ(TOOLKIT_init(), 0);
    EXPECT_EQ(TOOLKIT_init(), 0);

    EXPECT_EQ(BASE64_decodeMessage(reinterpret_cast<const uint8_t*>("Zm9v"), 4, out, 3, &len), 0);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(convert(pem), 0);
}

}  // namespace
