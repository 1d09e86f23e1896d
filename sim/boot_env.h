// The boot loader's environment as it keeps it in its partition: a zlib CRC-32, then
// NUL-separated NAME=VALUE entries closed by an empty one, 0xFF padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The boot loader keeps its environment in the first 8 KiB of its partition.
constexpr uint32_t ENV_REGION = 0x2000;

uint32_t crc32_zlib(const uint8_t* data, size_t len);
bool env_encode(const std::vector<std::string>& entries, std::vector<uint8_t>* region, std::string* error);
enum class EnvState { ok, erased, bad_checksum };
EnvState env_decode(const std::vector<uint8_t>& region, std::vector<std::string>* entries, uint32_t* stored,
                    uint32_t* computed);

}  // namespace sim
