// The two image-signing public keys built into this build: the production key every image must
// verify against, and the development key a developer's or low-security switch also accepts.
// The switch's key store keeps them in its key files; imgtool judges images against them.
#pragma once

#include <cstddef>
#include <cstdint>

// Built-in keys: 451 characters of PEM and a NUL; the key files hold all 452 bytes.
constexpr size_t BUILTIN_KEY_SIZE = 452;
constexpr uint16_t BUILTIN_KEY_TEXT_LEN = 451;
extern const char BUILTIN_PRODUCTION_KEY[BUILTIN_KEY_SIZE];
extern const char BUILTIN_DEVELOPMENT_KEY[BUILTIN_KEY_SIZE];
