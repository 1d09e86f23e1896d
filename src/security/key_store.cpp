#include "security/key_store.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "common/process.h"
#include "common/replace_file.h"
#include "crypto/toolkit.h"
#include "hw/i2c.h"
#include "platform/os.h"

namespace {

constexpr uint32_t FILE_KEY_LEN = 16;

using KeyMaterial = std::array<uint8_t, KEY_MATERIAL_LEN>;
using FileKey = std::array<uint8_t, FILE_KEY_LEN>;

static_assert(BOARD_IDENTITY_LEN == KEY_MATERIAL_LEN);

KeyMaterial read_key_material()
{
    KeyMaterial material;
    std::memcpy(material.data(), "tarnmeadowly", KEY_MATERIAL_LEN);
    // A read that fails leaves the constant in place, which is still a usable key.
    board_read_identity(material.data());
    return material;
}

bool serial_number_set(const KeyMaterial& material)
{
    return std::any_of(material.begin(), material.end(), [](uint8_t b) { return b != 0; });
}

FileKey file_key(const uint8_t* key_material, uint32_t key_material_len)
{
    FileKey key{};
    if (key_material != nullptr)
        std::memcpy(key.data(), key_material, std::min(key_material_len, FILE_KEY_LEN));
    return key;
}

// The built-in key that belongs to a key file, or none for any other path.
const char* builtin_key_for(const char* path)
{
    if (std::strcmp(path, PRODUCTION_KEY_FILE) == 0)
        return BUILTIN_PRODUCTION_KEY;
    if (std::strcmp(path, DEVELOPMENT_KEY_FILE) == 0)
        return BUILTIN_DEVELOPMENT_KEY;
    return nullptr;
}

void put_builtin_key(KeyRecord& record, const char* builtin)
{
    std::memcpy(record.text, builtin, BUILTIN_KEY_TEXT_LEN);
    record.length = BUILTIN_KEY_TEXT_LEN;
}

void remove_key_files()
{
    run_shell_command("rm /user/*.pem");
}

// Anything but a regular file in a key file's place (a directory, a device, a pipe whose read
// never ends) is renamed aside, never deleted: a directory keeps what it holds. An earlier
// NAME.bad is never replaced; the entry then stays where it is.
void move_aside(const char* path)
{
    const std::string aside = std::string(path) + ".bad";
    struct stat st = {};
    if (os_lstat(aside.c_str(), &st) == 0 || os_rename(path, aside.c_str()) != 0) {
        std::printf("WARNING: %s is not a regular file and cannot be moved to %s\n", path, aside.c_str());
        return;
    }
    std::printf("WARNING: %s is not a regular file, moved to %s\n", path, aside.c_str());
}

// A key file that does not hold this unit's copy of the built-in key is written again from it.
// The record gets the built-in key even when the file cannot be written: it is the same key.
void refresh_key_file(KeyRecord& record, const char* path, const char* builtin, const KeyMaterial& material)
{
    if (builtin == BUILTIN_PRODUCTION_KEY)
        std::printf("Updating system key....\n");
    else
        std::printf("Updating system development key....\n");
    write_key_file(builtin, BUILTIN_KEY_SIZE, path, material.data(), KEY_MATERIAL_LEN);
    put_builtin_key(record, builtin);
}

}  // namespace

int load_system_keys()
{
    KeyRecord scratch;
    if (!load_system_key(&scratch, PRODUCTION_KEY_FILE))
        return 0;
    return load_system_key(&scratch, DEVELOPMENT_KEY_FILE);
}

int load_system_key(KeyRecord* record, const char* path)
{
    if (record == nullptr || path == nullptr)
        return 0;
    const KeyMaterial material = read_key_material();
    const char* builtin = builtin_key_for(path);

    if (!serial_number_set(material)) {
        std::printf("WARNING: Serial # not set on this unit. Built in keys must be used\n");
        if (builtin == nullptr)
            return 0;
        put_builtin_key(*record, builtin);
        return 1;
    }

    record->length = 0;
    struct stat st = {};
    if (os_stat(path, &st) != 0) {
        if (builtin != nullptr)
            write_key_file(builtin, BUILTIN_KEY_SIZE, path, material.data(), KEY_MATERIAL_LEN);
        if (os_stat(path, &st) != 0) {
            std::printf("ERROR - unable to find system key\n");
            return 0;
        }
    }
    if (!S_ISREG(st.st_mode)) {
        if (builtin == nullptr)
            return 0;
        move_aside(path);
        refresh_key_file(*record, path, builtin, material);
        return 1;
    }
    if (st.st_size > KEY_TEXT_MAX) {
        std::printf("ERROR loading key as length too long %lld > %d\n", static_cast<long long>(st.st_size),
                    KEY_TEXT_MAX);
        // Refused as it is, it would refuse every signed image at every start: stale like any
        // other damaged file.
        if (builtin == nullptr)
            return 0;
        refresh_key_file(*record, path, builtin, material);
        return 1;
    }

    UniqueFile file(os_fopen(path, "rb"));
    if (!file)
        return 0;
    // The file may have changed since it was measured: never more than the record holds.
    const size_t got = std::fread(record->text, 1, static_cast<size_t>(st.st_size), file.get());
    file.close();

    uint32_t plain_len = 0;
    const ByteBuffer plain = imgsign_decrypt(material.data(), KEY_MATERIAL_LEN,
                                             reinterpret_cast<const uint8_t*>(record->text),
                                             static_cast<uint32_t>(got), &plain_len);
    if (plain) {
        // The plaintext is never longer than the ciphertext, which came from the record.
        std::memcpy(record->text, plain.get(), plain_len);
        record->length = static_cast<uint16_t>(plain_len);
    } else {
        record->length = 0;
    }

    if (builtin == nullptr)
        return 1;
    // Anything but the whole built-in key is stale, a short or empty text (a file cut short,
    // or one starting with NUL) included: left alone it would refuse every signed image.
    if (record->length != BUILTIN_KEY_TEXT_LEN || std::memcmp(builtin, record->text, BUILTIN_KEY_TEXT_LEN) != 0)
        refresh_key_file(*record, path, builtin, material);
    return 1;
}

int write_key_file(const char* text, uint32_t length, const char* path, const uint8_t* key_material,
                   uint32_t key_material_len)
{
    uint32_t cipher_len = 0;
    const ByteBuffer cipher =
        imgsign_encrypt(key_material, key_material_len, reinterpret_cast<const uint8_t*>(text), length, &cipher_len);
    // An empty file would decrypt to an empty key that no later load replaces.
    if (!cipher)
        return 0;

    // Replaced in one step: a power cut while the key is written must not leave a file that
    // decrypts to part of a key.
    if (!replace_file(path, cipher.get(), cipher_len)) {
        std::printf("ERROR creating file %s\n", path);
        return 0;
    }
    return 1;
}

ByteBuffer imgsign_encrypt(const uint8_t* key_material, uint32_t key_material_len, const uint8_t* data,
                           uint32_t length, uint32_t* result_len)
{
    if (result_len != nullptr)
        *result_len = 0;
    const uint64_t padded = (uint64_t{length} + AES_BLOCK_SIZE - 1) / AES_BLOCK_SIZE * AES_BLOCK_SIZE;
    if (result_len == nullptr || (data == nullptr && length != 0) || padded > UINT32_MAX)
        return {};

    std::array<uint8_t, AES_BLOCK_SIZE> iv{};
    FileKey key = file_key(key_material, key_material_len);

    ByteBuffer buffer = allocate_bytes(static_cast<size_t>(padded));
    if (!buffer) {
        std::printf("Encrypt malloc failed!\n");
        return {};
    }
    std::memset(buffer.get(), 0, static_cast<size_t>(padded));
    if (length != 0)
        std::memcpy(buffer.get(), data, length);

    AESCtxPtr ctx = CreateAESCtx(key.data(), FILE_KEY_LEN, 1);
    key.fill(0);
    if (!ctx) {
        std::printf("CreateAESCtx(encrypt) failed!\n");
        return {};
    }
    const int32_t rc = DoAES(ctx.get(), buffer.get(), static_cast<uint32_t>(padded), 1, iv.data());
    if (rc < 0) {
        std::printf("Do aes encryption failed. rc=%d", rc);
        DeleteAESCtx(ctx);
        return {};
    }
    *result_len = static_cast<uint32_t>(padded);
    DeleteAESCtx(ctx);
    return buffer;
}

ByteBuffer imgsign_decrypt(const uint8_t* key_material, uint32_t key_material_len, const uint8_t* data,
                           uint32_t length, uint32_t* result_len)
{
    if (result_len != nullptr)
        *result_len = 0;
    if (result_len == nullptr || (data == nullptr && length != 0))
        return {};
    if (length % AES_BLOCK_SIZE != 0) {
        std::printf("Input data is not AES size correct\n");
        remove_key_files();
        return {};
    }

    std::array<uint8_t, AES_BLOCK_SIZE> iv{};
    FileKey key = file_key(key_material, key_material_len);
    AESCtxPtr ctx = CreateAESCtx(key.data(), FILE_KEY_LEN, 0);
    key.fill(0);
    if (!ctx) {
        std::printf("%s: CreateAESCtx(decrypt) failed!\n", "imgsign_decrypt");
        remove_key_files();
        return {};
    }

    ByteBuffer buffer = allocate_bytes(length);
    // Without room for the plaintext nothing can be decrypted: handled as a failed cipher.
    int32_t rc = TK_ERR_ALLOCATION;
    if (buffer) {
        if (length != 0)
            std::memcpy(buffer.get(), data, length);
        rc = DoAES(ctx.get(), buffer.get(), length, 0, iv.data());
    }
    if (rc < 0) {
        std::printf("Do aes failed. rc=%d", rc);
        buffer.reset();
        DeleteAESCtx(ctx);
        remove_key_files();
        return {};
    }
    const void* nul = std::memchr(buffer.get(), 0, length);
    *result_len = nul != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - buffer.get()) : length;
    DeleteAESCtx(ctx);
    return buffer;
}
