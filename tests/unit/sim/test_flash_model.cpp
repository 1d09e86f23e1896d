// The MTD partitions of the simulated switch, driven through the seam as the device does.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include "platform/os.h"
#include "sim/switch_dir.h"
#include "sim_fixture.h"

namespace {

// Erase block size that every partition is expected to report (0x10000, 64 KiB). Offsets and
// lengths below are counted in multiples of it.
constexpr uint32_t E = 0x10000;

// Fixture that drives partitions through the os_ seam as the device would. It seeds contents with
// sim_partition_write_raw, which the counter checks below show is not counted as a write or an
// erase.
class SimFlash : public SimSwitchTest {
protected:
    // A failed open is only a non-fatal expectation, so the negative descriptor is still returned
    // and the test goes on.
    int open_part(const char* name, int flags = O_RDWR | O_SYNC)
    {
        int fd = os_open((std::string("/dev/mtd-") + name).c_str(), flags);
        EXPECT_GE(fd, 0) << name << ": " << std::strerror(errno);
        return fd;
    }
    // Returns the raw ioctl result: 0 when accepted, -1 with errno set when the simulated driver
    // rejects or fails the erase.
    int erase(int fd, uint32_t start, uint32_t length)
    {
        erase_info_user request{start, length};
        return os_ioctl(fd, MEMERASE, &request);
    }
    // ASSERT_TRUE inside this void helper returns only from the helper on failure. The calling
    // test keeps running.
    void fill_raw(const char* part, uint32_t offset, uint32_t len, uint8_t value)
    {
        std::vector<uint8_t> data(len, value);
        ASSERT_TRUE(sim_partition_write_raw(dir_, part, offset, data.data(), len));
    }
};

// Every partition in sim::PARTITIONS must look like NOR flash: its table size, 64 KiB erase blocks
// and byte-sized writes. A name outside the table fails to open with ENOENT.
TEST_F(SimFlash, GeometryOfEveryPartition)
{
    for (const sim::PartitionInfo& p : sim::PARTITIONS) {
        SCOPED_TRACE(p.name);
        int fd = open_part(p.name);
        mtd_info_user info{};
        ASSERT_EQ(os_ioctl(fd, MEMGETINFO, &info), 0);
        EXPECT_EQ(info.type, MTD_NORFLASH);
        EXPECT_EQ(info.size, p.size);
        EXPECT_EQ(info.erasesize, E);
        EXPECT_EQ(info.writesize, 1u);
        os_close(fd);
    }
    EXPECT_LT(os_open("/dev/mtd-user", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
}

// An erase is accepted only if start and length are both multiples of E, length is nonzero, and
// the range ends inside the 0x40000 partition. Example: {size - E, 2*E} would end at 0x50000. In
// {0xFFFF0000, 0x20000} start + length wraps in 32 bits to 0x10000, so a bare end check would let
// it through, yet EINVAL is expected.
TEST_F(SimFlash, EraseNeedsWholeBlocksInsideThePartition)
{
    const uint32_t size = 0x40000;  // devicetree
    struct Case {
        uint32_t start, length;
        int error;  // 0: accepted
    } cases[] = {
        {0, E, 0},         {size - E, E, 0},  {E, 2 * E, 0},      {1, E, EINVAL},
        {0, E + 1, EINVAL}, {0, 0, EINVAL},   {size, E, EINVAL},  {size - E, 2 * E, EINVAL},
        {0xFFFF0000u, 0x20000, EINVAL},
    };
    int fd = open_part("devicetree");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " length " << c.length);
        // The partition is zeroed again for each case. That way a rejected erase can be shown to
        // change nothing, and an accepted one to set exactly its range to 0xFF.
        fill_raw("devicetree", 0, size, 0x00);
        errno = 0;
        int rc = erase(fd, c.start, c.length);
        if (c.error != 0) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(partition("devicetree", 0, size), std::vector<uint8_t>(size, 0x00));
            continue;
        }
        ASSERT_EQ(rc, 0);
        std::vector<uint8_t> all = partition("devicetree", 0, size);
        // One byte is sampled per 4 KiB, so each 64 KiB block is probed 16 times.
        for (uint32_t i = 0; i < size; i += 0x1000) {
            bool inside = i >= c.start && i < c.start + c.length;
            ASSERT_EQ(all[i], inside ? 0xFF : 0x00) << "offset " << i;
        }
    }
    os_close(fd);
    // Three cases are accepted, and {E, 2*E} spans two blocks, yet the count is 3. Erases are
    // therefore counted per MEMERASE request, and rejected requests are not counted.
    EXPECT_EQ(sim_partition_counters(dir_, "devicetree").erases, 3u);
}

TEST_F(SimFlash, WritesOnlyClearBitsAndReportViolations)
{
    fill_raw("kernel", 0x100, 4, 0xF0);
    int fd = open_part("kernel");
    const uint8_t clearing[] = {0x30, 0x00, 0xF0, 0x10};
    // Every new byte only clears bits of the 0xF0 seed (0xF0 AND 0x30 = 0x30), so no violation is
    // recorded.
    ASSERT_EQ(os_pwrite(fd, clearing, 4, 0x100), 4);
    EXPECT_EQ(partition("kernel", 0x100, 4), std::vector<uint8_t>(clearing, clearing + 4));
    EXPECT_TRUE(records("nor").empty());

    // 0x10 -> 0x11 and 0x00 -> 0xFF need set bits: the cells keep old AND new.
    const uint8_t setting[] = {0x30, 0xFF, 0xF0, 0x11};
    // Stored value = old AND new. For example 0x00 AND 0xFF stays 0x00 and 0x10 AND 0x11 stays
    // 0x10, so the cells are unchanged.
    ASSERT_EQ(os_pwrite(fd, setting, 4, 0x100), 4);
    EXPECT_EQ(partition("kernel", 0x100, 4), (std::vector<uint8_t>{0x30, 0x00, 0xF0, 0x10}));
    std::vector<std::string> nor = records("nor");
    ASSERT_EQ(nor.size(), 1u);
    EXPECT_EQ(sim_record_field(nor[0], "part"), "kernel");
    // 257 is 0x101, the first byte whose bits would need setting (0x00 to 0xFF). The length field
    // is still the whole 4-byte write.
    EXPECT_EQ(sim_record_field(nor[0], "at"), "257");
    EXPECT_EQ(sim_record_field(nor[0], "length"), "4");

    // Both pwrites are counted, including the one that changed nothing.
    SimCounters c = sim_partition_counters(dir_, "kernel");
    EXPECT_EQ(c.writes, 2u);
    EXPECT_EQ(c.nor_violations, 1u);
    EXPECT_EQ(c.erases, 0u);
    os_close(fd);
}

TEST_F(SimFlash, ReadModifyWriteOfOneBlockAsTheDeviceDoesIt)
{
    // Two blocks are seeded so the second can show that erasing block 0 leaves it alone.
    fill_raw("rfs", 0, 2 * E, 0x5A);
    int fd = open_part("rfs");
    std::vector<uint8_t> block(E);
    ASSERT_EQ(os_pread(fd, block.data(), E, 0), static_cast<ssize_t>(E));
    // Bytes 10..109 become 0x01. After the erase, bytes 9 and 110 keep 0x5A only because the
    // rewritten copy carried them back.
    std::memset(block.data() + 10, 0x01, 100);
    ASSERT_EQ(erase(fd, 0, E), 0);
    for (uint32_t k = 0; k < E; k += 1024)
        ASSERT_EQ(os_pwrite(fd, block.data() + k, 1024, k), 1024);
    std::vector<uint8_t> after = partition("rfs", 0, 2 * E);
    EXPECT_EQ(after[9], 0x5A);
    EXPECT_EQ(after[10], 0x01);
    EXPECT_EQ(after[109], 0x01);
    EXPECT_EQ(after[110], 0x5A);
    EXPECT_EQ(after[E], 0x5A);
    SimCounters c = sim_partition_counters(dir_, "rfs");
    EXPECT_EQ(c.erases, 1u);
    // 64 = E / 1024 pwrite calls. Writes are counted per call, not per byte.
    EXPECT_EQ(c.writes, 64u);
    EXPECT_EQ(c.nor_violations, 0u);
    std::vector<std::string> erases = records("mtd-erase");
    ASSERT_EQ(erases.size(), 1u);
    EXPECT_EQ(sim_record_field(erases[0], "part"), "rfs");
    EXPECT_EQ(sim_record_field(erases[0], "offset"), "0");
    os_close(fd);
}

// Writes past the end fail with ENOSPC. Writes and reads that straddle the end are cut short: 8
// bytes at size - 3 write 3. Byte size - 4 reads 0xFF, so a fresh partition starts erased.
TEST_F(SimFlash, AccessLimits)
{
    int fd = open_part("uboot");
    const uint32_t size = 0x80000;
    uint8_t data[8] = {};
    errno = 0;
    EXPECT_EQ(os_pwrite(fd, data, 8, size), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(os_pwrite(fd, data, 8, size - 3), 3);
    EXPECT_EQ(partition("uboot", size - 4, 4), (std::vector<uint8_t>{0xFF, 0, 0, 0}));
    uint8_t in[8];
    EXPECT_EQ(os_pread(fd, in, 8, size - 2), 2);
    os_close(fd);

    // A read-only descriptor refuses pwrite with EBADF and MEMERASE with EPERM. Neither is
    // counted: writes stays at the single short write above.
    int ro = open_part("uboot", O_RDONLY);
    EXPECT_EQ(os_pwrite(ro, data, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    erase_info_user request{0, E};
    EXPECT_EQ(os_ioctl(ro, MEMERASE, &request), -1);
    EXPECT_EQ(errno, EPERM);
    os_close(ro);
    EXPECT_EQ(sim_partition_counters(dir_, "uboot").writes, 1u);
}

// The root file system partition can be read through stdio from offset 0, but opening it for
// update returns nullptr.
TEST_F(SimFlash, RootFilesystemReadsAsAPlainFile)
{
    const uint8_t header[] = {0x84, 0x6B, 0x72, 0x61, 1, 2, 3};
    ASSERT_TRUE(sim_partition_write_raw(dir_, "rfs", 0, header, sizeof header));
    FILE* f = os_fopen("/dev/mtd-rfs", "rb");
    ASSERT_NE(f, nullptr);
    uint8_t in[sizeof header];
    EXPECT_EQ(std::fread(in, 1, sizeof in, f), sizeof in);
    EXPECT_EQ(std::memcmp(in, header, sizeof header), 0);
    std::fclose(f);
    EXPECT_EQ(os_fopen("/dev/mtd-rfs", "r+b"), nullptr);
}

TEST_F(SimFlash, FailingBlocks)
{
    std::string error;
    // Fault strings name a partition and an erase block index: block 3 fails erases and block 5
    // fails writes.
    ASSERT_TRUE(sim_fault_set(dir_, "erase=kernel:3", &error)) << error;
    ASSERT_TRUE(sim_fault_set(dir_, "write=kernel:5", &error)) << error;
    fill_raw("kernel", 0, 8 * E, 0x00);
    int fd = open_part("kernel");

    EXPECT_EQ(erase(fd, 2 * E, E), 0);
    // Blocks 2..3 fail with EIO. Block 3 keeps its zeros, while block 2 still shows 0xFF from the
    // erase just before.
    EXPECT_EQ(erase(fd, 2 * E, 2 * E), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(partition("kernel", 2 * E, 1)[0], 0xFF);
    EXPECT_EQ(partition("kernel", 3 * E, 1)[0], 0x00);

    const uint8_t data[4] = {};
    // 5E - 2 plus 4 bytes reaches 5E + 1, inside block 5, so it fails. 5E - 4 .. 5E - 1 stays in
    // block 4 and succeeds.
    EXPECT_EQ(os_pwrite(fd, data, 4, 5 * E - 2), -1);  // straddles blocks 4 and 5
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(os_pwrite(fd, data, 4, 5 * E - 4), 4);
    EXPECT_EQ(os_pwrite(fd, data, 4, 5 * E), -1);

    std::vector<std::string> fired = records("fault");
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(sim_record_field(fired[0], "fault"), "erase=kernel:3");
    EXPECT_EQ(sim_record_field(fired[1], "fault"), "write=kernel:5");
    // Only successful operations are counted: one erase and one write, while three faults fired.
    SimCounters c = sim_partition_counters(dir_, "kernel");
    EXPECT_EQ(c.erases, 1u);
    EXPECT_EQ(c.writes, 1u);
    os_close(fd);

    // Once the faults are cleared, block 3 erases normally, so a fault leaves no lasting damage.
    sim_fault_clear(dir_);
    fd = open_part("kernel");
    EXPECT_EQ(erase(fd, 3 * E, E), 0);
    os_close(fd);
}

TEST_F(SimFlash, CountersSurviveAPowerCycle)
{
    int fd = open_part("onie");
    ASSERT_EQ(erase(fd, 0, 2 * E), 0);
    uint8_t b = 0x42;
    ASSERT_EQ(os_pwrite(fd, &b, 1, 7), 1);
    // sim_attach power-cycles the switch. The counters are read back from dir_ afterwards and keep
    // counting, 1 then 2.
    sim_attach(dir_);
    SimCounters c = sim_partition_counters(dir_, "onie");
    EXPECT_EQ(c.erases, 1u);
    EXPECT_EQ(c.writes, 1u);
    fd = open_part("onie");
    ASSERT_EQ(os_pwrite(fd, &b, 1, 8), 1);
    EXPECT_EQ(sim_partition_counters(dir_, "onie").writes, 2u);
    os_close(fd);
}

}  // namespace
