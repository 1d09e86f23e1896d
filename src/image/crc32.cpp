#include "image/crc32.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr uint32_t CRC_POLY = 0xEDB88320;

// Short inputs and the folded tail go through tables. The register is linear in its input, so
// the stream can be cut into BRAIDS interleaved sequences of 8-byte words, each with its own
// register, and put back together at the end; the braids' table chains are independent.
constexpr size_t WORD = 8;
constexpr size_t BRAIDS = 5;
constexpr size_t BLOCK = WORD * BRAIDS;

using CrcTable = std::array<std::array<uint32_t, 256>, WORD>;

constexpr uint32_t advance_zero_byte(uint32_t reg, const std::array<uint32_t, 256>& bytewise)
{
    return (reg >> 8) ^ bytewise[reg & 0xFF];
}

constexpr std::array<uint32_t, 256> make_bytewise_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i;
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1) != 0 ? (reg >> 1) ^ CRC_POLY : reg >> 1;
        table[i] = reg;
    }
    return table;
}

// Entry [k][b]: the register, started at 0, after byte b at position k of a word and then
// `words_after` more whole words of zeros, counted from the word's end.
constexpr CrcTable make_word_table(size_t words_after)
{
    const std::array<uint32_t, 256> bytewise = make_bytewise_table();
    CrcTable table{};
    for (size_t k = 0; k < WORD; ++k) {
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t reg = bytewise[b];
            for (size_t zeros = 0; zeros < WORD - 1 - k + words_after * WORD; ++zeros)
                reg = advance_zero_byte(reg, bytewise);
            table[k][b] = reg;
        }
    }
    return table;
}

constexpr CrcTable WORD_TABLE = make_word_table(0);
constexpr CrcTable BRAID_TABLE = make_word_table(BRAIDS - 1);

// The first byte in memory is the low byte of the reflected register. Assembled from bytes, so
// the same on either byte order; compilers make one load of it where they can.
inline uint64_t load_le64(const uint8_t* p)
{
    return uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24
        | uint64_t{p[4]} << 32 | uint64_t{p[5]} << 40 | uint64_t{p[6]} << 48 | uint64_t{p[7]} << 56;
}

inline uint32_t apply_table(const CrcTable& table, uint64_t word)
{
    uint32_t reg = 0;
    for (size_t k = 0; k < WORD; ++k)
        reg ^= table[k][(word >> (8 * k)) & 0xFF];
    return reg;
}

uint32_t table_crc32(const uint8_t* data, size_t length, uint32_t crc)
{
    if (length >= 2 * BLOCK) {
        const size_t blocks = length / BLOCK;
        // Five named registers rather than an array, so that they stay in registers.
        static_assert(BRAIDS == 5);
        uint32_t b0 = crc, b1 = 0, b2 = 0, b3 = 0, b4 = 0;
        for (size_t i = 0; i + 1 < blocks; ++i) {
            b0 = apply_table(BRAID_TABLE, b0 ^ load_le64(data));
            b1 = apply_table(BRAID_TABLE, b1 ^ load_le64(data + WORD));
            b2 = apply_table(BRAID_TABLE, b2 ^ load_le64(data + 2 * WORD));
            b3 = apply_table(BRAID_TABLE, b3 ^ load_le64(data + 3 * WORD));
            b4 = apply_table(BRAID_TABLE, b4 ^ load_le64(data + 4 * WORD));
            data += BLOCK;
        }
        const uint32_t braid[BRAIDS] = {b0, b1, b2, b3, b4};
        // The last block takes each braid's register in with its word, one word after another.
        crc = 0;
        for (size_t j = 0; j < BRAIDS; ++j)
            crc = apply_table(WORD_TABLE, crc ^ braid[j] ^ load_le64(data + j * WORD));
        data += BLOCK;
        length -= blocks * BLOCK;
    }
    for (; length >= WORD; length -= WORD, data += WORD)
        crc = apply_table(WORD_TABLE, crc ^ load_le64(data));
    while (length-- > 0)
        crc = (crc >> 8) ^ WORD_TABLE[WORD - 1][(crc ^ *data++) & 0xFF];
    return crc;
}

// Long inputs are folded first. With y = x^64, one word of the stream, the CRC polynomial divides
// Q = y^300 + y^155 + y^117 + y^89 + 1 (found by a search over sparse multiples; checked below),
// so a message has the same CRC as its remainder modulo Q. Taking that remainder a word at a
// time from the front only xors each word into four later words: no tables, no carried
// register, and independent enough for the compiler to use vector registers where it has them.
// What is left is the last 300 words, which the tables finish.
constexpr size_t FOLD_SPAN = 300;
// How far back each of Q's lower terms reaches: 300 - 0, 300 - 89, 300 - 117, 300 - 155.
constexpr std::array<size_t, 4> FOLD_REACH = {300, 211, 183, 145};
constexpr size_t FOLD_BLOCK = 2048;

// Polynomials over GF(2) in the ordinary bit order, modulo the CRC polynomial.
constexpr uint64_t CRC_POLY_NORMAL = 0x104C11DB7;

constexpr uint32_t multiply_mod(uint32_t a, uint32_t b)
{
    uint64_t product = 0;
    for (int bit = 31; bit >= 0; --bit) {
        product <<= 1;
        if ((product >> 32) != 0)
            product ^= CRC_POLY_NORMAL;
        if (((b >> bit) & 1) != 0)
            product ^= a;
    }
    return static_cast<uint32_t>(product);
}

constexpr uint32_t power_of_y(size_t exponent)
{
    uint32_t y = 1;
    for (int bit = 0; bit < 64; ++bit)
        y = multiply_mod(y, 2);
    uint32_t result = 1;
    for (size_t i = 0; i < exponent; ++i)
        result = multiply_mod(result, y);
    return result;
}

static_assert((power_of_y(FOLD_SPAN) ^ power_of_y(FOLD_SPAN - FOLD_REACH[1]) ^ power_of_y(FOLD_SPAN - FOLD_REACH[2])
               ^ power_of_y(FOLD_SPAN - FOLD_REACH[3]) ^ 1)
                  == 0,
              "the folding polynomial must be a multiple of the CRC polynomial");
static_assert(CRC_FOLD_MIN_LENGTH >= 2 * FOLD_SPAN * WORD);

// The register after `words` (more than FOLD_SPAN) whole words. Folding only xors whole words,
// so it runs on words in the processor's own byte order; bytes come back out for the tables.
uint32_t folded_crc32(const uint8_t* data, size_t words, uint32_t crc)
{
    // v[FOLD_SPAN + i]: word i of the block after folding; before it, the last FOLD_SPAN words
    // of the previous block, zero before the start.
    std::array<uint64_t, FOLD_SPAN + FOLD_BLOCK> v{};
    // The starting register is part of the first word: as the word 300 before it, it is folded
    // into the first word only.
    uint8_t first[WORD] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
                           static_cast<uint8_t>(crc >> 24), 0, 0, 0, 0};
    std::memcpy(&v[0], first, WORD);

    const size_t folded = words - FOLD_SPAN;
    for (size_t done = 0; done < folded;) {
        const size_t n = std::min(FOLD_BLOCK, folded - done);
        const uint8_t* in = data + done * WORD;
        uint64_t* out = v.data() + FOLD_SPAN;
        for (size_t i = 0; i < n; ++i) {
            uint64_t w;
            std::memcpy(&w, in + i * WORD, WORD);
            out[i] = w ^ out[i - FOLD_REACH[0]] ^ out[i - FOLD_REACH[1]] ^ out[i - FOLD_REACH[2]]
                ^ out[i - FOLD_REACH[3]];
        }
        std::memmove(v.data(), v.data() + n, FOLD_SPAN * sizeof(uint64_t));
        done += n;
    }

    // The last FOLD_SPAN words take what reaches them from folded words only.
    const uint8_t* tail = data + folded * WORD;
    uint32_t reg = 0;
    for (size_t t = 0; t < FOLD_SPAN; ++t) {
        uint64_t w;
        std::memcpy(&w, tail + t * WORD, WORD);
        for (const size_t reach : FOLD_REACH)
            if (t < reach)
                w ^= v[t + FOLD_SPAN - reach];
        uint8_t bytes[WORD];
        std::memcpy(bytes, &w, WORD);
        reg = apply_table(WORD_TABLE, reg ^ load_le64(bytes));
    }
    return reg;
}

}  // namespace

uint32_t image_crc32(const uint8_t* data, size_t length, uint32_t crc)
{
    if (length < CRC_FOLD_MIN_LENGTH)
        return table_crc32(data, length, crc);
    const size_t words = length / WORD;
    crc = folded_crc32(data, words, crc);
    return table_crc32(data + words * WORD, length - words * WORD, crc);
}

int image_crc_mismatch(const uint8_t* data, size_t length, uint32_t expected)
{
    return image_crc32(data, length, 0xFFFFFFFF) == expected ? 0 : 1;
}
