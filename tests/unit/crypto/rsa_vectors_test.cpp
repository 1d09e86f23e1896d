#include <gtest/gtest.h>

#include "crypto/test_support.h"
#include "crypto/toolkit.h"

namespace {

class ToolkitRsaVectors : public ::testing::Test {
protected:
    void SetUp() override { init_toolkit_for_tests(); }
};

Bytes sha256(const Bytes& msg)
{
    Bytes digest(32);
    uint32_t len = 0;
    const uint8_t dummy = 0;
    EXPECT_EQ(IMGSIGN_computeSHA256(msg.empty() ? &dummy : msg.data(), static_cast<uint32_t>(msg.size()),
                                    digest.data(), &len),
              0);
    return digest;
}

int32_t verify(const Bytes& digest, const Bytes& signature, const std::string& key_text)
{
    return IMGSIGN_verifySignature(digest.data(), static_cast<uint32_t>(digest.size()), signature.data(),
                                   static_cast<uint32_t>(signature.size()), key_text.data(),
                                   static_cast<uint32_t>(key_text.size()));
}

// The status each kind of failed vector must give: the reason number the file gives decides
// which check has to catch it.
int32_t expected_status(const std::string& result)
{
    if (result == "P")
        return 0;
    if (result.rfind("F (1 ", 0) == 0)  // message changed
        return -7711;
    if (result.rfind("F (2 ", 0) == 0 || result.rfind("F (3 ", 0) == 0)  // exponent or signature changed
        return -7702;
    if (result.rfind("F (4 ", 0) == 0)  // DigestInfo moved left, bytes after it
        return -7609;
    if (result.rfind("F (5 ", 0) == 0)  // separator after the padding replaced
        return -7702;
    ADD_FAILURE() << "unknown result " << result;
    return 1;
}

TEST_F(ToolkitRsaVectors, SigVerPkcs1v15Sha256)
{
    int passes = 0;
    for (const char* file : {"asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp", "asymmetric/RSA/SigVer15EMTest.txt"}) {
        int failures = 0;
        for (const auto& g : read_vector_file(file)) {
            if (!g.has_own("Result") || g.get("SHAAlg") != "SHA256")
                continue;
            SCOPED_TRACE(g.where());
            const std::string pem = pem_wrap(rsa_spki(g.hex("n"), g.hex("e")));
            const std::string& result = g.get("Result");
            EXPECT_EQ(verify(sha256(g.hex("Msg")), g.hex("S"), pem), expected_status(result)) << result;
            ++(result == "P" ? passes : failures);
        }
        EXPECT_GT(failures, 0) << file;
    }
    EXPECT_GT(passes, 0);
}

// Every signature a signer produced verifies; the key goes in as DER text this time.
TEST_F(ToolkitRsaVectors, SigGenPkcs1v15Sha256)
{
    int checked = 0;
    for (const auto& g : read_vector_file("asymmetric/RSA/FIPS_186-2/SigGen15_186-3.rsp")) {
        if (!g.has_own("S") || g.get("SHAAlg") != "SHA256")
            continue;
        SCOPED_TRACE(g.where());
        const Bytes der_key = rsa_spki(g.hex("n"), g.hex("e"));
        const Bytes msg = g.hex("Msg");
        EXPECT_EQ(verify(sha256(msg), g.hex("S"), std::string(der_key.begin(), der_key.end())), 0);
        ++checked;
    }
    EXPECT_EQ(checked, 50);
}

}  // namespace
