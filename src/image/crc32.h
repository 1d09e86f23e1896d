// The CRC-32 that guards image components (reflected, polynomial 0xEDB88320), without the final
// inversion: the register the format stores.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC register after taking the bytes in order, starting from `crc`; no final inversion.
uint32_t image_crc32(const uint8_t* data, size_t length, uint32_t crc);
// 0 when image_crc32 over the data from 0xFFFFFFFF equals `expected`, 1 otherwise.
int image_crc_mismatch(const uint8_t* data, size_t length, uint32_t expected);

// Inputs of at least this many bytes are first folded onto a short tail (see crc32.cpp); shorter
// ones go through the tables only. Exposed so that tests cover both sides.
inline constexpr size_t CRC_FOLD_MIN_LENGTH = 16384;
