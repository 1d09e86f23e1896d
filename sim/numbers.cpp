// Numbers and bytes as text (see numbers.h).
#include "sim/numbers.h"

namespace sim {

bool parse_number(const std::string& text, uint64_t max, uint64_t* out)
{
    if (text.empty())
        return false;
    int base = 10;
    size_t i = 0;
    // The size test needs a digit after "0x", so "0x" alone is read as decimal and fails at the
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return false;
        // value * base + digit stays within max exactly when value <= (max - digit) / base; with
        // max 255 and base 10, value 25 and digit 6 gives 24 < 25 and is refused (256), while
        // digit 5 gives 25 and yields 255.
        if (digit > max || value > (max - digit) / static_cast<uint64_t>(base))
            return false;
        value = value * static_cast<uint64_t>(base) + digit;
    }
    *out = value;
    return true;
}

std::string hex_bytes(const uint8_t* data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // The high nibble comes first, so 0x3a becomes "3a".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out)
{
    out->clear();
    int high = -1;
    for (char c : text) {
        if (c == ':' || c == ' ' || c == '\t') {
            // A separator is allowed only between whole bytes, so "a:bc" fails.
            if (high >= 0)
                return false;
            continue;
        }
        int d = hex_digit(c);
        if (d < 0)
            return false;
        if (high < 0) {
            high = d;
        } else {
            out->push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // An odd number of digits, or no digits at all, fails.
    return high < 0 && !out->empty();
}

}  // namespace sim
