/*
 * Support code for the crypto tests. read_vector_file turns a response file into VectorGroup
 * records, which get and hex then search by name. from_hex, base64_encode and pem_wrap convert
 * between text and bytes. The der helpers build encodings from the inside out: der_integer and der
 * feed rsa_public_key and subject_public_key_info, and rsa_spki joins these into a key that
 * pem_wrap can take. Bad input is reported with ADD_FAILURE and answered with an empty result, so
 * a test keeps running and fails at its end.
 */
#include "crypto/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "crypto/toolkit.h"

bool VectorGroup::has_own(const std::string& name) const
{
    // A linear scan of own, so values carried over from earlier groups never match here.
    for (const auto& n : own)
        if (n == name)
            return true;
    return false;
}

const std::string& VectorGroup::get(const std::string& name) const
{
    // A missing name is a recorded failure, not an exception; the static empty string gives the
    // returned reference something that outlives the call.
    static const std::string empty;
    const auto it = values.find(name);
    if (it == values.end()) {
        ADD_FAILURE() << where() << ": no value named " << name;
        return empty;
    }
    return it->second;
}

Bytes VectorGroup::hex(const std::string& name) const
{
    return from_hex(get(name));
}

std::string VectorGroup::where() const
{
    return file + ":" + std::to_string(line);
}

namespace {

std::string trim(const std::string& s)
{
    // Carriage returns are stripped too, so files with CRLF endings parse; an all-blank line
    // becomes empty and so ends a group.
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return "";
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::string vector_dir()
{
    // A variable that is set but empty is ignored and the built-in directory is used.
    const char* env = std::getenv("IMGMGR_CRYPTO_VECTORS");
    if (env != nullptr && *env != '\0')
        return env;
    return IMGMGR_CRYPTO_VECTORS;
}

}  // namespace

std::vector<VectorGroup> read_vector_file(const std::string& relative_path)
{
    std::vector<VectorGroup> groups;
    const std::string path = vector_dir() + "/" + relative_path;
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot read test vectors " << path
                      << " (install python3-cryptography-vectors or set IMGMGR_CRYPTO_VECTORS)";
        return groups;
    }
    VectorGroup current;
    current.file = relative_path;
    std::string line;
    int number = 0;
    // Only a group that gave at least one name is stored. values is never cleared, so each later
    // group starts with the earlier values in force; only own restarts.
    auto close_group = [&]() {
        if (!current.own.empty())
            groups.push_back(current);
        current.own.clear();
    };
    while (std::getline(in, line)) {
        ++number;
        line = trim(line);
        if (line.empty()) {
            close_group();
            continue;
        }
        if (line[0] == '#')
            continue;
        // A section line also ends the group before it and names the groups after it.
        if (line[0] == '[') {
            close_group();
            current.section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // line is the first name line of the group, which where() reports.
        if (current.own.empty())
            current.line = number;
        const std::string name = trim(line.substr(0, eq));
        current.values[name] = trim(line.substr(eq + 1));
        current.own.push_back(name);
    }
    close_group();
    if (groups.empty())
        ADD_FAILURE() << "no test vectors in " << path;
    return groups;
}

Bytes from_hex(const std::string& hex)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    // Odd length fails before any byte is made, and a bad digit discards the bytes already
    // decoded. Example: "0aFF" gives 0x0A, 0xFF; letter case does not matter.
    if (hex.size() % 2 != 0) {
        ADD_FAILURE() << "odd-length hex: " << hex;
        return out;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]);
        const int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            ADD_FAILURE() << "not hex: " << hex;
            return {};
        }
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string base64_encode(std::span<const uint8_t> data)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each three input bytes fill 24 bits, read as four 6-bit indexes; a short last group pads
    // with '='. Example: 0x66 0x6F gives group 0x666F00, indexes 25, 38, 60, so "Zm8=". Empty
    // input gives an empty string.
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t n = std::min<size_t>(3, data.size() - i);
        uint32_t group = uint32_t{data[i]} << 16;
        if (n > 1)
            group |= uint32_t{data[i + 1]} << 8;
        if (n > 2)
            group |= data[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += n > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += n > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

std::string pem_wrap(std::span<const uint8_t> der_bytes, const std::string& label, const std::string& eol)
{
    const std::string body = base64_encode(der_bytes);
    std::string out = "-----BEGIN " + label + "-----" + eol;
    for (size_t i = 0; i < body.size(); i += 64)
        out += body.substr(i, 64) + eol;
    out += "-----END " + label + "-----" + eol;
    return out;
}

Bytes der(uint8_t tag, std::span<const uint8_t> content)
{
    Bytes out{tag};
    const size_t len = content.size();
    // Short form up to 127; longer lengths get 0x80 plus the count of big-endian length bytes.
    // Example: 300 = 0x012C gives 0x82 0x01 0x2C.
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else {
        Bytes octets;
        for (size_t v = len; v != 0; v >>= 8)
            octets.insert(octets.begin(), static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(0x80 | octets.size()));
        out.insert(out.end(), octets.begin(), octets.end());
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes der_integer(std::span<const uint8_t> magnitude)
{
    size_t first = 0;
    // Leading zeros go, but one byte always stays; a 0x00 goes in front when the top bit is set,
    // keeping the value positive. Example: 00 00 9D becomes 02 02 00 9D; an empty magnitude gives
    // 02 01 00.
    while (first + 1 < magnitude.size() && magnitude[first] == 0)
        ++first;
    Bytes value(magnitude.begin() + static_cast<std::ptrdiff_t>(first), magnitude.end());
    if (value.empty() || (value[0] & 0x80) != 0)
        value.insert(value.begin(), 0x00);
    return der(0x02, value);
}

Bytes rsa_algorithm_identifier()
{
    // Two fixed pieces inside a SEQUENCE (tag 0x30).
    return der(0x30, concat({from_hex("06092a864886f70d010101"), from_hex("0500")}));
}

Bytes rsa_public_key(std::span<const uint8_t> n, std::span<const uint8_t> e)
{
    return der(0x30, concat({der_integer(n), der_integer(e)}));
}

Bytes subject_public_key_info(const Bytes& algorithm, const Bytes& public_key)
{
    // The leading 0x00 of the BIT STRING (tag 0x03) says the last byte has no unused bits.
    return der(0x30, concat({algorithm, der(0x03, concat({Bytes{0x00}, public_key}))}));
}

Bytes rsa_spki(std::span<const uint8_t> n, std::span<const uint8_t> e)
{
    return subject_public_key_info(rsa_algorithm_identifier(), rsa_public_key(n, e));
}

void init_toolkit_for_tests()
{
    // The static runs TOOLKIT_init once per program however many tests call this; each call checks
    // the stored status again.
    static const int32_t status = TOOLKIT_init();
    ASSERT_EQ(status, 0);
}
