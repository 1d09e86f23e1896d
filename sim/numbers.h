// Numbers and bytes as people type them to switchsim and as the switch directory's text files
// hold them: decimal or 0x-hexadecimal numbers, hex byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Decimal or 0x-hexadecimal, whole text, within max.
bool parse_number(const std::string& text, uint64_t max, uint64_t* out);
std::string hex_bytes(const uint8_t* data, size_t len);
// Hex digits, optionally separated by ':' or blanks.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out);
// The value of one hex digit, -1 for any other character.
int hex_digit(char c);

}  // namespace sim
