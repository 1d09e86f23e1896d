#include "crypto/der.h"

#include "crypto/status.h"

int32_t DER_readElement(std::span<const uint8_t>& input, uint8_t tag, std::span<const uint8_t>& content)
{
    if (input.size() < 2 || input[0] != tag)
        return TK_ERR_DER_MALFORMED;
    size_t header = 2;
    size_t length = input[1];
    if (length >= 0x80) {
        // Long form: 1 to 4 length octets, no leading zero octet, and only for lengths that
        // the short form cannot express. 0x80 alone (indefinite length) is not DER.
        const size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || input.size() < 2 + octets || input[2] == 0)
            return TK_ERR_DER_MALFORMED;
        length = 0;
        for (size_t i = 0; i < octets; ++i)
            length = (length << 8) | input[2 + i];
        if (length < 0x80)
            return TK_ERR_DER_MALFORMED;
        header += octets;
    }
    if (length > input.size() - header)
        return TK_ERR_DER_MALFORMED;
    content = input.subspan(header, length);
    input = input.subspan(header + length);
    return TK_OK;
}

int32_t DER_readPositiveInteger(std::span<const uint8_t>& input, std::span<const uint8_t>& magnitude)
{
    std::span<const uint8_t> rest = input;
    std::span<const uint8_t> value;
    if (DER_readElement(rest, DER_INTEGER, value) != TK_OK || value.empty())
        return TK_ERR_DER_MALFORMED;
    // A leading zero byte is only allowed, and then required, before a byte with its top bit set.
    if (value.size() > 1 && value[0] == 0x00 && (value[1] & 0x80) == 0)
        return TK_ERR_DER_MALFORMED;
    if (value.size() > 1 && value[0] == 0xFF && (value[1] & 0x80) != 0)
        return TK_ERR_DER_MALFORMED;
    if ((value[0] & 0x80) != 0)
        return TK_ERR_KEY_INVALID;
    if (value[0] == 0x00)
        value = value.subspan(1);
    if (value.empty())
        return TK_ERR_KEY_INVALID;
    magnitude = value;
    input = rest;
    return TK_OK;
}

int32_t DER_readNull(std::span<const uint8_t>& input)
{
    std::span<const uint8_t> rest = input;
    std::span<const uint8_t> value;
    if (DER_readElement(rest, DER_NULL, value) != TK_OK || !value.empty())
        return TK_ERR_DER_MALFORMED;
    input = rest;
    return TK_OK;
}

bool DER_nextTagIs(std::span<const uint8_t> input, uint8_t tag)
{
    return !input.empty() && input[0] == tag;
}
