// The switch directory: creation, the boot loader's environment format, fault syntax.
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os.h"
#include "sim/switch_dir.h"
#include "sim_fixture.h"

namespace {

using SimSwitchDir = SimSwitchTest;

// Nine ASCII digits must checksum to 0xCBF43926, the well-known check value of zlib's CRC-32, so a
// wrong polynomial, bit order or final XOR would fail here.
TEST(SimEnvFormat, ChecksumIsTheZlibCrc)
{
    const char* check = "123456789";
    EXPECT_EQ(sim::crc32_zlib(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
}

TEST_F(SimSwitchDir, EnvironmentIsWrittenAsTheBootLoaderDoes)
{
    // The partition should hold a 4-byte CRC, then each entry followed by a NUL, then one more NUL
    // ending the list, then erased 0xFF bytes.
    ASSERT_TRUE(sim_env_write(dir_, {"gdb=on", "diagnostics=rescue", "ethaddr=00:e0:0c:02:00:fd"}));
    std::vector<uint8_t> part(0x10000);
    ASSERT_TRUE(sim_partition_read(dir_, "ubootenv", 0, part.data(), static_cast<uint32_t>(part.size())));
    const char data[] = "gdb=on\0diagnostics=rescue\0ethaddr=00:e0:0c:02:00:fd\0";
    const size_t len = sizeof data;  // includes the closing NUL of the list
    EXPECT_EQ(std::memcmp(part.data() + 4, data, len), 0);
    // Every byte after the list, up to the end of the 64 KiB read, must still be 0xFF, as erased
    // flash reads.
    for (size_t i = 4 + len; i < part.size(); ++i)
        ASSERT_EQ(part[i], 0xFF) << "offset " << i;
    // The CRC covers everything from offset 4 to the end of the region, padding included, and is
    // stored most significant byte first in bytes 0 to 3.
    uint32_t crc = sim::crc32_zlib(part.data() + 4, sim::ENV_REGION - 4);
    EXPECT_EQ(part[0], crc >> 24);
    EXPECT_EQ(part[1], (crc >> 16) & 0xFF);
    EXPECT_EQ(part[2], (crc >> 8) & 0xFF);
    EXPECT_EQ(part[3], crc & 0xFF);

    std::vector<std::string> back;
    ASSERT_TRUE(sim_env_read(dir_, &back));
    EXPECT_EQ(back, (std::vector<std::string>{"gdb=on", "diagnostics=rescue", "ethaddr=00:e0:0c:02:00:fd"}));

    // What the device reads: 8192 bytes from offset 4 of the partition device.
    int fd = os_open("/dev/mtd-ubootenv", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> seen(8192);
    // Reading through the device at offset 4 skips the CRC, so the first bytes returned are the
    // entry list itself.
    ASSERT_EQ(os_pread(fd, seen.data(), seen.size(), 4), 8192);
    EXPECT_EQ(std::memcmp(seen.data(), data, len), 0);
    os_close(fd);

    // Flipping one bit of byte 10, inside the first entry, and rewriting only the first 16 bytes
    // leaves the stored CRC stale, so reading must refuse it.
    part[10] ^= 1;
    ASSERT_TRUE(sim_partition_write_raw(dir_, "ubootenv", 0, part.data(), 16));
    EXPECT_FALSE(sim_env_read(dir_, &back)) << "a corrupted environment fails its checksum";
}

TEST(SimEnvFormat, EntriesMustBeNameValueAndFit)
{
    std::vector<uint8_t> region;
    std::string error;
    // An empty list still encodes, and its closing NUL lands at offset 4, straight after the CRC.
    EXPECT_TRUE(sim::env_encode({}, &region, &error));
    EXPECT_EQ(region[4], 0);
    // An entry needs an '=' and a non-empty name before it.
    EXPECT_FALSE(sim::env_encode({"novalue"}, &region, &error));
    EXPECT_FALSE(sim::env_encode({"=x"}, &region, &error));
    // "big=" plus ENV_REGION-10 value bytes is ENV_REGION-6 bytes; with its NUL and the list's
    // closing NUL that is ENV_REGION-4, exactly the space after the CRC. One more byte, as on the
    // next line, overflows by one.
    EXPECT_TRUE(sim::env_encode({"big=" + std::string(sim::ENV_REGION - 4 - 6, 'x')}, &region, &error)) << error;
    EXPECT_FALSE(sim::env_encode({"big=" + std::string(sim::ENV_REGION - 4 - 5, 'x')}, &region, &error));
}

TEST_F(SimSwitchDir, FreshSwitchIsErasedAndEquipped)
{
    // Every partition in the table starts fully erased.
    for (const sim::PartitionInfo& p : sim::PARTITIONS) {
        std::vector<uint8_t> all(p.size);
        ASSERT_TRUE(sim_partition_read(dir_, p.name, 0, all.data(), p.size));
        EXPECT_EQ(all, std::vector<uint8_t>(p.size, 0xFF)) << p.name;
    }
    for (const char* d : {"/user", "/tmp", "/mnt/usb", "/bin", "/usr/bin"}) {
        struct stat st{};
        EXPECT_EQ(stat(host(d).c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    }
    for (const char* p : {"/bin/reboot", "/bin/mount", "/bin/umount", "/bin/date", "/bin/flash_eraseall",
                          "/bin/dhclient", "/bin/ifconfig", "/bin/route", "/bin/backtrace", "/bin/gdbserver",
                          "/bin/sh", "/bin/busybox", "/bin/tar", "/bin/tftp", "/bin/md5sum"})
        EXPECT_EQ(access(host(p).c_str(), X_OK), 0) << p;
    // SetUp's power-on is the only transcript entry, so creation itself logs nothing.
    EXPECT_EQ(sim_transcript(dir_).size(), 1u) << "only the power-on of SetUp";

    std::string error;
    // Creating over a populated directory fails, and the third option set to true lets it proceed;
    // an out-of-range month in the second option makes creation fail.
    EXPECT_FALSE(sim_create(dir_, SimSwitchOptions{}, &error));
    EXPECT_NE(error.find("not empty"), std::string::npos) << error;
    EXPECT_TRUE(sim_create(dir_, SimSwitchOptions{"", "", true}, &error)) << error;
    EXPECT_FALSE(sim_create(dir_ + "/x", SimSwitchOptions{"", "2026-13-01 00:00:00", false}, &error));
}

TEST(SimFaultSyntax, SpecsAreCheckedAndWrittenInOneForm)
{
    struct Case {
        const char* spec;
        const char* canonical;  // nullptr: refused
    } cases[] = {
        {"i2c-bus=2", "i2c-bus=2"},       {"i2c-bus=3", nullptr},           {"i2c-dev=82", "i2c-dev=0x52"},
        {"i2c-dev=0x80", nullptr},        {"erase=rfs:159", "erase=rfs:159"}, {"erase=rfs:160", nullptr},
        {"write=kernel:0x3", "write=kernel:3"}, {"write=user:1", nullptr},  {"board-write=275", "board-write=0x113"},
        {"clock=unreadable", "clock=unreadable"}, {"clock=slow", nullptr},  {"powercut=0", "powercut=0"},
        {"powercut=-1", nullptr},         {"shell=broken", "shell=broken"}, {"shell", nullptr},
        {"teleport=1", nullptr},
    };
    // Accepted specs come back in one written form: decimal 82 becomes 0x52, 275 becomes 0x113,
    // 0x3 becomes 3. Out-of-range values such as bus 3, address 0x80 or erase block 160 are
    // refused.
    for (const Case& c : cases) {
        sim::Faults faults;
        std::string error;
        bool ok = sim::parse_fault(c.spec, &faults, &error);
        EXPECT_EQ(ok, c.canonical != nullptr) << c.spec << ": " << error;
        // A refusal must always carry a non-empty error message.
        if (ok && c.canonical != nullptr)
            EXPECT_EQ(sim::format_faults(faults), std::vector<std::string>{c.canonical}) << c.spec;
        else
            EXPECT_FALSE(error.empty()) << c.spec;
    }
}

TEST_F(SimSwitchDir, FaultsPersistInTheDirectory)
{
    std::string error;
    // Faults set one at a time add up in the directory. The malformed "erase=kernel", which lacks
    // a block number, is refused and leaves the two stored faults as they were.
    ASSERT_TRUE(sim_fault_set(dir_, "erase=kernel:3", &error));
    ASSERT_TRUE(sim_fault_set(dir_, "powercut=7", &error));
    EXPECT_FALSE(sim_fault_set(dir_, "erase=kernel", &error));
    sim::Faults faults;
    ASSERT_TRUE(sim::load_faults(dir_, &faults, &error));
    EXPECT_EQ(sim::format_faults(faults), (std::vector<std::string>{"erase=kernel:3", "powercut=7"}));
    sim_fault_clear(dir_);
    ASSERT_TRUE(sim::load_faults(dir_, &faults, &error));
    EXPECT_TRUE(sim::format_faults(faults).empty());
}

// The stick's entries reach the mount point as a stick's file system shows them: nothing that
// is not a regular file is opened on the way (a FIFO would wait for a writer for ever).
TEST_F(SimSwitchDir, MountedStickShowsDirectoriesLinksAndFifosAsTheyAre)
{
    // The source tree holds a regular file, a subdirectory with mode 0750, a symlink and a FIFO;
    // only the regular files should have their contents read.
    const std::string from = dir_ + "/stick-copy", to = dir_ + "/mounted";
    ASSERT_EQ(::mkdir(from.c_str(), 0755), 0);
    ASSERT_TRUE(sim::write_file(from + "/a.img", "image"));
    ASSERT_EQ(::mkdir((from + "/sub").c_str(), 0750), 0);
    ASSERT_TRUE(sim::write_file(from + "/sub/inside.img", "inside"));
    ASSERT_EQ(::symlink("/dev/zero", (from + "/zero").c_str()), 0);
    ASSERT_EQ(::mkfifo((from + "/pipe").c_str(), 0640), 0);

    ASSERT_TRUE(sim::mirror_entry(from, to));
    std::string text;
    ASSERT_TRUE(sim::read_file(to + "/a.img", &text));
    EXPECT_EQ(text, "image");
    ASSERT_TRUE(sim::read_file(to + "/sub/inside.img", &text));
    EXPECT_EQ(text, "inside");
    struct stat st{};
    ASSERT_EQ(::lstat((to + "/sub").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Permission bits carry over to the mirrored directory.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::lstat((to + "/zero").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[32] = {};
    // 9 is the length of "/dev/zero". readlink writes no NUL, so the zeroed buffer and its size
    // minus one keep the result a C string.
    EXPECT_EQ(::readlink((to + "/zero").c_str(), target, sizeof target - 1), 9);
    EXPECT_STREQ(target, "/dev/zero");
    ASSERT_EQ(::lstat((to + "/pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
