// The boot loader's environment (see boot_env.h).
#include "sim/boot_env.h"

#include <algorithm>
#include <cstring>

namespace sim {

// Bitwise reflected CRC-32 with polynomial 0xEDB88320, starting from all ones and inverted at the
// end, one bit per inner step. A zero length leaves 0xFFFFFFFF, so the result is 0.
uint32_t crc32_zlib(const uint8_t* data, size_t len)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Builds a full ENV_REGION-byte image: entries from offset 4, each closed by a NUL, one more NUL
// after the last, 0xFF to the end. On failure it returns false with the error set and the region
// left partly filled.
bool env_encode(const std::vector<std::string>& entries, std::vector<uint8_t>* region, std::string* error)
{
    region->assign(ENV_REGION, 0xFF);
    size_t pos = 4;
    for (const std::string& entry : entries) {
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "environment entry '" + entry + "' is not NAME=VALUE";
            return false;
        }
        if (entry.find('\0') != std::string::npos) {
            *error = "environment entry contains a NUL byte";
            return false;
        }
        // The entry, its NUL, and room for the closing NUL must fit.
        if (pos + entry.size() + 2 > ENV_REGION) {
            *error = "environment does not fit in " + std::to_string(ENV_REGION - 4) + " bytes";
            return false;
        }
        std::memcpy(region->data() + pos, entry.data(), entry.size());
        pos += entry.size();
        (*region)[pos++] = 0;
    }
    (*region)[pos++] = 0;
    // An empty list gets a second zero byte, so bytes 4 and 5 are both 0.
    if (entries.empty())
        (*region)[pos++] = 0;
    // The checksum covers everything after the header, 0xFF padding included, and is stored
    // big-endian in bytes 0..3.
    uint32_t crc = crc32_zlib(region->data() + 4, ENV_REGION - 4);
    (*region)[0] = static_cast<uint8_t>(crc >> 24);
    (*region)[1] = static_cast<uint8_t>(crc >> 16);
    (*region)[2] = static_cast<uint8_t>(crc >> 8);
    (*region)[3] = static_cast<uint8_t>(crc);
    return true;
}

// Returns erased, with stored and computed untouched, for a region under 4 bytes or all 0xFF.
// Otherwise entries are filled even when the checksum disagrees, so a caller can still show them.
EnvState env_decode(const std::vector<uint8_t>& region, std::vector<std::string>* entries, uint32_t* stored,
                    uint32_t* computed)
{
    entries->clear();
    if (region.size() < 4)
        return EnvState::erased;
    if (std::all_of(region.begin(), region.end(), [](uint8_t b) { return b == 0xFF; }))
        return EnvState::erased;
    *stored = uint32_t{region[0]} << 24 | uint32_t{region[1]} << 16 | uint32_t{region[2]} << 8 | region[3];
    *computed = crc32_zlib(region.data() + 4, region.size() - 4);
    size_t pos = 4;
    // A zero byte where an entry would start is the empty entry that ends the list. Without one,
    // the last entry runs to the region's end.
    while (pos < region.size() && region[pos] != 0) {
        size_t end = pos;
        while (end < region.size() && region[end] != 0)
            ++end;
        entries->emplace_back(reinterpret_cast<const char*>(region.data() + pos), end - pos);
        pos = end + 1;
    }
    return *stored == *computed ? EnvState::ok : EnvState::bad_checksum;
}

}  // namespace sim
