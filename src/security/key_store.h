// The two image-signing public keys: built in, and kept under /user encrypted with a key made
// from the unit's serial number, so that a key file copied from another switch is noticed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/handles.h"
#include "verdict/trusted_keys.h"

struct KeyRecord;

// 1 when both keys were loaded.
int load_system_keys();
// Reads and decrypts the key file at `path` into the record, creating the file from the built-in
// key when it is missing and rewriting it when it holds another key or is damaged (too long
// included); anything but a regular file in its place is first renamed to `path`.bad, unless
// that name is taken. 1 loaded, 0 not loaded.
int load_system_key(KeyRecord* record, const char* path);
// Encrypts `length` bytes of key text (its NUL included) and writes them to `path`.
// 1 written, 0 failed.
int write_key_file(const char* text, uint32_t length, const char* path, const uint8_t* key_material,
                   uint32_t key_material_len);
// AES-128-CBC under the key material (zero-padded to 16 bytes) with a zero vector. Encryption
// pads the data with zero bytes to whole blocks; decryption reports the length up to the first
// NUL of the plaintext. The buffer returned is the caller's; empty on failure, which has been
// reported (a failed decryption also deletes every key file).
ByteBuffer imgsign_encrypt(const uint8_t* key_material, uint32_t key_material_len, const uint8_t* data,
                           uint32_t length, uint32_t* result_len);
ByteBuffer imgsign_decrypt(const uint8_t* key_material, uint32_t key_material_len, const uint8_t* data,
                           uint32_t length, uint32_t* result_len);

constexpr int KEY_TEXT_MAX = 500;
constexpr const char* PRODUCTION_KEY_FILE = "/user/production_key.pub.pem";
constexpr const char* DEVELOPMENT_KEY_FILE = "/user/development_key.pub.pem";

// The constant the serial number is read over; it stays where the read brings nothing.
constexpr uint32_t KEY_MATERIAL_LEN = 12;

struct KeyRecord {
    uint16_t length = 0;
    char text[KEY_TEXT_MAX] = {};
};
