// The two image-signing public keys: built in, and kept encrypted under /user.
#pragma once

#include <cstdint>

constexpr int KEY_TEXT_MAX = 500;
constexpr const char* PRODUCTION_KEY_FILE = "/user/production_key.pub.pem";
constexpr const char* DEVELOPMENT_KEY_FILE = "/user/development_key.pub.pem";

struct KeyRecord {
    uint16_t length = 0;
    char text[KEY_TEXT_MAX] = {};
};

// 1 when both keys were loaded.
int load_system_keys();
// 1 loaded, 0 not loaded.
int load_system_key(KeyRecord* record, const char* path);
