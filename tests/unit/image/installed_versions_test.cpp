// Installed headers, the versions table and the install log on a simulated switch.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "device_fixture.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "image/image_format.h"
#include "install/installed_versions.h"
#include "platform/byte_order.h"
#include "security/signing_support.h"

namespace {

// A 16-byte header of four big-endian words: crc, len, magic, id.
Bytes header_bytes(uint32_t crc, uint32_t len, uint32_t magic, uint32_t id)
{
    Bytes h(16);
    store_be32(h.data(), crc);
    store_be32(h.data() + 4, len);
    store_be32(h.data() + 8, magic);
    store_be32(h.data() + 12, id);
    return h;
}

class InstalledVersionsTest : public DeviceTest {
protected:
    // A fixed clock, so install log lines can be compared exactly.
    SimSwitchOptions switch_options() const override { return {.clock = "2024-03-07 13:45:09"}; }
    // The I2C and flash devices are opened before any test touches partitions or the clock, and
    // the slot directory is created.
    void SetUp() override
    {
        DeviceTest::SetUp();
        i2c_open_all();
        flash_open_all();
        std::filesystem::create_directories(host("/user/images"));
    }
    std::string log() const { return read_text(host(INSTALL_LOG_PATH)); }
};

TEST_F(InstalledVersionsTest, TableShowsEachInstalledHeaderAndZerosForWhatIsMissing)
{
    // Slot 1 is a file, so its id 0x0A000102 shows as 10.0.1.2. The kernel header is at partition
    // offset 0, the boot loader's at UBOOT_HEADER_OFFSET.
    write_file_bytes(host("/user/images/image1"), header_bytes(1, 2, ImageType::APPLICATION, 0x0A000102));
    const Bytes kernel = header_bytes(5, 6, ImageType::KERNEL, 0x03040506);
    ASSERT_TRUE(sim_partition_write_raw(dir_, "kernel", 0, kernel.data(), 16));
    const Bytes uboot = header_bytes(0, 7, ImageType::UBOOT, 0x01020304);
    ASSERT_TRUE(sim_partition_write_raw(dir_, "uboot", UBOOT_HEADER_OFFSET, uboot.data(), 16));

    testing::internal::CaptureStdout();
    EXPECT_EQ(show_installed_versions(), 0);
    // An erased partition reads as 0xFF bytes, a missing slot file as zeros.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Installed images versions: \n"
              "\tBoot image  : 1.2.3.4\n"
              "\tRFS image   : 255.255.255.255\n"
              "\tKernel image: 3.4.5.6\n"
              "\tDFT image   : 255.255.255.255\n"
              "\tOS image 1  : 10.0.1.2\n"
              "\tOS image 2  : 0.0.0.0\n");
}

TEST_F(InstalledVersionsTest, SameVersionComparesTheWholeHeaderExceptForTheBootLoader)
{
    const Bytes app = header_bytes(0x11111111, 100, ImageType::APPLICATION, 0x01000000);
    write_file_bytes(host("/user/images/image2"), app);
    struct Case {
        const char* name;
        Bytes header;
        int slot;
        int same;
    };
    Bytes form2 = app;
    store_be32(form2.data() + 8, ImageType::APPLICATION | MAGIC_FORM2_FLAG);
    const Bytes uboot = header_bytes(0, 7, ImageType::UBOOT, 0x01020304);
    ASSERT_TRUE(sim_partition_write_raw(dir_, "uboot", UBOOT_HEADER_OFFSET, uboot.data(), 16));
    // An application header is compared whole against the slot file, so a different crc or a
    // form-2 magic fails. For the boot loader the crc may differ but the id may not. An unwritten
    // kernel partition does not match a header that carries the kernel magic.
    const Case cases[] = {
        {"same application", app, 2, 1},
        {"other slot missing", app, 1, 0},
        {"other crc", header_bytes(0x11111112, 100, ImageType::APPLICATION, 0x01000000), 2, 0},
        {"form 2 looked up under its type, compared whole", form2, 2, 0},
        {"boot loader, any crc", header_bytes(0xDEADBEEF, 7, ImageType::UBOOT, 0x01020304), 0, 1},
        {"boot loader, other id", header_bytes(0, 7, ImageType::UBOOT, 0x01020305), 0, 0},
        {"erased kernel partition", header_bytes(0xFFFFFFFF, 0xFFFFFFFF, ImageType::KERNEL, 0xFFFFFFFF), 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(same_version_installed(c.header.data(), c.slot), c.same) << c.name;

    uint8_t header[16];
    testing::internal::CaptureStdout();
    // A magic with the form-2 flag still finds slot 2, and all 16 bytes are copied.
    EXPECT_EQ(read_installed_header(ImageType::APPLICATION | MAGIC_FORM2_FLAG, header, 2), 1);
    EXPECT_EQ(Bytes(header, header + 16), app);
    // An unhandled type prints "Unknown image type" with the magic in hex and returns 0.
    EXPECT_EQ(read_installed_header(ImageType::NOS_APPLICATION, header, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown image type 0x86b7261 \n");
}

TEST_F(InstalledVersionsTest, LogLinesCarryTheClockAndAreOnlyAppended)
{
    testing::internal::CaptureStdout();
    // Each call prints "Updating install log. " and the line to stdout, and appends that line to
    // the log.
    EXPECT_EQ(append_install_log("/mnt/usb/TXB5040_Boot.img", "USB"), 1);
    EXPECT_EQ(append_install_log("image", "xmodem"), 1);
    const std::string first = "File /mnt/usb/TXB5040_Boot.img installed from USB at 13:45:09 on 7-3-2024\n";
    const std::string second = "File image installed from xmodem at 13:45:09 on 7-3-2024\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Updating install log. " + first + "Updating install log. " + second);
    EXPECT_EQ(log(), first + second);

    // Without /user the install still counts; only the line is lost.
    std::filesystem::remove_all(host("/user"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(append_install_log("image", "xmodem"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Updating install log. " + second);
}

// The clock's registers as BCD with their flag bits: only the digits reach the line, and every
// digit does.
TEST(InstallLogLine, ClockRegistersAreMaskedToTheirDigits)
{
    struct Case {
        const char* name;
        std::array<uint8_t, 7> clock;  // seconds, minutes, hours, weekday, day, month, year
        const char* when;
    };
    // Bits above each register's tens digit are dropped: minutes 0xD9 give 59, hours 0xE3 give 23,
    // day 0xF1 gives 31 and month 0xF2 gives 12. The weekday is never printed. Time fields keep
    // two digits, day and month drop a leading zero, and the two-digit year is printed after 20.
    const Case cases[] = {
        {"plain", {0x09, 0x45, 0x13, 0x05, 0x07, 0x03, 0x24}, "13:45:09 on 7-3-2024"},
        {"largest digits", {0x59, 0x59, 0x23, 0x07, 0x31, 0x12, 0x99}, "23:59:59 on 31-12-2099"},
        {"flag bits set", {0x89, 0xC5, 0xD3, 0xF5, 0xC7, 0xE3, 0x24}, "13:45:09 on 7-3-2024"},
        {"flag bits on the largest", {0xD9, 0xD9, 0xE3, 0xFF, 0xF1, 0xF2, 0x99}, "23:59:59 on 31-12-2099"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(install_log_line("image", "xmodem", c.clock.data()),
                  std::string("File image installed from xmodem at ") + c.when + "\n")
            << c.name;
}

} // namespace
