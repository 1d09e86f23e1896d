/*
 * Tests the key store on the simulated switch. load_system_keys and load_system_key create, check
 * and rewrite the encrypted production and development key files. Each test checks three things:
 * what a load prints, the key text it returns, and the file's bytes, decrypted here by a separate
 * AES-CBC routine. The fixture passes the unit's serial to the simulator, and that serial is the
 * key material for the files. Before any load it initialises the toolkit and opens the I2C buses.
 * Standard output is captured around loads because the messages are part of the expected
 * behaviour.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "crypto/toolkit.h"
#include "device_fixture.h"
#include "hw/i2c.h"
#include "security/key_store.h"
#include "signing_support.h"

namespace {

const std::string SERIAL = "TXB-00012345";
const std::string OTHER_SERIAL = "TXB-99999999";

// The record's text is bounded by its length, not by a NUL.
std::string text_of(const KeyRecord& record)
{
    return std::string(record.text, record.length);
}

// AES-128-CBC decryption written out block by block with a fresh context per block, apart
// from the key store's own routine: it must agree with what the key store wrote.
Bytes decrypt_independently(const std::string& serial, const Bytes& cipher)
{
    // The AES key is the serial's characters followed by zeros up to 16 bytes, so the serial must
    // be at most 16 characters.
    std::array<uint8_t, 16> key{};
    std::copy(serial.begin(), serial.end(), key.begin());
    Bytes plain;
    // The first block chains from an IV of zeros, and each later block from the ciphertext block
    // before it.
    std::array<uint8_t, 16> previous{};
    // Only whole 16-byte blocks are decrypted; a trailing partial block is ignored.
    for (size_t at = 0; at + 16 <= cipher.size(); at += 16) {
        std::array<uint8_t, 16> block;
        std::copy(cipher.begin() + static_cast<long>(at), cipher.begin() + static_cast<long>(at) + 16, block.begin());
        // A copy is passed so that chaining depends only on the saved ciphertext in previous, not
        // on whatever DoAES leaves in the IV.
        std::array<uint8_t, 16> iv = previous;
        AESCtxPtr ctx = CreateAESCtx(key.data(), 16, 0);
        EXPECT_EQ(DoAES(ctx.get(), block.data(), 16, 0, iv.data()), 0);
        plain.insert(plain.end(), block.begin(), block.end());
        // The ciphertext block, not its decryption, becomes the next block's IV.
        std::copy(cipher.begin() + static_cast<long>(at), cipher.begin() + static_cast<long>(at) + 16,
                  previous.begin());
    }
    return plain;
}

Bytes builtin_file_plaintext(const char* builtin)
{
    // A key file's plaintext is the built-in key's BUILTIN_KEY_SIZE bytes, zero-padded to the 464
    // bytes that every key file is checked against below.
    Bytes plain(builtin, builtin + BUILTIN_KEY_SIZE);
    plain.resize(464, 0);
    return plain;
}

// Ciphertext of `plain` under another unit's key material, as a file copied from it holds.
Bytes encrypt_for(const std::string& serial, const Bytes& plain)
{
    uint32_t len = 0;
    const ByteBuffer cipher = imgsign_encrypt(reinterpret_cast<const uint8_t*>(serial.data()), KEY_MATERIAL_LEN,
                                              plain.data(), static_cast<uint32_t>(plain.size()), &len);
    EXPECT_TRUE(cipher);
    // An empty result after a failed encryption lets the test go on and report the mismatch.
    return cipher ? Bytes(cipher.get(), cipher.get() + len) : Bytes{};
}

class KeyStoreTest : public DeviceTest {
protected:
    // The switch is built with whatever serial() returns, so UnsetSerialTest only has to override
    // serial().
    SimSwitchOptions switch_options() const override { return {.serial = serial()}; }
    virtual std::string serial() const { return SERIAL; }

    void SetUp() override
    {
        DeviceTest::SetUp();
        // The toolkit must be initialised and the I2C buses opened before any load.
        ASSERT_EQ(TOOLKIT_init(), 0);
        i2c_open_all();
    }

    // Host paths of the two key files, used to read and write them directly.
    std::string production_file() const { return host(PRODUCTION_KEY_FILE); }
    std::string development_file() const { return host(DEVELOPMENT_KEY_FILE); }

    // Runs a load with standard output captured.
    int load(KeyRecord* record, const char* path, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int result = load_system_key(record, path);
        out = testing::internal::GetCapturedStdout();
        return result;
    }
};

TEST_F(KeyStoreTest, BuiltInKeysAreTheConfiguredRsa2048Keys)
{
    const std::pair<const char*, const char*> keys[] = {{BUILTIN_PRODUCTION_KEY, IMGMGR_PRODUCTION_KEY_PATH},
                                                        {BUILTIN_DEVELOPMENT_KEY, IMGMGR_DEVELOPMENT_KEY_PATH}};
    for (const auto& [builtin, path] : keys) {
        const Bytes file = read_file_bytes(path);
        // The built-in text must equal the configured PEM file byte for byte and be NUL-terminated
        // right after it.
        EXPECT_EQ(std::string(builtin, BUILTIN_KEY_TEXT_LEN), std::string(file.begin(), file.end())) << path;
        EXPECT_EQ(builtin[BUILTIN_KEY_TEXT_LEN], '\0');
        RsaPublicKey key;
        EXPECT_EQ(CA_MGMT_convertPublicKey(builtin, BUILTIN_KEY_TEXT_LEN, &key), 0) << path;
        // A 256-byte modulus means a 2048-bit RSA key.
        EXPECT_EQ(key.modulus_len, 256U) << path;
    }
    EXPECT_NE(std::memcmp(BUILTIN_PRODUCTION_KEY, BUILTIN_DEVELOPMENT_KEY, BUILTIN_KEY_SIZE), 0);
}

TEST_F(KeyStoreTest, FirstStartCreatesBothFilesQuietly)
{
    testing::internal::CaptureStdout();
    // A first start writes both files, returns 1 and prints nothing.
    EXPECT_EQ(load_system_keys(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const std::pair<std::string, const char*> files[] = {{production_file(), BUILTIN_PRODUCTION_KEY},
                                                         {development_file(), BUILTIN_DEVELOPMENT_KEY}};
    for (const auto& [file, builtin] : files) {
        const Bytes cipher = read_file_bytes(file);
        // The 464-byte padded plaintext encrypts to 464 bytes, with no added padding block.
        EXPECT_EQ(cipher.size(), 464U) << file;
        EXPECT_EQ(decrypt_independently(SERIAL, cipher), builtin_file_plaintext(builtin)) << file;
    }

    // A current file loads as it is: the built-in text, and the file untouched.
    const Bytes before = read_file_bytes(production_file());
    KeyRecord record;
    std::string out;
    EXPECT_EQ(load(&record, PRODUCTION_KEY_FILE, out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(text_of(record), std::string(BUILTIN_PRODUCTION_KEY));
    // A file that already holds the built-in key for this serial must not be rewritten, and no
    // shell command runs.
    EXPECT_EQ(read_file_bytes(production_file()), before);
    EXPECT_TRUE(shell_commands().empty());
}

TEST_F(KeyStoreTest, FileFromAnotherUnitIsRewrittenForThisOne)
{
    struct Case {
        const char* path;
        const char* builtin;
        const char* message;
    };
    const Case cases[] = {
        {PRODUCTION_KEY_FILE, BUILTIN_PRODUCTION_KEY, "Updating system key....\n"},
        {DEVELOPMENT_KEY_FILE, BUILTIN_DEVELOPMENT_KEY, "Updating system development key....\n"},
    };
    for (const Case& c : cases) {
        // This file decrypts correctly only under OTHER_SERIAL, so under this unit's key it reads
        // as stale.
        write_file_bytes(host(c.path), encrypt_for(OTHER_SERIAL, builtin_file_plaintext(c.builtin)));
        KeyRecord record;
        std::string out;
        EXPECT_EQ(load(&record, c.path, out), 1) << c.path;
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(text_of(record), std::string(c.builtin));
        // After the update, the file decrypts under this unit's own serial.
        EXPECT_EQ(decrypt_independently(SERIAL, read_file_bytes(host(c.path))), builtin_file_plaintext(c.builtin));
    }
}

// Decrypted texts that are not the built-in key: a longer one can never be a prefix of it
// (and must not be compared beyond its end), one that starts with NUL is an empty key.
TEST_F(KeyStoreTest, AnyTextButTheWholeKeyIsStale)
{
    // 496 'A' bytes, encrypted under the right serial, so only the content check can find it
    // stale.
    write_file_bytes(production_file(), encrypt_for(SERIAL, Bytes(496, 'A')));
    KeyRecord record;
    std::string out;
    EXPECT_EQ(load(&record, PRODUCTION_KEY_FILE, out), 1);
    EXPECT_EQ(out, "Updating system key....\n");
    EXPECT_EQ(text_of(record), std::string(BUILTIN_PRODUCTION_KEY));

    // A text that is not the whole built-in key is stale, whatever part of it survived.
    Bytes leading_nul = bytes_of(std::string(BUILTIN_PRODUCTION_KEY));
    // A leading NUL makes the decrypted text empty, since decryption stops at the first NUL.
    leading_nul.insert(leading_nul.begin(), 0);
    // The key's first 200 characters: a true prefix of it.
    const Bytes short_key = bytes_of(std::string(BUILTIN_PRODUCTION_KEY).substr(0, 200));
    for (const Bytes& plain : {leading_nul, short_key}) {
        write_file_bytes(production_file(), encrypt_for(SERIAL, plain));
        EXPECT_EQ(load(&record, PRODUCTION_KEY_FILE, out), 1);
        EXPECT_EQ(out, "Updating system key....\n");
        EXPECT_EQ(text_of(record), std::string(BUILTIN_PRODUCTION_KEY));
        // A second load prints nothing, which shows the rewrite stored the whole key.
        EXPECT_EQ(load(&record, PRODUCTION_KEY_FILE, out), 1);
        EXPECT_EQ(out, "") << "rewritten whole";
    }
}

// Files left by a power cut during their first write (empty, cut short) or otherwise damaged,
// too long for the record included, are repaired at once: a file refused as it is would refuse
// every signed image at every start.
TEST_F(KeyStoreTest, DamagedFilesAreRepairedAtLoad)
{
    struct Case {
        size_t size;
        const char* message;
        bool others_deleted;
    };
    // Size 0 is an empty file. Sizes 463 and 500 are not whole 16-byte blocks; this is reported,
    // and one shell command deletes every .pem file. Sizes 501 and 512 exceed the 500-byte limit;
    // this is reported, and the other file is left alone.
    const Case cases[] = {
        {0, "Updating system key....\n", false},
        {463, "Input data is not AES size correct\nUpdating system key....\n", true},
        {500, "Input data is not AES size correct\nUpdating system key....\n", true},
        {501, "ERROR loading key as length too long 501 > 500\nUpdating system key....\n", false},
        {512, "ERROR loading key as length too long 512 > 500\nUpdating system key....\n", false},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty /user with both files freshly written by
        // load_system_keys, whose output is thrown away.
        std::filesystem::remove_all(host("/user"));
        std::filesystem::create_directories(host("/user"));
        testing::internal::CaptureStdout();
        ASSERT_EQ(load_system_keys(), 1);
        testing::internal::GetCapturedStdout();
        // The production file is then replaced by c.size filler bytes.
        write_file_bytes(production_file(), Bytes(c.size, 0x5A));
        const size_t commands_before = shell_commands().size();

        KeyRecord record;
        // A non-zero length shows whether the load overwrites the record.
        record.length = 99;
        std::string out;
        EXPECT_EQ(load(&record, PRODUCTION_KEY_FILE, out), 1) << c.size;
        EXPECT_EQ(out, c.message) << c.size;
        const std::vector<std::string> commands = shell_commands();
        EXPECT_EQ(text_of(record), std::string(BUILTIN_PRODUCTION_KEY)) << c.size;
        EXPECT_EQ(decrypt_independently(SERIAL, read_file_bytes(production_file())),
                  builtin_file_plaintext(BUILTIN_PRODUCTION_KEY))
            << c.size;
        // The repair leaves no .new file beside the key file.
        EXPECT_FALSE(std::filesystem::exists(host("/user/production_key.pub.pem.new"))) << c.size;
        if (c.others_deleted) {
            // This load ran exactly one shell command, the rm. It also removed the development
            // file, which this load does not recreate.
            ASSERT_EQ(commands.size(), commands_before + 1) << c.size;
            EXPECT_EQ(commands.back(), "rm /user/*.pem");
            EXPECT_FALSE(std::filesystem::exists(development_file())) << c.size;
        } else {
            EXPECT_EQ(commands.size(), commands_before) << c.size;
            // Otherwise the development file is still the 464 bytes load_system_keys wrote.
            EXPECT_EQ(read_file_bytes(development_file()).size(), 464U) << c.size;
        }
        EXPECT_EQ(load(&record, PRODUCTION_KEY_FILE, out), 1);
        EXPECT_EQ(out, "") << c.size << ": the repaired file loads without a further update";
    }
}

// What is not a file in a key file's place is renamed aside whole, never deleted, and the key
// file is made again. An earlier NAME.bad is kept: the entry then stays, the key still loads.
TEST_F(KeyStoreTest, EntryThatIsNoFileIsMovedAside)
{
    struct Case {
        const char* kind;
        const char* path;
        const char* builtin;
        const char* message;
    };
    const Case cases[] = {
        {"directory", PRODUCTION_KEY_FILE, BUILTIN_PRODUCTION_KEY, "Updating system key....\n"},
        {"directory", DEVELOPMENT_KEY_FILE, BUILTIN_DEVELOPMENT_KEY, "Updating system development key....\n"},
        {"fifo", PRODUCTION_KEY_FILE, BUILTIN_PRODUCTION_KEY, "Updating system key....\n"},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.kind) + " " + c.path;
        std::filesystem::remove_all(host("/user"));
        std::filesystem::create_directories(host("/user"));
        const std::string entry = host(c.path);
        const std::string aside = entry + ".bad";
        // Makes the entry as a FIFO, or as a directory holding a file named inside with the given
        // text, so the contents show which entry ended up where.
        auto make_entry = [&](const std::string& content) {
            if (std::string(c.kind) == "fifo") {
                ASSERT_EQ(mkfifo(entry.c_str(), 0644), 0) << name;
                return;
            }
            std::filesystem::create_directories(entry);
            write_file_bytes(entry + "/inside", bytes_of(content));
        };
        make_entry("kept");

        KeyRecord record;
        std::string out;
        EXPECT_EQ(load(&record, c.path, out), 1) << name;
        EXPECT_EQ(out, "WARNING: " + std::string(c.path) + " is not a regular file, moved to " + c.path + ".bad\n" +
                           c.message)
            << name;
        EXPECT_EQ(text_of(record), std::string(c.builtin)) << name;
        EXPECT_EQ(decrypt_independently(SERIAL, read_file_bytes(entry)), builtin_file_plaintext(c.builtin)) << name;
        // The moved entry keeps its kind and contents under NAME.bad.
        if (std::string(c.kind) == "fifo")
            EXPECT_TRUE(std::filesystem::is_fifo(aside)) << name;
        else
            EXPECT_EQ(read_file_bytes(aside + "/inside"), bytes_of("kept")) << name;
        EXPECT_EQ(load(&record, c.path, out), 1) << name;
        EXPECT_EQ(out, "") << name;

        // Removing the regular key file lets the same kind of entry be made again while NAME.bad
        // still exists.
        std::filesystem::remove(entry);
        make_entry("second");
        // A zero length shows that this load fills the record again.
        record.length = 0;
        EXPECT_EQ(load(&record, c.path, out), 1) << name;
        // With NAME.bad already taken, the move fails and is reported, yet the load still returns
        // the built-in key.
        std::string expected = "WARNING: " + std::string(c.path) + " is not a regular file and cannot be moved to " +
                               c.path + ".bad\n" + c.message;
        // A pipe holds nothing and is replaced; a directory cannot be.
        if (std::string(c.kind) == "directory")
            expected += "ERROR creating file " + std::string(c.path) + "\n";
        EXPECT_EQ(out, expected) << name;
        EXPECT_EQ(text_of(record), std::string(c.builtin)) << name;
        if (std::string(c.kind) == "fifo") {
            EXPECT_TRUE(std::filesystem::is_fifo(aside)) << name;
            EXPECT_EQ(read_file_bytes(entry).size(), 464U) << name;
        } else {
            EXPECT_EQ(read_file_bytes(aside + "/inside"), bytes_of("kept")) << name;
            EXPECT_EQ(read_file_bytes(entry + "/inside"), bytes_of("second")) << name;
        }
        EXPECT_FALSE(std::filesystem::exists(entry + ".new")) << name;
    }
    // None of this handling runs a shell command, unlike the damaged-file repair.
    EXPECT_TRUE(shell_commands().empty());
}

TEST_F(KeyStoreTest, MissingUserFilesystem)
{
    // Without /user no key file can be created, so the first load fails.
    std::filesystem::remove_all(host("/user"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_system_keys(), 0);
    // The development key is not tried once the production key failed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR creating file /user/production_key.pub.pem\nERROR - unable to find system key\n");

    KeyRecord record;
    std::string out;
    std::filesystem::create_directories(host("/user"));
    // A path that is neither key file has no built-in key: the load fails and creates nothing.
    EXPECT_EQ(load(&record, "/user/other_key.pub.pem", out), 0);
    EXPECT_EQ(out, "ERROR - unable to find system key\n");
    EXPECT_FALSE(std::filesystem::exists(host("/user/other_key.pub.pem")));
    // A null record makes the load fail even for the production key.
    EXPECT_EQ(load_system_key(nullptr, PRODUCTION_KEY_FILE), 0);
}

TEST_F(KeyStoreTest, EncryptionPadsAndDecryptionStopsAtNul)
{
    const auto* material = reinterpret_cast<const uint8_t*>(SERIAL.data());
    struct Case {
        Bytes plain;
        uint32_t cipher_len;
        uint32_t plain_len;
    };
    // The padded plaintext and the bare built-in key both encrypt to 464 bytes and decrypt to the
    // 451 bytes before the first NUL. Sixteen bytes with no NUL fill exactly one block, and empty
    // input gives empty output.
    const Case cases[] = {
        {builtin_file_plaintext(BUILTIN_PRODUCTION_KEY), 464, 451},
        {Bytes(BUILTIN_DEVELOPMENT_KEY, BUILTIN_DEVELOPMENT_KEY + BUILTIN_KEY_SIZE), 464, 451},
        {bytes_of("sixteen bytes!!!"), 16, 16},
        {{}, 0, 0},
    };
    for (const Case& c : cases) {
        // 99 shows that the length is always written, even for empty input.
        uint32_t cipher_len = 99;
        const ByteBuffer cipher = imgsign_encrypt(material, KEY_MATERIAL_LEN, c.plain.data(),
                                                  static_cast<uint32_t>(c.plain.size()), &cipher_len);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher_len, c.cipher_len);
        uint32_t plain_len = 99;
        const ByteBuffer plain = imgsign_decrypt(material, KEY_MATERIAL_LEN, cipher.get(), cipher_len, &plain_len);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain_len, c.plain_len);
        EXPECT_EQ(Bytes(plain.get(), plain.get() + plain_len), Bytes(c.plain.begin(), c.plain.begin() + c.plain_len));
    }
    testing::internal::CaptureStdout();
    // write_key_file reports a file it cannot create and returns 0.
    EXPECT_EQ(write_key_file("x", 2, "/no/such/dir/key.pem", material, KEY_MATERIAL_LEN), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR creating file /no/such/dir/key.pem\n");
}

// The simulated switch gets an empty serial.
class UnsetSerialTest : public KeyStoreTest {
protected:
    std::string serial() const override { return ""; }
};

TEST_F(UnsetSerialTest, BuiltInKeysOnEveryLoadAndNoFiles)
{
    const std::string warning = "WARNING: Serial # not set on this unit. Built in keys must be used\n";
    // A file left from before is neither read nor rewritten.
    const Bytes stale(464, 0x11);
    write_file_bytes(development_file(), stale);
    // Each start prints the warning once per key, and two starts in a row behave the same.
    for (int start = 0; start < 2; ++start) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(load_system_keys(), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), warning + warning);
    }
    KeyRecord record;
    std::string out;
    EXPECT_EQ(load(&record, DEVELOPMENT_KEY_FILE, out), 1);
    EXPECT_EQ(out, warning);
    EXPECT_EQ(text_of(record), std::string(BUILTIN_DEVELOPMENT_KEY));
    // Even without a serial, a path that is not a key file has no built-in key and fails.
    EXPECT_EQ(load(&record, "/user/other_key.pub.pem", out), 0);
    EXPECT_EQ(out, warning);

    // Neither file is created, and the stale development file is left unchanged.
    EXPECT_FALSE(std::filesystem::exists(production_file()));
    EXPECT_EQ(read_file_bytes(development_file()), stale);
    EXPECT_TRUE(shell_commands().empty());
}

}  // namespace
