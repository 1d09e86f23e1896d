/*
 * Drives the application boot, the GDB extraction and the environment-setup reader on the
 * simulated device, and checks their return values, their console text, and what they leave in
 * host-side files, registers and the simulator's shell and exec records. capture runs a call with
 * standard output and error collected. Table-driven tests clear, before each case, the files that
 * case creates, so no case sees an earlier one's leftovers. Each expectation is tagged with the
 * case name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "boot/app_boot.h"
#include "launch/app_launch.h"
#include "options/boot_options.h"
#include "common/process.h"
#include "crypto/toolkit.h"
#include "device_fixture.h"
#include "hw/i2c.h"
#include "image/image_format.h"
#include "platform/byte_order.h"
#include "security/signing_support.h"

namespace {

class AppBootTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // boot_options and fallback_boot are process-wide globals, so each test starts from their
        // defaults rather than whatever an earlier test left.
        boot_options = BootOptions{};
        fallback_boot = 0;
        i2c_open_all();
    }

    // Reads the application tarball through the simulated switch's host path; the USB refusal
    // cases expect its text to be empty.
    std::string tarball() const { return read_text(host(APP_TARBALL_PATH)); }
    uint8_t active_image() const { return reg(ACTIVE_IMAGE); }
};

struct Quiet {
    std::string out, err;
};

// Both streams are captured before f runs and read back after it, so a test can assert the exact
// text of each stream separately.
template <typename F>
Quiet capture(F&& f)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Quiet q;
    q.out = testing::internal::GetCapturedStdout();
    q.err = testing::internal::GetCapturedStderr();
    return q;
}

TEST_F(AppBootTest, SlotNumbersOutsideOneToThreeDoNothing)
{
    // A valid component sits in image1, so doing nothing can only come from the slot check, not
    // from a missing image.
    write_file_bytes(host("/user/images/image1"), form1_component(ImageType::APPLICATION, {1, 2, 3}));
    for (int slot : {-1, 0, 4, 255}) {
        int result = -1;
        const Quiet q = capture([&] { result = boot_application_image(slot); });
        EXPECT_EQ(result, 0) << slot;
        EXPECT_EQ(q.out + q.err, "") << slot;
    }
    // Slot 3 is refused by extract_gdb here, although boot_application_image acts on it in the USB
    // tests.
    for (int slot : {-1, 0, 3, 4}) {
        int result = -1;
        const Quiet q = capture([&] { result = extract_gdb(slot); });
        EXPECT_EQ(result, 0) << slot;
        EXPECT_EQ(q.out + q.err, "") << slot;
    }
    // Neither call may have run a shell command or unpacked a tarball.
    EXPECT_TRUE(records("shell").empty());
    EXPECT_FALSE(std::filesystem::exists(host(APP_TARBALL_PATH)));
}

// The stick's OS image never reaches the rescue menu or a reboot: every refusal returns 0.
struct UsbCase {
    const char* name;
    bool present;
    Bytes image;
    const char* message;
};

TEST_F(AppBootTest, UsbImageRefusalsReturnToTheCaller)
{
    const Bytes payload(300, 0x5A);
    // The payload is 300 bytes, so a length of 301 runs one byte past the file and 0xFFFFFFFF
    // overflows any size sum. Both must end as a CRC failure rather than a read past the file.
    const std::vector<UsbCase> cases = {
        {"missing", false, {}, "Failed to open application image from USB.\n"},
        {"boot loader only", true, form1_component(ImageType::UBOOT, payload),
         "Error: USB image corrupted or belongs to another switch type.\n"},
        {"bad crc", true, with_bad_crc(form1_component(ImageType::APPLICATION, payload)), "USB image CRC failed."},
        {"length past file", true, with_length(form1_component(ImageType::APPLICATION, payload), 301),
         "USB image CRC failed."},
        {"length overflows", true, with_length(form1_component(ImageType::APPLICATION, payload), 0xFFFFFFFF),
         "USB image CRC failed."},
    };
    for (const UsbCase& c : cases) {
        // Stick image and tarball are removed each case, so a case without a stick really has
        // none.
        std::filesystem::remove(host("/mnt/usb/TXB5040_OS.img"));
        std::filesystem::remove(host(APP_TARBALL_PATH));
        if (c.present)
            write_file_bytes(host("/mnt/usb/TXB5040_OS.img"), c.image);
        int result = -1;
        const Quiet q = capture([&] { result = boot_application_image(3); });
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_EQ(q.err, c.message) << c.name;
        EXPECT_EQ(q.out, "") << c.name;
        if (c.present)
            EXPECT_EQ(tarball(), "") << c.name;
    }
    // No refusal may switch the active image or start a program.
    EXPECT_EQ(active_image(), 0);
    EXPECT_TRUE(records("exec").empty());
}

TEST_F(AppBootTest, UsbImageThatChecksOutIsLaunchedAsImageThree)
{
    ASSERT_EQ(TOOLKIT_init(), 0);
    write_file_bytes(host("/mnt/usb/TXB5040_OS.img"), signed_application("production", Bytes(64, 0x11)));
    // The payload is no archive, so the launcher finds no application and ends on its own.
    EXPECT_EXIT(boot_application_image(3), [](int status) { return WIFEXITED(status); }, "");
    // EXPECT_EXIT ran the boot in a child process, so the register and exec record checked here
    // are what the child wrote into the simulated switch.
    EXPECT_EQ(active_image(), 3);
    const std::vector<std::string> exec = records("exec");
    ASSERT_EQ(exec.size(), 1U);
    EXPECT_EQ(sim_record_field(exec[0], "path"), "/bin/backtrace");
    EXPECT_EQ(sim_record_field(exec[0], "result"), "");
    // The stick's image is listed by its digest first, then unpacked.
    const std::vector<std::string> shell = shell_commands();
    // Only entries 0, 2 and 4 are pinned, and 1 and 3 are left free, so at least five commands
    // must have run.
    ASSERT_GE(shell.size(), 5U);
    EXPECT_EQ(shell[0], "/bin/busybox md5sum /mnt/usb/TXB5040_OS.img > /tmp/img_md5string");
    EXPECT_EQ(shell[2], "mkdir -p /user/images/rejected");
    EXPECT_EQ(shell[4], "cd /tmp \ntar mxzf /tmp/corvaimage.tar.gz \nrm /tmp/corvaimage.tar.gz\n");
}

// A gzip stream of one stored (uncompressed) deflate block: enough for gunzip, no zlib needed.
// The trailer's CRC is the common CRC-32, the complement of the image register.
Bytes gzip_stored(const std::string& text)
{
    // Ten header bytes: magic 1F 8B, method 8, no flags, zero time, no extra flags, OS byte 3. The
    // eleventh byte, 1, opens the single final stored block.
    Bytes out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 1};
    // LEN and its complement NLEN follow, low byte first. The size is cut to 16 bits, so text must
    // stay under 65536 bytes. The 24-byte script below gives 18 00 E7 FF, and a 47-byte stream (11
    // + 4 + 24 + 8).
    const auto size = static_cast<uint16_t>(text.size());
    for (uint16_t v : {size, static_cast<uint16_t>(~size)}) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    out.insert(out.end(), text.begin(), text.end());
    const uint32_t crc = ~image_crc32(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0xFFFFFFFF);
    // The CRC and the uncompressed size close the stream, each low byte first.
    for (uint32_t v : {crc, static_cast<uint32_t>(text.size())})
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<uint8_t>(v >> shift));
    return out;
}

struct GdbCase {
    const char* name;
    Bytes payload;
    int result;
    bool gdb_left;
};

TEST_F(AppBootTest, ExtractGdbIsReadyOnlyWithAnExecutableInPlace)
{
    const std::string script = "#!/bin/sh\necho debugger\n";
    // The same script, once gzip'd and once raw: only the gzip stream may yield an executable
    // /tmp/gdb and a result of 1.
    const std::vector<GdbCase> cases = {
        {"gzip'd executable", gzip_stored(script), 1, true},
        {"not gzip data", Bytes(script.begin(), script.end()), 0, false},
    };
    for (const GdbCase& c : cases) {
        // Cleared each case, so the raw case cannot pass on the file the gzip case left.
        std::filesystem::remove(host("/tmp/gdb"));
        write_file_bytes(host("/user/images/image1"), form1_component(ImageType::APPLICATION, c.payload));
        int result = -1;
        // Slot 2 is asked for, yet the expected text names image slot 1, the slot whose file
        // image1 holds the component.
        const Quiet q = capture([&] { result = extract_gdb(2); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(std::filesystem::exists(host("/tmp/gdb")), c.gdb_left) << c.name;
        EXPECT_NE(q.out.find("Extracting GDB from image slot 1\nFound GDB image 1 of length = " +
                             std::to_string(c.payload.size()) + ".\ndecompressing GDB....\n"),
                  std::string::npos)
            << c.name << ": " << q.out;
        if (c.gdb_left) {
            const auto mode = std::filesystem::status(host("/tmp/gdb")).permissions();
            EXPECT_NE(mode & std::filesystem::perms::owner_exec, std::filesystem::perms::none) << c.name;
        }
    }
}

class EnvSetupTest : public SimSwitchTest {
protected:
    void TearDown() override
    {
        // Every name read through env() is unset here, because the environment is process-wide and
        // the settings would otherwise reach later tests.
        for (const std::string& name : touched_)
            unsetenv(name.c_str());
        SimSwitchTest::TearDown();
    }
    // Remembers a name to clear afterwards and gives its value, or "<unset>".
    std::string env(const std::string& name)
    {
        // Names are recorded on each read, duplicates included; unsetting a name twice does no
        // harm.
        touched_.push_back(name);
        const char* value = std::getenv(name.c_str());
        return value ? value : "<unset>";
    }
    std::vector<std::string> touched_;
};

struct EnvCase {
    const char* name;
    std::string file;
    std::vector<std::pair<std::string, std::string>> expect;
};

TEST_F(EnvSetupTest, WordsPairUpAndSplitAt511Characters)
{
    const std::string v511(511, 'v');
    const std::string n600(600, 'n');
    // Words pair up as name then value. A word over 511 characters is cut after 511, and the rest
    // becomes the next word. So ES_H gets 511 v's, the 89 w's become a name with tail as its
    // value. A 600-character name splits into a 511-character name with an 89-character value,
    // leaving "value" as a name with nothing after it.
    const std::vector<EnvCase> cases = {
        {"two pairs", "ES_PATH /bin:/sbin ES_LOGLEVEL 3\n", {{"ES_PATH", "/bin:/sbin"}, {"ES_LOGLEVEL", "3"}}},
        {"odd name gets empty value", "ES_A 1\nES_B", {{"ES_A", "1"}, {"ES_B", ""}}},
        {"any whitespace separates", "\n\t ES_C\t\tx  \n\n ES_D\ny\n", {{"ES_C", "x"}, {"ES_D", "y"}}},
        {"later value replaces", "ES_E first ES_E second", {{"ES_E", "second"}}},
        {"511-character value kept whole", "ES_F " + v511 + " ES_G g", {{"ES_F", v511}, {"ES_G", "g"}}},
        {"600-character value splits", "ES_H " + v511 + std::string(89, 'w') + " tail",
         {{"ES_H", v511}, {std::string(89, 'w'), "tail"}}},
        {"600-character name splits", n600 + " value",
         {{n600.substr(0, 511), n600.substr(511)}, {"value", ""}}},
        {"empty file", "", {}},
    };
    for (const EnvCase& c : cases) {
        // Every case rewrites the same file, and each must return 1 because the file exists, even
        // when it is empty.
        write_text(host("/tmp/home/bin/env-setup"), c.file);
        EXPECT_EQ(apply_env_setup("/tmp/home/bin/env-setup"), 1) << c.name;
        for (const auto& [name, value] : c.expect)
            EXPECT_EQ(env(name), value) << c.name << ": " << name.substr(0, 20);
    }
}

TEST_F(EnvSetupTest, MissingFileIsSkipped)
{
    // With no file at the path, the function returns 0.
    EXPECT_EQ(apply_env_setup("/tmp/home/bin/env-setup"), 0);
}

} // namespace
