/*
 * Tests the toolkit's AES-CBC functions: CreateAESCtx makes a context for one key and one
 * direction, DoAES transforms data in place, and DeleteAESCtx releases the context. DoAES leaves
 * the chaining vector set to the last ciphertext block, so consecutive calls on one context
 * continue a single CBC stream. The tests check this against NIST vector files and against split
 * calls. Refused calls and missing arguments are checked to leave the data and the vector
 * untouched.
 */
#include <gtest/gtest.h>

#include "crypto/test_support.h"
#include "crypto/toolkit.h"

namespace {

struct CbcResult {
    int32_t status;
    Bytes data;
    Bytes iv;
};

// Takes data and vector by value so the caller's copies stay intact, runs one DoAES over all of
// the data and returns the status with the transformed data and the updated vector; status -1
// means the context could not be made.
CbcResult run_cbc(const Bytes& key, int32_t encrypt, Bytes data, Bytes iv)
{
    AESCtxPtr ctx = CreateAESCtx(key.data(), static_cast<uint32_t>(key.size()), encrypt);
    if (!ctx)
        return {-1, {}, {}};
    const int32_t status = DoAES(ctx.get(), data.data(), static_cast<uint32_t>(data.size()), encrypt, iv.data());
    EXPECT_EQ(DeleteAESCtx(ctx), 0);
    return {status, data, iv};
}

TEST(ToolkitAesCbc, NistKnownAnswerAndMultiblockVectors)
{
    const char* files[] = {
        "CBCGFSbox128.rsp", "CBCGFSbox192.rsp", "CBCGFSbox256.rsp", "CBCKeySbox128.rsp", "CBCKeySbox192.rsp",
        "CBCKeySbox256.rsp", "CBCVarKey128.rsp", "CBCVarKey192.rsp", "CBCVarKey256.rsp", "CBCVarTxt128.rsp",
        "CBCVarTxt192.rsp", "CBCVarTxt256.rsp", "CBCMMT128.rsp", "CBCMMT192.rsp", "CBCMMT256.rsp",
    };
    for (const char* file : files) {
        int encrypted = 0;
        int decrypted = 0;
        for (const auto& g : read_vector_file(std::string("ciphers/AES/CBC/") + file)) {
            // Groups without their own COUNT hold no vector and are skipped.
            if (!g.has_own("COUNT"))
                continue;
            SCOPED_TRACE(g.where());
            const Bytes key = g.hex("KEY");
            const Bytes plain = g.hex("PLAINTEXT");
            const Bytes cipher = g.hex("CIPHERTEXT");
            ASSERT_FALSE(cipher.empty());
            // Either way the vector ends on the last ciphertext block, ready for the next call.
            const Bytes last_block(cipher.end() - 16, cipher.end());
            const bool encrypt = g.section == "ENCRYPT";
            // Decrypt vectors feed the ciphertext in, so in both directions the vector must end as
            // the same last ciphertext block.
            const CbcResult r = encrypt ? run_cbc(key, 1, plain, g.hex("IV")) : run_cbc(key, 0, cipher, g.hex("IV"));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.data, encrypt ? cipher : plain);
            EXPECT_EQ(r.iv, last_block);
            ++(encrypt ? encrypted : decrypted);
        }
        EXPECT_GT(encrypted, 0) << file;
        // Each file must yield at least one encrypt vector and exactly as many decrypt vectors.
        EXPECT_EQ(encrypted, decrypted) << file;
    }
}

TEST(ToolkitAesCbc, KeyLengths)
{
    const Bytes key(40, 0x5A);
    // Any key length other than 16, 24 or 32 bytes gives an empty pointer, and so does a null key
    // below.
    for (const uint32_t len : {0u, 12u, 15u, 17u, 20u, 31u, 33u, 40u})
        EXPECT_FALSE(CreateAESCtx(key.data(), len, 1)) << len;
    for (const uint32_t len : {16u, 24u, 32u})
        EXPECT_TRUE(CreateAESCtx(key.data(), len, 0)) << len;
    EXPECT_FALSE(CreateAESCtx(nullptr, 16, 1));
}

// Key, vector and first block of CBCMMT128's first vector, with a second block added.
const Bytes KEY = from_hex("1f8e4973953f3fb0bd6b16662e9a3c17");
const Bytes IV = from_hex("2fe2b333ceda8f98f4a99b40d2cd34a8");
const Bytes TWO_BLOCKS = from_hex("45cf12964fc824ab76616ae2f4bf0822aa11bb22cc33dd44ee55ff6600770088");

TEST(ToolkitAesCbc, TwoBlocksInOneCallEqualTwoChainedCalls)
{
    for (const int32_t encrypt : {1, 0}) {
        const CbcResult whole = run_cbc(KEY, encrypt, TWO_BLOCKS, IV);
        ASSERT_EQ(whole.status, 0);

        AESCtxPtr ctx = CreateAESCtx(KEY.data(), 16, encrypt);
        ASSERT_TRUE(ctx);
        Bytes data = TWO_BLOCKS;
        Bytes iv = IV;
        EXPECT_EQ(DoAES(ctx.get(), data.data(), 16, encrypt, iv.data()), 0);
        // The second call starts from the vector the first call left, so two 16-byte calls must
        // match one 32-byte call in both the data and the final vector.
        EXPECT_EQ(DoAES(ctx.get(), data.data() + 16, 16, encrypt, iv.data()), 0);
        EXPECT_EQ(data, whole.data) << "encrypt=" << encrypt;
        EXPECT_EQ(iv, whole.iv);
    }
}

TEST(ToolkitAesCbc, RefusedCallsLeaveDataAndVectorAlone)
{
    struct Case {
        const char* what;
        int32_t made_for;
        int32_t asked;
        uint32_t len;
        int32_t status;
    };
    // A length that is not a multiple of 16 gives -7902, and a direction other than the context's
    // gives -7903; in neither case may the data or the vector change.
    const Case cases[] = {
        {"17 bytes", 1, 1, 17, -7902},
        {"15 bytes, decrypting", 0, 0, 15, -7902},
        {"decrypt with an encrypting context", 1, 0, 32, -7903},
        {"encrypt with a decrypting context", 0, 1, 32, -7903},
    };
    for (const Case& c : cases) {
        AESCtxPtr ctx = CreateAESCtx(KEY.data(), 16, c.made_for);
        ASSERT_TRUE(ctx);
        Bytes data = TWO_BLOCKS;
        Bytes iv = IV;
        EXPECT_EQ(DoAES(ctx.get(), data.data(), c.len, c.asked, iv.data()), c.status) << c.what;
        EXPECT_EQ(data, TWO_BLOCKS) << c.what;
        EXPECT_EQ(iv, IV) << c.what;
    }
}

TEST(ToolkitAesCbc, ZeroLengthSucceedsAndMissingArgumentsFail)
{
    AESCtxPtr ctx = CreateAESCtx(KEY.data(), 16, 1);
    ASSERT_TRUE(ctx);
    Bytes data = TWO_BLOCKS;
    Bytes iv = IV;
    // A zero length succeeds without touching the vector, even with null data; a null context,
    // vector or data with a non-zero length gives -6001 instead.
    EXPECT_EQ(DoAES(ctx.get(), data.data(), 0, 1, iv.data()), 0);
    EXPECT_EQ(iv, IV);
    EXPECT_EQ(DoAES(ctx.get(), nullptr, 0, 1, iv.data()), 0);
    EXPECT_EQ(DoAES(nullptr, data.data(), 16, 1, iv.data()), -6001);
    EXPECT_EQ(DoAES(ctx.get(), data.data(), 16, 1, nullptr), -6001);
    EXPECT_EQ(DoAES(ctx.get(), nullptr, 16, 1, iv.data()), -6001);
    EXPECT_EQ(data, TWO_BLOCKS);
}

TEST(ToolkitAesCbc, DeleteEmptiesTheReference)
{
    AESCtxPtr ctx = CreateAESCtx(KEY.data(), 16, 1);
    ASSERT_TRUE(ctx);
    // DeleteAESCtx empties the pointer it is given, and a second call on the empty pointer still
    // returns 0.
    EXPECT_EQ(DeleteAESCtx(ctx), 0);
    EXPECT_FALSE(ctx);
    EXPECT_EQ(DeleteAESCtx(ctx), 0);
    EXPECT_FALSE(ctx);
}

}  // namespace
