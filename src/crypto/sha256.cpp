/*
 * Computes SHA-256 by buffering input into 64-byte blocks and compressing them into an eight-word
 * state. Update first tops up any partial block held in the context, then compresses whole blocks
 * straight from the caller's data and keeps the remainder. Final appends the 0x80 byte, zero
 * padding and the 64-bit bit length, writes the state out big-endian and resets the context.
 * Compression runs 64 rounds as four groups of sixteen; it rotates the roles of the working
 * variables instead of moving their values, and expands the message schedule in place in a ring of
 * 16 words.
 */
#include "crypto/sha256.h"

#include <cstring>

#include "crypto/status.h"
#include "platform/byte_order.h"

namespace {

// The per-round constants, one added in each of the 64 rounds; each sixteen_rounds call is given a
// pointer to the sixteen for its group.
constexpr std::array<uint32_t, 64> K = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The state each digest starts from; SHA256_initDigest copies it in.
constexpr std::array<uint32_t, 8> INITIAL_STATE = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

inline uint32_t rotr(uint32_t x, unsigned n)
{
    // Every caller passes an n between 2 and 22, so neither shift reaches 32, which would be
    // undefined for a 32-bit value.
    return (x >> n) | (x << (32 - n));
}

// The three rotations of each function nested, as rotations distribute over xor:
// rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22) = rotr(x ^ rotr(x ^ rotr(x, 9), 11), 2). Fewer
// copies of x stay live, which saves register moves in every round.
inline uint32_t big_sigma0(uint32_t a)
{
    return rotr(a ^ rotr(a ^ rotr(a, 9), 11), 2);
}

inline uint32_t big_sigma1(uint32_t e)
{
    // The same nesting for rotations by 6, 11 and 25.
    return rotr(e ^ rotr(e ^ rotr(e, 14), 5), 6);
}

inline uint32_t small_sigma0(uint32_t w)
{
    // rotr(w, 7) ^ rotr(w, 18) ^ (w >> 3), with the two rotations nested as above.
    return rotr(w ^ rotr(w, 11), 7) ^ (w >> 3);
}

inline uint32_t small_sigma1(uint32_t w)
{
    // rotr(w, 17) ^ rotr(w, 19) ^ (w >> 10), nested the same way.
    return rotr(w ^ rotr(w, 2), 17) ^ (w >> 10);
}

// One round, accumulated into h. The caller rotates the roles of the eight working
// variables instead of moving their values, so only d and h are written; `bc` carries
// b ^ c, which is the previous round's a ^ b, so that Maj costs two operations.
[[gnu::always_inline]] inline void sha_round(uint32_t a, uint32_t b, uint32_t& d, uint32_t e, uint32_t f,
                                             uint32_t g, uint32_t& h, uint32_t kw, uint32_t& bc)
{
    h += kw;
    // Ch written as g ^ (e & (f ^ g)): where a bit of e is 1 this yields f's bit, and where it is
    // 0 it yields g's.
    h += g ^ (e & (f ^ g));
    h += big_sigma1(e);
    // d receives the first half of the sum (constant plus word, Ch and big_sigma1) before h adds
    // Maj and big_sigma0. The next round's e is this d, and the new a is this h.
    d += h;
    const uint32_t ab = a ^ b;
    // Maj(a, b, c) as b ^ ((a ^ b) & (b ^ c)), with b ^ c taken from bc instead of being
    // recomputed.
    h += b ^ (ab & bc);
    h += big_sigma0(a);
    bc = ab;
}

// Message word I of this group of 16 rounds; in the later groups it is schedule word
// I + 16 * group, computed in place in a ring of 16 words.
template <bool Expand, unsigned I>
[[gnu::always_inline]] inline uint32_t word(std::array<uint32_t, 16>& w)
{
    if constexpr (Expand)
        w[I] += small_sigma1(w[(I + 14) & 15]) + w[(I + 9) & 15] + small_sigma0(w[(I + 1) & 15]);
    return w[I];
}

template <bool Expand>
[[gnu::always_inline]] inline void sixteen_rounds(std::array<uint32_t, 8>& v, std::array<uint32_t, 16>& w,
                                                  const uint32_t* k, uint32_t& bc)
{
    uint32_t &a = v[0], &b = v[1], &c = v[2], &d = v[3], &e = v[4], &f = v[5], &g = v[6], &h = v[7];
    // Each call shifts the arguments one place, so the variable that was h is passed as a. After
    // eight calls the roles are back where they started, so sixteen calls leave v in the order
    // compress_blocks expects.
    sha_round(a, b, d, e, f, g, h, k[0] + word<Expand, 0>(w), bc);
    sha_round(h, a, c, d, e, f, g, k[1] + word<Expand, 1>(w), bc);
    sha_round(g, h, b, c, d, e, f, k[2] + word<Expand, 2>(w), bc);
    sha_round(f, g, a, b, c, d, e, k[3] + word<Expand, 3>(w), bc);
    sha_round(e, f, h, a, b, c, d, k[4] + word<Expand, 4>(w), bc);
    sha_round(d, e, g, h, a, b, c, k[5] + word<Expand, 5>(w), bc);
    sha_round(c, d, f, g, h, a, b, k[6] + word<Expand, 6>(w), bc);
    sha_round(b, c, e, f, g, h, a, k[7] + word<Expand, 7>(w), bc);
    sha_round(a, b, d, e, f, g, h, k[8] + word<Expand, 8>(w), bc);
    sha_round(h, a, c, d, e, f, g, k[9] + word<Expand, 9>(w), bc);
    sha_round(g, h, b, c, d, e, f, k[10] + word<Expand, 10>(w), bc);
    sha_round(f, g, a, b, c, d, e, k[11] + word<Expand, 11>(w), bc);
    sha_round(e, f, h, a, b, c, d, k[12] + word<Expand, 12>(w), bc);
    sha_round(d, e, g, h, a, b, c, k[13] + word<Expand, 13>(w), bc);
    sha_round(c, d, f, g, h, a, b, k[14] + word<Expand, 14>(w), bc);
    sha_round(b, c, e, f, g, h, a, k[15] + word<Expand, 15>(w), bc);
}

void compress_blocks(std::array<uint32_t, 8>& state, const uint8_t* data, uint64_t blocks)
{
    std::array<uint32_t, 16> w;
    for (; blocks > 0; --blocks, data += SHA256_BLOCK_SIZE) {
        for (unsigned i = 0; i < 16; ++i)
            w[i] = load_be32(data + 4 * i);
        std::array<uint32_t, 8> v = state;
        // On entry sha_round expects bc to hold b ^ c, so it is seeded from the initial values.
        uint32_t bc = v[1] ^ v[2];
        // The first group uses the sixteen loaded words as they are; the other three expand the
        // ring in place.
        sixteen_rounds<false>(v, w, &K[0], bc);
        sixteen_rounds<true>(v, w, &K[16], bc);
        sixteen_rounds<true>(v, w, &K[32], bc);
        sixteen_rounds<true>(v, w, &K[48], bc);
        for (unsigned i = 0; i < 8; ++i)
            state[i] += v[i];
    }
}

}  // namespace

void SHA256_initDigest(Sha256Context& ctx)
{
    ctx.state = INITIAL_STATE;
    ctx.pending.fill(0);
    ctx.pending_len = 0;
    ctx.total_len = 0;
}

void SHA256_updateDigest(Sha256Context& ctx, const uint8_t* data, uint64_t len)
{
    ctx.total_len += len;
    if (ctx.pending_len > 0) {
        // Example: with 60 bytes pending and 10 new, 4 complete the block, which is compressed,
        // and the other 6 become the new pending data.
        const uint32_t room = SHA256_BLOCK_SIZE - ctx.pending_len;
        const uint32_t take = len < room ? static_cast<uint32_t>(len) : room;
        std::memcpy(ctx.pending.data() + ctx.pending_len, data, take);
        ctx.pending_len += take;
        data += take;
        len -= take;
        // Still short of a block means the whole of len was taken, so nothing is left to compress.
        if (ctx.pending_len < SHA256_BLOCK_SIZE)
            return;
        compress_blocks(ctx.state, ctx.pending.data(), 1);
        ctx.pending_len = 0;
    }
    // blocks may be 0, and then compress_blocks does nothing.
    const uint64_t blocks = len / SHA256_BLOCK_SIZE;
    compress_blocks(ctx.state, data, blocks);
    data += blocks * SHA256_BLOCK_SIZE;
    len -= blocks * SHA256_BLOCK_SIZE;
    if (len > 0) {
        std::memcpy(ctx.pending.data(), data, static_cast<size_t>(len));
        ctx.pending_len = static_cast<uint32_t>(len);
    }
}

void SHA256_finalDigest(Sha256Context& ctx, uint8_t* digest)
{
    // total_len counts bytes, but the padding records the length in bits.
    const uint64_t bit_len = ctx.total_len * 8;
    uint8_t* block = ctx.pending.data();
    uint32_t used = ctx.pending_len;
    block[used++] = 0x80;
    // The length needs the last 8 bytes. With 56 bytes pending, the 0x80 makes 57 and forces an
    // extra block of padding; with 55 pending everything still fits in one block.
    if (used > SHA256_BLOCK_SIZE - 8) {
        std::memset(block + used, 0, SHA256_BLOCK_SIZE - used);
        compress_blocks(ctx.state, block, 1);
        used = 0;
    }
    std::memset(block + used, 0, SHA256_BLOCK_SIZE - 8 - used);
    store_be32(block + 56, static_cast<uint32_t>(bit_len >> 32));
    store_be32(block + 60, static_cast<uint32_t>(bit_len));
    compress_blocks(ctx.state, block, 1);
    for (unsigned i = 0; i < 8; ++i)
        store_be32(digest + 4 * i, ctx.state[i]);
    // The reset lets the context start a new digest at once, but the finished digest can no longer
    // be extended.
    SHA256_initDigest(ctx);
}

int32_t IMGSIGN_computeSHA256(const uint8_t* data, uint32_t data_len, uint8_t* digest,
                              uint32_t* digest_len)
{
    if (data == nullptr || digest == nullptr || digest_len == nullptr)
        return TK_ERR_NULL_ARGUMENT;
    *digest_len = 0;
    Sha256Context ctx;
    SHA256_initDigest(ctx);
    // data_len is 32-bit here, so one call hashes at most 2^32 - 1 bytes; the context's own update
    // takes 64-bit lengths.
    SHA256_updateDigest(ctx, data, data_len);
    SHA256_finalDigest(ctx, digest);
    *digest_len = SHA256_DIGEST_SIZE;
    return TK_OK;
}
