/*
 * Tests the block-wise flash writer and reader against a simulated kernel partition with erase
 * blocks of E bytes. Each test starts from a known pattern, so bytes left untouched can be checked
 * afterwards. It also reads the simulator's counters of erases, writes and nor_violations. Faults
 * take effect in a fixed order: set the fault, attach the switch again, then reopen the
 * partitions, because fd() reads the table that flash_open_all fills.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "hw/flash.h"
#include "platform/os.h"

namespace {

constexpr uint32_t E = 0x10000;  // erase size of every simulated partition

class FlashTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        flash_open_all();
        // A recognisable pattern, so untouched bytes can be told from rewritten ones.
        pattern_.resize(4 * E + 16);
        for (size_t i = 0; i < pattern_.size(); ++i)
            pattern_[i] = static_cast<uint8_t>(i * 7 + 3);
        // Written before every test, so each one starts from the same contents.
        ASSERT_TRUE(sim_partition_write_raw(dir_, "kernel", 0, pattern_.data(), static_cast<uint32_t>(pattern_.size())));
    }
    std::vector<uint8_t> kernel(uint32_t offset, uint32_t length) const { return partition("kernel", offset, length); }
    SimCounters counters() const { return sim_partition_counters(dir_, "kernel"); }
    int fd() const { return flash_partition_table[MTD_KERNEL]; }

    std::vector<uint8_t> pattern_;
};

// blocks counts the erase blocks the range touches. Example: 3*E bytes at offset 1 cover bytes 1
// to 3*E, and the last of these lies in block 3, so four blocks.
struct BlockCase {
    uint32_t offset;
    uint32_t length;
    uint64_t blocks;
};

void PrintTo(const BlockCase& c, std::ostream* os)
{
    *os << c.length << " bytes at " << c.offset;
}

class FlashBlocks : public FlashTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(FlashBlocks, EveryTouchedBlockIsReadErasedAndRewrittenAndNothingElseChanges)
{
    const BlockCase c = GetParam();
    const std::vector<uint8_t> data(c.length, 0x5A);
    ASSERT_EQ(flash_partition_write(data.data(), fd(), c.offset, c.length, 0), 0);

    // E/1024 = 64 writes per block rewritten.
    const SimCounters n = counters();
    EXPECT_EQ(n.erases, c.blocks);
    EXPECT_EQ(n.writes, c.blocks * (E / 1024));  // written back in 1024-byte pieces
    EXPECT_EQ(n.nor_violations, 0u);

    const std::vector<uint8_t> after = kernel(0, static_cast<uint32_t>(pattern_.size()));
    for (size_t i = 0; i < after.size(); ++i) {
        // Widened to 64 bits so offset plus length cannot wrap.
        const bool inside = i >= c.offset && i < uint64_t{c.offset} + c.length;
        ASSERT_EQ(after[i], inside ? 0x5A : pattern_[i]) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Ranges, FlashBlocks,
                         ::testing::Values(BlockCase{10, 100, 1},         // inside block 0
                                           BlockCase{0, 3 * E, 3},        // three whole blocks
                                           BlockCase{1, 3 * E, 4},        // the fourth receives one byte
                                           BlockCase{E - 100, 100, 1},    // ends on a block boundary
                                           BlockCase{E - 1, 2, 2},        // straddles a boundary
                                           BlockCase{2 * E, E, 1}));      // exactly one aligned block

// Percentages are finished blocks over all blocks: 1/3 and 2/3 print 033% and 066%. Five spaces
// open the field, each update backs up four characters, and a one-block write goes from 000%
// straight to 100%.
TEST_F(FlashTest, ProgressCountsFinishedBlocksAndEndsAtAHundred)
{
    const std::vector<uint8_t> data(3 * E, 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(flash_partition_write(data.data(), fd(), 0, 3 * E, 1), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "     \b\b\b\b000%\b\b\b\b033%\b\b\b\b066%\b\b\b\b100%\n");

    const std::vector<uint8_t> small(100, 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(flash_partition_write(small.data(), fd(), 10, 100, 1), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "     \b\b\b\b000%\b\b\b\b100%\n");
}

struct FailureCase {
    const char* fault;
    const char* message;
    uint64_t erases;
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.fault;
}

class FlashFailures : public FlashTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FlashFailures, AFailingBlockStopsTheWriteWithItsMessage)
{
    // The erase fault leaves nothing counted as erased; the write fault fails after one erase
    // succeeded, so one is counted. In both cases the write returns -1 and prints its message.
    const FailureCase c = GetParam();
    std::string error;
    ASSERT_TRUE(sim_fault_set(dir_, c.fault, &error)) << error;
    sim_attach(dir_);
    flash_open_all();

    const std::vector<uint8_t> data(3 * E, 0x00);
    testing::internal::CaptureStdout();
    EXPECT_EQ(flash_partition_write(data.data(), fd(), 0, 3 * E, 0), -1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(counters().erases, c.erases);
    // Block 1 is the first rewritten, block 0 the last: neither it nor block 2 was touched.
    EXPECT_EQ(kernel(0, 16), std::vector<uint8_t>(pattern_.begin(), pattern_.begin() + 16));
    EXPECT_EQ(kernel(2 * E, 16), std::vector<uint8_t>(pattern_.begin() + 2 * E, pattern_.begin() + 2 * E + 16));
}

INSTANTIATE_TEST_SUITE_P(Faults, FlashFailures,
                         ::testing::Values(FailureCase{"erase=kernel:1", "Flash Write mtd erase failed.\n\n", 0},
                                           FailureCase{"write=kernel:1", "Flash Write mtd write failed.\n\n", 1}));

// Power can go at any erase or write. Whatever it interrupts, the range's first bytes (where an
// image keeps the header that tells the installed version) never hold the new bytes while any
// other byte of the range is still missing.
TEST_F(FlashTest, APowerCutNeverLeavesTheNewHeaderOverAPartialWrite)
{
    // 2*E+3000 bytes at offset 240 run from byte 240 to 2*E+3239, touching three blocks, hence the
    // 195 operations.
    std::vector<uint8_t> data(2 * E + 3000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    const uint32_t offset = 240;
    // 3 blocks: 3 erases and 64 writes each.
    const int operations = 3 * (1 + 64);
    // When n equals operations the cut would follow the last operation, so that round completes
    // and returns 0.
    for (int n = 0; n <= operations; ++n) {
        // The pattern and the fault are restored before every round.
        ASSERT_TRUE(sim_partition_write_raw(dir_, "kernel", 0, pattern_.data(), static_cast<uint32_t>(pattern_.size())));
        std::string error;
        ASSERT_TRUE(sim_fault_set(dir_, "powercut=" + std::to_string(n), &error)) << error;
        sim_attach(dir_);
        flash_open_all();
        if (n < operations) {
            // The write runs in a death-test child that the cut ends with code 99; the parent then
            // reads what it left in the partition.
            EXPECT_EXIT(flash_partition_write(data.data(), fd(), offset, static_cast<uint32_t>(data.size()), 0),
                        ::testing::ExitedWithCode(99), "")
                << n;
        } else {
            EXPECT_EQ(flash_partition_write(data.data(), fd(), offset, static_cast<uint32_t>(data.size()), 0), 0);
        }
        // Cleared first so reading back is not cut as well.
        sim_fault_clear(dir_);
        const std::vector<uint8_t> now = kernel(offset, static_cast<uint32_t>(data.size()));
        // The header counts as new when the first 16 bytes equal the data. It may be new only if
        // the whole range is, and only in the uncut round.
        const bool header_new = std::equal(data.begin(), data.begin() + 16, now.begin());
        EXPECT_EQ(header_new, now == data) << "cut at operation " << n;
        EXPECT_EQ(header_new, n == operations) << "cut at operation " << n;
    }
}

TEST_F(FlashTest, AnUnopenedPartitionFailsAtTheGeometryQuery)
{
    // With the slot at -1, read and write both fail at the geometry query and print the same line.
    os_close(flash_partition_table[MTD_KERNEL]);
    flash_partition_table[MTD_KERNEL] = -1;
    uint8_t buf[16] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(flash_partition_read(buf, fd(), 0, sizeof buf), -1);
    EXPECT_EQ(flash_partition_write(buf, fd(), 0, sizeof buf, 1), -1);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not get MTD device info \nCould not get MTD device info \n");
}

TEST_F(FlashTest, AnEmptyWriteDoesNothingAndSucceeds)
{
    const uint8_t byte = 0;
    // Zero length at offset 5: success, with no erase or write counted.
    EXPECT_EQ(flash_partition_write(&byte, fd(), 5, 0, 1), 0);
    EXPECT_EQ(counters().erases, 0u);
    EXPECT_EQ(counters().writes, 0u);
}

TEST_F(FlashTest, AWritePastTheEndIsRefusedBeforeAnythingIsErased)
{
    // 0x800000 = 8388608. 2*E bytes from size-E run E past the end, and 0xFFFFFF00 + 0x200 wraps
    // to 0x100 in 32 bits; both are refused before any erase.
    constexpr uint32_t size = 0x800000;
    const std::vector<uint8_t> data(2 * E, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(flash_partition_write(data.data(), fd(), size - E, 2 * E, 0), -1);
    EXPECT_EQ(flash_partition_write(data.data(), fd(), 0xFFFFFF00u, 0x200, 0), -1);  // would wrap in 32 bits
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Flash Write beyond end of partition (131072 bytes at 8323072, size 8388608)\n"
              "Flash Write beyond end of partition (512 bytes at 4294967040, size 8388608)\n");
    EXPECT_EQ(counters().erases, 0u);
    EXPECT_EQ(counters().writes, 0u);
}

TEST_F(FlashTest, ReadReturnsExactlyTheRequestedRange)
{
    std::vector<uint8_t> buf(8192);
    // Offset 4 is not aligned, so the buffer must match pattern bytes 4 to 8195; a 200-byte read
    // starting 100 bytes before the end fails.
    ASSERT_EQ(flash_partition_read(buf.data(), fd(), 4, 8192), 0);
    EXPECT_EQ(buf, std::vector<uint8_t>(pattern_.begin() + 4, pattern_.begin() + 8196));
    EXPECT_EQ(flash_partition_read(buf.data(), fd(), 0x800000 - 100, 200), -1);
}

} // namespace
