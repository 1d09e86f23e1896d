/*
 * Decodes standard base64 text into bytes through a 256-entry lookup table that
 * BASE64_initializeContext must build first; until it has run, decoding fails. The table maps each
 * alphabet character to its 6-bit value, '=' to a padding mark and every other byte to a rejection
 * mark, so any input byte can index it.
 */
#include "crypto/base64.h"

#include <array>

#include "crypto/status.h"

namespace {

constexpr uint8_t NOT_BASE64 = 0xFF;
constexpr uint8_t PAD = 0xFE;

struct Base64State {
    bool ready = false;
    std::array<uint8_t, 256> decode{};
};

Base64State base64_state;

}  // namespace

void BASE64_initializeContext()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    base64_state.decode.fill(NOT_BASE64);
    for (uint8_t i = 0; i < 64; ++i)
        base64_state.decode[static_cast<uint8_t>(alphabet[i])] = i;
    base64_state.decode['='] = PAD;
    base64_state.ready = true;
}

int32_t BASE64_decodeMessage(const uint8_t* text, uint32_t text_len, uint8_t* out, uint32_t out_size,
                             uint32_t* out_len)
{
    if (text == nullptr || out == nullptr || out_len == nullptr)
        return TK_ERR_NULL_ARGUMENT;
    *out_len = 0;
    if (!base64_state.ready)
        return TK_ERR_BASE64_UNINITIALIZED;
    // Only whole four-character groups are accepted, so empty text is an error.
    if (text_len < 4 || text_len % 4 != 0)
        return TK_ERR_BASE64_LENGTH;

    uint32_t written = 0;
    for (uint32_t i = 0; i < text_len; i += 4) {
        std::array<uint8_t, 4> v;
        for (uint32_t j = 0; j < 4; ++j)
            v[j] = base64_state.decode[text[i + j]];
        const bool last = i + 4 == text_len;
        // Padding may only end the text: "xx==" or "xxx=".
        uint32_t bytes = 3;
        // A pad in v[3] alone means two bytes and pads in both v[2] and v[3] mean one byte. A pad
        // in v[2] alone falls through as three bytes and is rejected by the loop below.
        if (v[3] == PAD) {
            bytes = v[2] == PAD ? 1 : 2;
            if (!last)
                return TK_ERR_BASE64_CHARACTER;
        }
        for (uint32_t j = 0; j < bytes + 1; ++j)
            if (v[j] == NOT_BASE64 || v[j] == PAD)
                return TK_ERR_BASE64_CHARACTER;
        // Leftover bits of a padded group must be zero, so that one byte string has one text.
        if ((bytes == 1 && (v[1] & 0x0F) != 0) || (bytes == 2 && (v[2] & 0x03) != 0))
            return TK_ERR_BASE64_CHARACTER;
        // Checked per group before writing, so written never exceeds out_size and the subtraction
        // cannot wrap; on failure the earlier groups stay in out while *out_len remains 0.
        if (out_size - written < bytes)
            return TK_ERR_BASE64_TOO_LONG;
        // Values 16 and 16 followed by two pads give group 0x410000 and the single byte 0x41.
        const uint32_t group = (uint32_t{v[0]} << 18) | (uint32_t{v[1]} << 12) |
                               (uint32_t{bytes > 1 ? v[2] : uint8_t{0}} << 6) |
                               uint32_t{bytes > 2 ? v[3] : uint8_t{0}};
        out[written] = static_cast<uint8_t>(group >> 16);
        if (bytes > 1)
            out[written + 1] = static_cast<uint8_t>(group >> 8);
        if (bytes > 2)
            out[written + 2] = static_cast<uint8_t>(group);
        written += bytes;
    }
    *out_len = written;
    return TK_OK;
}
