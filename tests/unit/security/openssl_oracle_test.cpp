// OpenSSL as an independent oracle for the security tests: the key files decrypt with its
// AES-128-CBC, and the tests' own signer makes exactly OpenSSL's PKCS#1 v1.5 signatures.
// Host builds only.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "crypto/toolkit.h"
#include "device_fixture.h"
#include "hw/i2c.h"
#include "openssl_support.h"
#include "security/key_store.h"
#include "signing_support.h"

namespace {

class OracleTest : public DeviceTest {
protected:
    // This serial, zero-padded to 16 bytes, is the AES key used below.
    SimSwitchOptions switch_options() const override { return {.serial = "ZQ-7713-0042"}; }
    void SetUp() override
    {
        DeviceTest::SetUp();
        ASSERT_EQ(TOOLKIT_init(), 0);
        i2c_open_all();
    }
};

TEST_F(OracleTest, KeyFilesDecryptWithOpenSsl)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(load_system_keys(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    std::array<uint8_t, 16> key{};
    const std::string serial = "ZQ-7713-0042";
    std::copy(serial.begin(), serial.end(), key.begin());
    // The key files' CBC starts from an IV of zeros.
    const std::array<uint8_t, 16> iv{};
    const std::pair<const char*, const char*> files[] = {{PRODUCTION_KEY_FILE, BUILTIN_PRODUCTION_KEY},
                                                         {DEVELOPMENT_KEY_FILE, BUILTIN_DEVELOPMENT_KEY}};
    for (const auto& [path, builtin] : files) {
        const Bytes cipher = read_file_bytes(host(path));
        ASSERT_EQ(cipher.size(), 464U) << path;
        CipherCtx ctx(EVP_CIPHER_CTX_new());
        ASSERT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
        // Padding is off because the file is whole blocks with no padding block, so OpenSSL must
        // neither check nor strip one.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        // One spare block, since EVP_DecryptUpdate may write up to a block more than its input.
        Bytes plain(cipher.size() + 16);
        int len = 0, tail = 0;
        ASSERT_EQ(EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher.data(), static_cast<int>(cipher.size())), 1);
        // With padding off, the final call adds no bytes; it still fails if the input is not whole
        // blocks.
        ASSERT_EQ(EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail), 1);
        plain.resize(static_cast<size_t>(len + tail));
        Bytes expected(builtin, builtin + BUILTIN_KEY_SIZE);
        expected.resize(464, 0);
        EXPECT_EQ(plain, expected) << path;
    }
}

TEST_F(OracleTest, TestSignerMatchesOpenSsl)
{
    // Each of the three test keys signs an empty payload and a 1000-byte one.
    for (const char* name : {"production", "development", "other"}) {
        const std::string path = test_key_path(name);
        const Pkey pkey = openssl_private_key(path);
        ASSERT_TRUE(pkey) << path;
        for (const Bytes& payload : {Bytes{}, Bytes(1000, 0x33)}) {
            MdCtx md(EVP_MD_CTX_new());
            // SHA-256 with OpenSSL's default RSA padding, PKCS#1 v1.5.
            ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()), 1);
            size_t sig_len = 0;
            // The first call, with a null buffer, only reports the signature length.
            ASSERT_EQ(EVP_DigestSign(md.get(), nullptr, &sig_len, payload.data(), payload.size()), 1);
            Bytes expected(sig_len);
            ASSERT_EQ(EVP_DigestSign(md.get(), expected.data(), &sig_len, payload.data(), payload.size()), 1);
            expected.resize(sig_len);
            // PKCS#1 v1.5 signatures are deterministic, so the bytes must match exactly.
            EXPECT_EQ(sign_payload(test_key(name), payload), expected) << name << " " << payload.size();
        }
    }
}

}  // namespace
