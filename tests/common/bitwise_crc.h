// The image CRC register exactly as the format defines it, one bit at a time: the oracle that
// the unit tests and the fuzz targets hold the table-driven CRC against, and the CRC the tests'
// own image builder seals components with, so that no image they make depends on the code
// under test.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint32_t bitwise_crc(const uint8_t* data, size_t length, uint32_t reg)
{
    for (size_t i = 0; i < length; ++i) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            reg = ((reg ^ byte) & 1) != 0 ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
            byte = static_cast<uint8_t>(byte >> 1);
        }
    }
    return reg;
}
