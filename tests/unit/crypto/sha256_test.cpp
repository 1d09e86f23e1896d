/*
 * Checks IMGSIGN_computeSHA256 against the NIST short- and long-message files and a fixed digest
 * of the empty message. Null arguments must give -6001. Incremental SHA256_initDigest,
 * SHA256_updateDigest and SHA256_finalDigest calls must give the same digest as one-shot hashing.
 * digest_of is the shared one-shot helper.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "crypto/test_support.h"
#include "crypto/toolkit.h"

namespace {

// Only the first len bytes of data are hashed. The output buffer is pre-filled with 0xAA and the
// length with 99, so both must be overwritten for the checks to pass.
Bytes digest_of(const Bytes& data, size_t len)
{
    Bytes digest(32, 0xAA);
    uint32_t digest_len = 99;
    // A zero-length message still comes with a valid pointer, as callers pass one.
    const uint8_t dummy = 0;
    const uint8_t* p = data.empty() ? &dummy : data.data();
    EXPECT_EQ(IMGSIGN_computeSHA256(p, static_cast<uint32_t>(len), digest.data(), &digest_len), 0);
    EXPECT_EQ(digest_len, 32u);
    return digest;
}

TEST(ToolkitSha256, NistShortAndLongMessages)
{
    for (const char* file : {"hashes/SHA2/SHA256ShortMsg.rsp", "hashes/SHA2/SHA256LongMsg.rsp"}) {
        int checked = 0;
        for (const auto& g : read_vector_file(file)) {
            if (!g.has_own("MD"))
                continue;
            SCOPED_TRACE(g.where());
            // Len in the vector files is in bits, and only whole-byte messages are supported here.
            const size_t bits = std::stoul(g.get("Len"));
            ASSERT_EQ(bits % 8, 0u);
            EXPECT_EQ(digest_of(g.hex("Msg"), bits / 8), g.hex("MD"));
            ++checked;
        }
        // Requires more than 60 vectors from each file, so a file that is missing or unread cannot
        // pass silently.
        EXPECT_GT(checked, 60) << file;
    }
}

TEST(ToolkitSha256, EmptyMessage)
{
    EXPECT_EQ(digest_of({}, 0), from_hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(ToolkitSha256, MissingArguments)
{
    uint8_t data[1] = {0};
    uint8_t digest[32];
    uint32_t len = 7;
    EXPECT_EQ(IMGSIGN_computeSHA256(nullptr, 0, digest, &len), -6001);
    EXPECT_EQ(IMGSIGN_computeSHA256(data, 1, nullptr, &len), -6001);
    EXPECT_EQ(IMGSIGN_computeSHA256(data, 1, digest, nullptr), -6001);
}

// Data fed in uneven pieces gives the same digest as in one piece: the block buffering
// across calls is what the one-shot entry point never exercises.
TEST(ToolkitSha256, PiecewiseMatchesOneShot)
{
    Bytes data(1000);
    // Byte values start at 7 and wrap modulo 256 across the 1000 bytes.
    std::iota(data.begin(), data.end(), uint8_t{7});
    // 55 is the longest message whose padding fits in one 64-byte block, since the 0x80 byte and
    // the 8-byte length need 9 bytes; 56 needs a second block. 119 and 120 probe the same edge one
    // block later.
    for (const size_t total : {0u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
        for (const size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
            Sha256Context ctx;
            SHA256_initDigest(ctx);
            for (size_t off = 0; off < total; off += piece)
                SHA256_updateDigest(ctx, data.data() + off, std::min(piece, total - off));
            Bytes digest(32);
            SHA256_finalDigest(ctx, digest.data());
            EXPECT_EQ(digest, digest_of(data, total)) << total << " bytes in pieces of " << piece;
        }
    }
}

}  // namespace
