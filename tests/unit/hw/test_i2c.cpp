/*
 * Tests the I2C helpers for the board controller, multiplexer, clock and LED against a simulated
 * switch. Register contents are seeded with sim_reg_write and checked with sim_reg_read. Each
 * transfer and sleep the switch sees becomes a record, and wire() and the tests pick fields out of
 * these records. Faults follow one order: set the fault, attach the switch again, then reopen the
 * buses with i2c_open_all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "common/process.h"
#include "device_fixture.h"
#include "hw/i2c.h"

namespace {

// Takes up to four int arguments, and a format that uses fewer ignores the rest; output past 159
// characters is cut.
std::string text(const char* format, int a, int b = 0, int c = 0, int d = 0)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, format, a, b, c, d);
    return buf;
}

class I2cTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // A failed open ends the test before its body runs.
        ASSERT_EQ(i2c_open_all(), 0);
    }

    // "bus addr op data" of every I2C transfer since the switch was attached.
    std::vector<std::string> wire() const
    {
        std::vector<std::string> out;
        for (const std::string& r : records("i2c"))
            out.push_back(sim_record_field(r, "bus") + " " + sim_record_field(r, "addr") + " " +
                          sim_record_field(r, "op") + " " + sim_record_field(r, "data"));
        return out;
    }

    void set_reg(unsigned reg, std::vector<uint8_t> bytes)
    {
        ASSERT_TRUE(sim_reg_write(dir_, reg, bytes.data(), static_cast<unsigned>(bytes.size())));
    }
};

// Board controller 0x52 = 82, multiplexer 0x71 = 113, LED 0x58 = 88, clock 0x68 = 104.
TEST_F(I2cTest, BoardReadSendsTheRegisterHighByteFirstBetweenMuxSelectAndRelease)
{
    set_reg(USB_MARKER, {213});
    EXPECT_EQ(board_get_usb_marker(), 213);
    // Mux select 01, then the two register bytes, then one byte read back (d5 = 213), then mux
    // release 00.
    EXPECT_EQ(wire(), (std::vector<std::string>{"0 113 write 01", "0 82 write 013b", "0 82 read d5", "0 113 write 00"}));
}

TEST_F(I2cTest, ClockAndLedTakeOneRegisterByteWithoutTheMultiplexer)
{
    // The clock on bus 2 and the LED on bus 0 each get one register byte written and then a read,
    // with no multiplexer transfer, so four records in all.
    uint8_t clock[RTC_REGISTER_COUNT] = {};
    EXPECT_GE(rtc_read(clock), 0);
    uint8_t led = 0;
    led_read(LED_LOCATION_REG, &led);
    const std::vector<std::string> w = wire();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], "2 104 write 00");
    EXPECT_EQ(w[1].substr(0, 12), "2 104 read 3");  // seconds register of the default clock, 30 s
    EXPECT_EQ(w[2], "0 88 write 11");
    EXPECT_EQ(w[3].substr(0, 10), "0 88 read ");
}

TEST_F(I2cTest, EveryRegisterWritePausesAHundredMillisecondsBeforeTheRelease)
{
    EXPECT_GE(board_set_active_image(2), 0);
    EXPECT_GE(led_write(LED_LOCATION_REG, 0x40), 0);

    // Transfers and sleeps are kept in the switch's order. This shows each 100000 µs pause falls
    // before the release, and that the LED write pauses too, though it has no multiplexer.
    std::vector<std::string> order;
    for (const std::string& r : sim_transcript(dir_)) {
        const std::string kind = sim_record_field(r, "kind");
        if (kind == "i2c")
            order.push_back(sim_record_field(r, "addr") + ":" + sim_record_field(r, "data"));
        else if (kind == "sleep")
            order.push_back("sleep " + sim_record_field(r, "us"));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"113:01", "82:013a02", "sleep 100000", "113:00", "88:1140",
                                               "sleep 100000"}));
    uint8_t active = 0;
    ASSERT_TRUE(sim_reg_read(dir_, ACTIVE_IMAGE, &active, 1));
    EXPECT_EQ(active, 2);
}

// SIGINT at the main thread, again and again, from the moment the switch starts its pause
// after a register write until the write returns.
TEST_F(I2cTest, CtrlCDuringThePauseAfterAWriteOnlyDelaysTheRest)
{
    // The handler sets interrupt_requested, which is checked and reset below so later tests start
    // clear.
    install_sigint_handler();
    // A tenth of real speed: a second of real time in which the signals arrive.
    setenv("IMGMGR_SIM_TIMESCALE", "10", 1);
    const pthread_t main_thread = pthread_self();
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread operator_keys([&] {
        // Signals start only once a sleep record shows the pause has begun, then repeat every 5 ms
        // until the write returns.
        while (!done && records("sleep").empty())
            usleep(1000);
        while (!done) {
            pthread_kill(main_thread, SIGINT);
            ++sent;
            usleep(5000);
        }
    });
    EXPECT_GE(board_set_active_image(2), 0);
    done = true;
    operator_keys.join();
    // Default handling and real-time speed come back before any assertion can end the test.
    signal(SIGINT, SIG_DFL);
    setenv("IMGMGR_SIM_TIMESCALE", "0", 1);
    ASSERT_GT(sent, 0) << "no SIGINT arrived during the pause";
    EXPECT_EQ(interrupt_requested, 1);
    interrupt_requested = 0;

    // The switch's time from the register write to the multiplexer's release.
    long long written = -1, released = -1;
    // t is the switch's clock. The first release after the register write must come at least
    // 100000 later, so the signals did not cut the pause short.
    for (const std::string& r : records("i2c")) {
        const std::string addr_data = sim_record_field(r, "addr") + ":" + sim_record_field(r, "data");
        if (addr_data == "82:013a02")
            written = std::stoll(sim_record_field(r, "t"));
        else if (addr_data == "113:00" && written >= 0 && released < 0)
            released = std::stoll(sim_record_field(r, "t"));
    }
    ASSERT_GE(written, 0);
    ASSERT_GE(released, 0);
    EXPECT_GE(released - written, 100000);
    const std::vector<std::string> sleeps = records("sleep");
    ASSERT_FALSE(sleeps.empty());
    // The first sleep still asked for the full 100000 µs.
    EXPECT_EQ(sim_record_field(sleeps.front(), "us"), "100000");
}

TEST_F(I2cTest, BootSlotValuesAreReturnedAsStored)
{
    // 255 is included, showing the stored byte comes back unclipped.
    for (uint8_t value : {0, 1, 2, 3, 255}) {
        set_reg(BOOT_SLOT, {value});
        EXPECT_EQ(board_get_boot_slot(), value);
    }
}

TEST_F(I2cTest, AnUnreadableControllerYieldsZeroWithItsMessage)
{
    set_reg(BOOT_SLOT, {2});
    std::string error;
    ASSERT_TRUE(sim_fault_set(dir_, "i2c-dev=0x52", &error)) << error;
    sim_attach(dir_);
    ASSERT_EQ(i2c_open_all(), 0);

    testing::internal::CaptureStdout();
    const uint8_t slot = board_get_boot_slot();
    std::fflush(stdout);
    EXPECT_EQ(slot, 0);
    // 0xA4 is 0x52 shifted left by one, and the read yields 0 rather than an error code.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              text("I2C error - device 0x%x writing bus %d offset %d: %d\n", 0xA4, 0, 256, ENXIO));
}

TEST_F(I2cTest, AMissingBusLeavesTheLaterBusesUnopened)
{
    // Closed first so i2c_open_all starts from nothing and stops at bus 1.
    i2c_close_all();
    std::string error;
    ASSERT_TRUE(sim_fault_set(dir_, "i2c-bus=1", &error)) << error;
    sim_attach(dir_);

    testing::internal::CaptureStdout();
    EXPECT_EQ(i2c_open_all(), -1);
    uint8_t clock[RTC_REGISTER_COUNT] = {0x11, 0x22};
    // Bus 2 was never opened, so the clock read at 0xD0 (0x68 shifted left by one) fails with
    // EBADF.
    EXPECT_LT(rtc_read(clock), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: driver /dev/i2c-1 couldn't be opened\n" +
                  text("I2C error when setting bus %d, device 0x%x: %d\n", 2, 0xD0, EBADF));
    EXPECT_EQ(clock[0], 0x11);  // the buffer keeps what it held
    // Bus 0 keeps its descriptor and bus 2's entry stays 0.
    EXPECT_GT(i2c_bus_fds[0], 0);
    EXPECT_EQ(i2c_bus_fds[2], 0);
}

TEST_F(I2cTest, TimestampStopsAtTheFirstFailingByte)
{
    set_reg(TIMESTAMP_SLOT2, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA});
    std::string error;
    // The fault hits register 0x113, which is the message's base 0x110 plus byte 3. So bytes 0 to
    // 2 land, the rest keep 0xAA, and the call still returns 0.
    ASSERT_TRUE(sim_fault_set(dir_, "board-write=0x113", &error)) << error;
    sim_attach(dir_);
    ASSERT_EQ(i2c_open_all(), 0);

    const uint8_t stamp[TIMESTAMP_LEN] = {0x30, 0x27, 0x12, 0x06, 0x05, 0x12, 0x26};
    testing::internal::CaptureStdout();
    EXPECT_EQ(board_set_image_timestamp(2, stamp), 0);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              text("I2C error when writing bus %d offset %d: %d\n", 0, 0x113, EIO) +
                  "Error setting image timestamp at offset 0x110 byte 3\n");

    uint8_t stored[TIMESTAMP_LEN] = {};
    ASSERT_TRUE(sim_reg_read(dir_, TIMESTAMP_SLOT2, stored, TIMESTAMP_LEN));
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + TIMESTAMP_LEN),
              (std::vector<uint8_t>{0x30, 0x27, 0x12, 0xAA, 0xAA, 0xAA, 0xAA}));
}

TEST_F(I2cTest, TimestampOfAnyOtherSlotWritesNothing)
{
    const uint8_t stamp[TIMESTAMP_LEN] = {};
    // Slots 3 and 0 return 0 and cause no transfer at all.
    EXPECT_EQ(board_set_image_timestamp(3, stamp), 0);
    EXPECT_EQ(board_set_image_timestamp(0, stamp), 0);
    EXPECT_TRUE(records("i2c").empty());
}

TEST_F(I2cTest, TimestampOfSlotOneLandsInItsSevenRegisters)
{
    const uint8_t stamp[TIMESTAMP_LEN] = {1, 2, 3, 4, 5, 6, 7};
    // Slot 1 returns 1, and each of its seven register writes brings its own pause.
    EXPECT_EQ(board_set_image_timestamp(1, stamp), 1);
    uint8_t stored[TIMESTAMP_LEN] = {};
    ASSERT_TRUE(sim_reg_read(dir_, TIMESTAMP_SLOT1, stored, TIMESTAMP_LEN));
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + TIMESTAMP_LEN), std::vector<uint8_t>(stamp, stamp + 7));
    EXPECT_EQ(records("sleep").size(), 7u);
}

TEST_F(I2cTest, IdentityBytesAreTwelveBytesFromRegisterThirteen)
{
    const std::vector<uint8_t> serial = {'S', 'N', '0', '0', '1', '2', '3', '4', '5', '6', '7', '8'};
    set_reg(BOARD_IDENTITY, serial);
    uint8_t id[BOARD_IDENTITY_LEN] = {};
    // Returns the first identity byte; the register bytes sent are 00 then 0d, high byte first.
    EXPECT_EQ(board_read_identity(id), 'S');
    EXPECT_EQ(std::vector<uint8_t>(id, id + BOARD_IDENTITY_LEN), serial);
    EXPECT_EQ(wire()[1], "0 82 write 000d");
}

} // namespace
