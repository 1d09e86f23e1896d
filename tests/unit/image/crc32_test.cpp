#include "image/crc32.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/common/bitwise_crc.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

// Word and braid paths: every length up to a few braid blocks (40 bytes each), at every offset
// within a word.
TEST(Crc32, TablePathsEveryShortLengthAndAlignment)
{
    const std::vector<uint8_t> buffer = random_bytes(256 + 8, 1);
    for (size_t length = 0; length <= 256; ++length)
        for (size_t start = 0; start < 8; ++start)
            ASSERT_EQ(image_crc32(buffer.data() + start, length, 0xFFFFFFFF),
                      bitwise_crc(buffer.data() + start, length, 0xFFFFFFFF))
                << "length " << length << " start " << start;
}

// Folding: at its threshold, with every byte remainder after the whole words, at folded lengths
// of exactly one and just over one block (2048 words after the 300-word tail) and a long one,
// at every alignment and with registers that are not the usual start.
TEST(Crc32, FoldedPathsAtEdgesAndAlignments)
{
    constexpr size_t TAIL = 300 * 8;
    constexpr size_t BLOCK = 2048 * 8;
    std::vector<size_t> lengths;
    for (size_t extra = 0; extra < 9; ++extra)
        lengths.push_back(CRC_FOLD_MIN_LENGTH - 1 + extra);
    for (const size_t base : {TAIL + BLOCK, TAIL + BLOCK + 8, TAIL + 3 * BLOCK - 8, size_t{200000}})
        for (const size_t extra : {0, 1, 7})
            lengths.push_back(base + extra);

    const std::vector<uint8_t> buffer = random_bytes(200000 + 16, 2);
    std::mt19937 rng(3);
    for (const size_t length : lengths) {
        for (size_t start = 0; start < 8; ++start) {
            const uint32_t initial = start == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(rng());
            const uint8_t* p = buffer.data() + start;
            ASSERT_EQ(image_crc32(p, length, initial), bitwise_crc(p, length, initial))
                << "length " << length << " start " << start;
        }
    }
}

// Zeros fold to zeros and all-ones words hit every term of the folding polynomial at once; a
// single flipped bit anywhere in a folded input changes the result.
TEST(Crc32, FoldedPathSpecialContentsAndSingleBitErrors)
{
    for (const uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
        const std::vector<uint8_t> buffer(3 * CRC_FOLD_MIN_LENGTH + 5, fill);
        EXPECT_EQ(image_crc32(buffer.data(), buffer.size(), 0xFFFFFFFF),
                  bitwise_crc(buffer.data(), buffer.size(), 0xFFFFFFFF));
        EXPECT_EQ(image_crc32(buffer.data(), buffer.size(), 0), bitwise_crc(buffer.data(), buffer.size(), 0));
    }
    std::vector<uint8_t> buffer = random_bytes(2 * CRC_FOLD_MIN_LENGTH, 4);
    const uint32_t good = image_crc32(buffer.data(), buffer.size(), 0xFFFFFFFF);
    std::mt19937 rng(5);
    for (int round = 0; round < 64; ++round) {
        const size_t at = round < 2 ? (round == 0 ? 0 : buffer.size() - 1) : rng() % buffer.size();
        const uint8_t bit = static_cast<uint8_t>(1u << (rng() % 8));
        buffer[at] ^= bit;
        EXPECT_NE(image_crc32(buffer.data(), buffer.size(), 0xFFFFFFFF), good) << "byte " << at;
        buffer[at] ^= bit;
    }
}

}  // namespace
