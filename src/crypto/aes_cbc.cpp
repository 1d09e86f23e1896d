/*
 * Implements AES block encryption and decryption with its own S-box tables and key expansion, and
 * chains 16-byte blocks in CBC over a caller's buffer. CreateAESCtx checks the key length,
 * allocates a zeroed context and fills its round-key schedule through expand_key. DoAES then runs
 * encrypt_block or decrypt_block on each block and carries the chaining block between calls
 * through the caller's iv. The S-box and its inverse are computed at compile time from the field
 * arithmetic helpers, and the deleter zeroes the whole context before freeing it.
 */
#include "crypto/aes_cbc.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "crypto/status.h"
#include "platform/byte_order.h"

constexpr int32_t AES_MODE_CBC = 1;
constexpr uint32_t AES_MAX_ROUNDS = 14;

// schedule holds 4 * (rounds + 1) words, each read big-endian from the key; the array is sized for
// 14 rounds, the most a 32-byte key needs.
struct AESCtx {
    int32_t encrypt;
    int32_t mode;
    uint32_t key_bits;
    uint32_t rounds;
    std::array<uint32_t, 4 * (AES_MAX_ROUNDS + 1)> schedule;
};

namespace {

using Block = std::array<uint8_t, AES_BLOCK_SIZE>;

constexpr uint8_t rotl8(uint8_t x, unsigned n)
{
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// Multiplies by 2 in GF(2^8): a left shift, reduced with 0x1B when the top bit falls out.
constexpr uint8_t xtime(uint8_t x)
{
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1B : 0x00));
}

// Shift-and-add multiplication: each set bit of b adds the current a, which is doubled once per
// bit; 0x57 times 0x13 adds the doublings 0x57, 0xAE and 0x07 for bits 0, 1 and 4, giving 0xFE.
constexpr uint8_t gf_multiply(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    for (; b != 0; b = static_cast<uint8_t>(b >> 1), a = xtime(a))
        if ((b & 1) != 0)
            product ^= a;
    return product;
}

// The S-box from its definition: the multiplicative inverse in GF(2^8) followed by the
// affine map. p walks the powers of the generator 3 and q the powers of its inverse, so
// q = p^-1 at each step.
constexpr std::array<uint8_t, 256> make_sbox()
{
    std::array<uint8_t, 256> sbox{};
    uint8_t p = 1;
    uint8_t q = 1;
    do {
        p = static_cast<uint8_t>(p ^ xtime(p));
        q = static_cast<uint8_t>(q ^ (q << 1));
        q = static_cast<uint8_t>(q ^ (q << 2));
        q = static_cast<uint8_t>(q ^ (q << 4));
        if ((q & 0x80) != 0)
            q ^= 0x09;
        sbox[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    // Zero has no inverse and never appears in the walk of powers, so its entry is set separately.
    sbox[0] = 0x63;
    return sbox;
}

// Gives each input exactly one entry only because box is a permutation of 0..255.
constexpr std::array<uint8_t, 256> make_inverse(const std::array<uint8_t, 256>& box)
{
    std::array<uint8_t, 256> inverse{};
    for (unsigned i = 0; i < 256; ++i)
        inverse[box[i]] = static_cast<uint8_t>(i);
    return inverse;
}

constexpr std::array<uint8_t, 256> SBOX = make_sbox();
constexpr std::array<uint8_t, 256> INV_SBOX = make_inverse(SBOX);

uint32_t sub_word(uint32_t w)
{
    return (uint32_t{SBOX[w >> 24]} << 24) | (uint32_t{SBOX[(w >> 16) & 0xFF]} << 16) |
           (uint32_t{SBOX[(w >> 8) & 0xFF]} << 8) | uint32_t{SBOX[w & 0xFF]};
}

// The first nk words are the key itself; each later word is the word nk back XORed with the
// previous word, which is rotated, substituted and given the round constant every nk words. A
// 16-byte key gives nk 4, 10 rounds and 44 words.
void expand_key(AESCtx& ctx, const uint8_t* key, uint32_t key_len)
{
    const uint32_t nk = key_len / 4;
    const uint32_t words = 4 * (ctx.rounds + 1);
    for (uint32_t i = 0; i < nk; ++i)
        ctx.schedule[i] = load_be32(key + 4 * i);
    uint8_t rcon = 0x01;
    for (uint32_t i = nk; i < words; ++i) {
        uint32_t temp = ctx.schedule[i - 1];
        if (i % nk == 0) {
            temp = sub_word((temp << 8) | (temp >> 24)) ^ (uint32_t{rcon} << 24);
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            temp = sub_word(temp);
        }
        ctx.schedule[i] = ctx.schedule[i - nk] ^ temp;
    }
}

// The state is kept as FIPS 197 lays out the input: byte 4c + r is row r of column c.
void add_round_key(Block& s, const uint32_t* round_key)
{
    for (unsigned c = 0; c < 4; ++c) {
        std::array<uint8_t, 4> k;
        store_be32(k.data(), round_key[c]);
        for (unsigned r = 0; r < 4; ++r)
            s[4 * c + r] ^= k[r];
    }
}

void encrypt_block(const AESCtx& ctx, Block& s)
{
    add_round_key(s, &ctx.schedule[0]);
    for (uint32_t round = 1; round <= ctx.rounds; ++round) {
        Block t;
        // SubBytes and ShiftRows: row r moves r columns to the left.
        for (unsigned c = 0; c < 4; ++c)
            for (unsigned r = 0; r < 4; ++r)
                t[4 * c + r] = SBOX[s[4 * ((c + r) % 4) + r]];
        // MixColumns is left out of the last round. Each output byte is 2·a[r] ^ 3·a[r+1] ^ a[r+2]
        // ^ a[r+3], built as a[r] ^ all ^ xtime(a[r] ^ a[r+1]), so each byte needs one doubling.
        if (round != ctx.rounds) {
            for (unsigned c = 0; c < 4; ++c) {
                const uint8_t* col = &t[4 * c];
                const uint8_t all = static_cast<uint8_t>(col[0] ^ col[1] ^ col[2] ^ col[3]);
                for (unsigned r = 0; r < 4; ++r)
                    s[4 * c + r] = static_cast<uint8_t>(col[r] ^ all ^ xtime(static_cast<uint8_t>(col[r] ^ col[(r + 1) % 4])));
            }
        } else {
            s = t;
        }
        add_round_key(s, &ctx.schedule[4 * round]);
    }
}

void decrypt_block(const AESCtx& ctx, Block& s)
{
    add_round_key(s, &ctx.schedule[4 * ctx.rounds]);
    // round runs from rounds - 1 down to 0, and the round key is added before InvMixColumns, so
    // encrypt_block's steps are undone in reverse; round 0's key ends the block.
    for (uint32_t round = ctx.rounds; round-- > 0;) {
        Block t;
        // InvShiftRows and InvSubBytes: row r moves r columns to the right.
        for (unsigned c = 0; c < 4; ++c)
            for (unsigned r = 0; r < 4; ++r)
                t[4 * c + r] = INV_SBOX[s[4 * ((c + 4 - r) % 4) + r]];
        add_round_key(t, &ctx.schedule[4 * round]);
        if (round != 0) {
            for (unsigned c = 0; c < 4; ++c) {
                const uint8_t* col = &t[4 * c];
                for (unsigned r = 0; r < 4; ++r)
                    s[4 * c + r] = static_cast<uint8_t>(
                        gf_multiply(col[r], 0x0E) ^ gf_multiply(col[(r + 1) % 4], 0x0B) ^
                        gf_multiply(col[(r + 2) % 4], 0x0D) ^ gf_multiply(col[(r + 3) % 4], 0x09));
            }
        } else {
            s = t;
        }
    }
}

}  // namespace

void AESCtxDeleter::operator()(AESCtx* ctx) const
{
    // Volatile stores, so the wipe of the key schedule is not dropped as dead before free.
    volatile uint8_t* bytes = reinterpret_cast<volatile uint8_t*>(ctx);
    for (size_t i = 0; i < sizeof(AESCtx); ++i)
        bytes[i] = 0;
    std::free(ctx);
}

AESCtxPtr CreateAESCtx(const uint8_t* key, uint32_t key_len, int32_t encrypt)
{
    if (key == nullptr || (key_len != 16 && key_len != 24 && key_len != 32))
        return nullptr;
    // calloc rather than new: an allocation failure must come back as none, not end the
    // program. AESCtx is a plain aggregate, so the zeroed storage is a valid object.
    AESCtxPtr ctx(static_cast<AESCtx*>(std::calloc(1, sizeof(AESCtx))));
    if (!ctx)
        return nullptr;
    ctx->encrypt = encrypt != 0 ? 1 : 0;
    ctx->mode = AES_MODE_CBC;
    ctx->key_bits = key_len * 8;
    // 10, 12 or 14 rounds for 16-, 24- or 32-byte keys.
    ctx->rounds = key_len / 4 + 6;
    expand_key(*ctx, key, key_len);
    return ctx;
}

int32_t DoAES(AESCtx* ctx, uint8_t* data, uint32_t data_len, int32_t encrypt, uint8_t* iv)
{
    if (ctx == nullptr || iv == nullptr || (data == nullptr && data_len != 0))
        return TK_ERR_NULL_ARGUMENT;
    if (data_len % AES_BLOCK_SIZE != 0)
        return TK_ERR_AES_LENGTH;
    // The direction is fixed when the context is made, and the argument must match it.
    if (ctx->encrypt != (encrypt != 0 ? 1 : 0))
        return TK_ERR_AES_DIRECTION;

    Block chain;
    std::memcpy(chain.data(), iv, AES_BLOCK_SIZE);
    for (uint32_t offset = 0; offset < data_len; offset += AES_BLOCK_SIZE) {
        Block block;
        std::memcpy(block.data(), data + offset, AES_BLOCK_SIZE);
        if (ctx->encrypt != 0) {
            for (unsigned i = 0; i < AES_BLOCK_SIZE; ++i)
                block[i] ^= chain[i];
            encrypt_block(*ctx, block);
            chain = block;
        } else {
            // The ciphertext is kept before decrypting because data is overwritten in place and
            // the next block's XOR needs it.
            const Block ciphertext = block;
            decrypt_block(*ctx, block);
            for (unsigned i = 0; i < AES_BLOCK_SIZE; ++i)
                block[i] ^= chain[i];
            chain = ciphertext;
        }
        std::memcpy(data + offset, block.data(), AES_BLOCK_SIZE);
    }
    // With data_len 0 the vector comes back unchanged.
    std::memcpy(iv, chain.data(), AES_BLOCK_SIZE);
    return TK_OK;
}

int32_t DeleteAESCtx(AESCtxPtr& ctx)
{
    ctx.reset();
    return TK_OK;
}
