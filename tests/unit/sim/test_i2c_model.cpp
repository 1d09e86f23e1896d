// The I2C devices of the simulated switch at the i2c-dev interface: multiplexer, board
// controller, LED controller, real-time clock, and their faults.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/i2c-dev.h>

#include "platform/os.h"
#include "sim/switch_dir.h"
#include "sim_fixture.h"
#include "test_bytes.h"

namespace {

// Fixture for the i2c-dev interface. put and get set the target with I2C_SLAVE before every
// transfer, because the address belongs to the descriptor.
class SimI2c : public SimSwitchTest {
protected:
    int bus(int n)
    {
        int fd = os_open(("/dev/i2c-" + std::to_string(n)).c_str(), O_RDWR);
        EXPECT_GE(fd, 0) << "bus " << n << ": " << std::strerror(errno);
        return fd;
    }
    ssize_t put(int fd, unsigned addr, std::vector<uint8_t> bytes)
    {
        EXPECT_EQ(os_ioctl_value(fd, I2C_SLAVE, addr), 0);
        return os_write(fd, bytes.data(), bytes.size());
    }
    // The buffer is pre-filled with 0xEE so a short read shows up in comparisons. errno is cleared
    // so *error reflects only this read. On failure the result is empty.
    std::vector<uint8_t> get(int fd, unsigned addr, size_t n, int* error = nullptr)
    {
        EXPECT_EQ(os_ioctl_value(fd, I2C_SLAVE, addr), 0);
        std::vector<uint8_t> out(n, 0xEE);
        errno = 0;
        ssize_t got = os_read(fd, out.data(), n);
        if (error)
            *error = got < 0 ? errno : 0;
        if (got < 0)
            out.clear();
        return out;
    }
};

class SimI2cWithSerial : public SimI2c {
protected:
    // The serial is longer than the identity field; the test below shows only its first 12
    // characters land in the registers.
    SimSwitchOptions switch_options() const override { return SimSwitchOptions{"TX5-0042-SN77-extra", "", false}; }
};

// The board controller at 0x52 answers only while the multiplexer at 0x71 holds control value
// 0x01. The values 0x02, 0x80 and 0x00 all leave it at ENXIO, and each control value reads back as
// written.
TEST_F(SimI2c, BoardControllerAnswersOnlyBehindMuxChannelZero)
{
    int fd = bus(0);
    int error = 0;
    get(fd, 0x52, 1, &error);
    EXPECT_EQ(error, ENXIO);
    for (uint8_t control : {0x02, 0x80, 0x00}) {
        ASSERT_EQ(put(fd, 0x71, {control}), 1);
        EXPECT_EQ(get(fd, 0x71, 1), std::vector<uint8_t>{control});
        EXPECT_EQ(put(fd, 0x52, {0x01, 0x00}), -1) << "mux control " << int(control);
        EXPECT_EQ(errno, ENXIO);
    }
    ASSERT_EQ(put(fd, 0x71, {0x01}), 1);
    ASSERT_EQ(put(fd, 0x52, {0x01, 0x00}), 2);
    EXPECT_EQ(get(fd, 0x52, 1), std::vector<uint8_t>{1});
    ASSERT_EQ(put(fd, 0x71, {0x00}), 1);
    EXPECT_EQ(put(fd, 0x52, {0x01, 0x00}), -1);

    std::vector<std::string> wire = records("i2c");
    ASSERT_GE(wire.size(), 3u);
    // Wire records give the address in decimal (82 = 0x52), the data as hex bytes ("0100") and the
    // result as an errno name.
    const std::string& last = wire.back();
    EXPECT_EQ(sim_record_field(last, "addr"), "82");
    EXPECT_EQ(sim_record_field(last, "op"), "write");
    EXPECT_EQ(sim_record_field(last, "data"), "0100");
    EXPECT_EQ(sim_record_field(last, "result"), "ENXIO");
    os_close(fd);
}

TEST_F(SimI2c, BoardPointerIsSentHighByteFirstAndAdvances)
{
    int fd = bus(0);
    ASSERT_EQ(put(fd, 0x71, {0x01}), 1);
    // The first two bytes form a big-endian register pointer (0x01, 0x3A gives 0x13A). The
    // following bytes land at successive registers.
    ASSERT_EQ(put(fd, 0x52, {0x01, 0x3A, 4, 213}), 4);
    EXPECT_EQ(reg(0x13A), 4);
    EXPECT_EQ(reg(0x13B), 213);
    EXPECT_EQ(reg(0x3A), 0) << "the low byte alone must not address the register";

    uint8_t stamp[7] = {0x30, 0x27, 0x12, 0x07, 0x05, 0x12, 0x26};
    ASSERT_TRUE(sim_reg_write(dir_, 0x110, stamp, 7));
    // A write of only the two pointer bytes positions reads. Consecutive reads continue where the
    // last stopped: 3 bytes from 0x110, then 4 from 0x113.
    ASSERT_EQ(put(fd, 0x52, {0x01, 0x10}), 2);
    EXPECT_EQ(get(fd, 0x52, 3), (std::vector<uint8_t>{0x30, 0x27, 0x12}));
    EXPECT_EQ(get(fd, 0x52, 4), (std::vector<uint8_t>{0x07, 0x05, 0x12, 0x26}));

    // The pointer wraps at the end of the 16-bit register space.
    ASSERT_EQ(put(fd, 0x52, {0xFF, 0xFF, 0xAB, 0xCD}), 4);
    EXPECT_EQ(reg(0xFFFF), 0xAB);
    EXPECT_EQ(reg(0x0000), 0xCD);
    os_close(fd);
}

TEST_F(SimI2cWithSerial, IdentityBytesHoldTheSerialNumber)
{
    int fd = bus(0);
    ASSERT_EQ(put(fd, 0x71, {0x01}), 1);
    // The identity field is 12 bytes at 0x0D..0x18. The serial is cut to "TX5-0042-SN7" with no
    // terminator, and the neighbours 0x0C and 0x19 stay zero.
    ASSERT_EQ(put(fd, 0x52, {0x00, 0x0D}), 2);
    std::vector<uint8_t> id = get(fd, 0x52, 12);
    EXPECT_EQ(std::string(id.begin(), id.end()), "TX5-0042-SN7");
    EXPECT_EQ(reg(0x0C), 0);
    EXPECT_EQ(reg(0x19), 0);
    os_close(fd);
}

// Of the first 0x200 registers only 0x100 is nonzero, at 1. That is the value read back through
// the pointer in the multiplexer test.
TEST_F(SimI2c, FreshSwitchRegisters)
{
    uint8_t all[0x200];
    ASSERT_TRUE(sim_reg_read(dir_, 0, all, sizeof all));
    for (unsigned r = 0; r < sizeof all; ++r)
        EXPECT_EQ(all[r], r == 0x100 ? 1 : 0) << "register " << r;
}

// The LED controller at 0x58 answers without a multiplexer channel. One byte sets its register
// pointer and two bytes set a value. Only value writes are logged, in decimal (17 = 0x11, 71 =
// 0x47). os_sleep(1) advances switch time by exactly 1000000 µs.
TEST_F(SimI2c, LedWritesAreLoggedWithTheirTime)
{
    int fd = bus(0);
    ASSERT_EQ(put(fd, 0x58, {0x11}), 1);
    EXPECT_EQ(get(fd, 0x58, 1), std::vector<uint8_t>{0});
    ASSERT_EQ(put(fd, 0x58, {0x11, 0x47}), 2);
    os_sleep(1);
    ASSERT_EQ(put(fd, 0x58, {0x11, 0x07}), 2);
    ASSERT_EQ(put(fd, 0x58, {0x11}), 1);
    EXPECT_EQ(get(fd, 0x58, 1), std::vector<uint8_t>{0x07});

    std::vector<std::string> led = records("led");
    ASSERT_EQ(led.size(), 2u);
    EXPECT_EQ(sim_record_field(led[0], "reg"), "17");
    EXPECT_EQ(sim_record_field(led[0], "value"), "71");
    EXPECT_EQ(sim_record_field(led[1], "value"), "7");
    long long t0 = std::stoll(sim_record_field(led[0], "t"));
    long long t1 = std::stoll(sim_record_field(led[1], "t"));
    EXPECT_EQ(t1 - t0, 1000000);
    os_close(fd);
}

// The clock at 0x68 lives on bus 2, not bus 0. Addresses above 7 bits are refused with EINVAL, a
// closed descriptor gives EBADF, and bus 3 does not exist.
TEST_F(SimI2c, EmptyAddressesAndBadRequests)
{
    int fd0 = bus(0), fd1 = bus(1), fd2 = bus(2);
    int error = 0;
    get(fd1, 0x52, 1, &error);
    EXPECT_EQ(error, ENXIO);
    get(fd2, 0x71, 1, &error);
    EXPECT_EQ(error, ENXIO);
    get(fd0, 0x68, 1, &error);
    EXPECT_EQ(error, ENXIO);

    uint8_t b;
    EXPECT_EQ(os_read(fd0, &b, 1), -1) << "no slave address set yet on a fresh descriptor";
    EXPECT_EQ(os_ioctl_value(fd0, I2C_SLAVE, 0x80), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os_ioctl_value(fd0, I2C_SLAVE, 0x7F), 0) << "any 7-bit address is accepted";
    os_close(fd0);
    EXPECT_EQ(os_ioctl_value(fd0, I2C_SLAVE, 0x52), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_LT(os_open("/dev/i2c-3", O_RDWR), 0);
    os_close(fd1);
    os_close(fd2);
}

// The faults make bus 1 fail to open with ENOENT, the LED controller and the clock read as ENXIO,
// and only writes to board register 0x113 fail with EIO. Only the bus and board-write faults
// produce fault records.
TEST_F(SimI2c, DeviceAndBusFaults)
{
    std::string error;
    ASSERT_TRUE(sim_fault_set(dir_, "i2c-bus=1", &error)) << error;
    ASSERT_TRUE(sim_fault_set(dir_, "i2c-dev=0x58", &error)) << error;
    ASSERT_TRUE(sim_fault_set(dir_, "clock=unreadable", &error)) << error;
    ASSERT_TRUE(sim_fault_set(dir_, "board-write=0x113", &error)) << error;

    errno = 0;
    EXPECT_LT(os_open("/dev/i2c-1", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
    int fd0 = bus(0), fd2 = bus(2);
    int err = 0;
    get(fd0, 0x58, 1, &err);
    EXPECT_EQ(err, ENXIO);
    get(fd2, 0x68, 7, &err);
    EXPECT_EQ(err, ENXIO);

    ASSERT_EQ(put(fd0, 0x71, {0x01}), 1);
    EXPECT_EQ(put(fd0, 0x52, {0x01, 0x12, 0x55}), 3);
    EXPECT_EQ(put(fd0, 0x52, {0x01, 0x13, 0x66}), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(put(fd0, 0x52, {0x01, 0x14, 0x77}), 3);
    EXPECT_EQ(reg(0x112), 0x55);
    EXPECT_EQ(reg(0x113), 0x00);
    EXPECT_EQ(reg(0x114), 0x77);

    std::vector<std::string> fired = records("fault");
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(sim_record_field(fired[0], "fault"), "i2c-bus=1");
    EXPECT_EQ(sim_record_field(fired[1], "fault"), "board-write=0x113");

    sim_fault_clear(dir_);
    EXPECT_EQ(get(fd2, 0x68, 1).size(), 1u);
    os_close(fd0);
    os_close(fd2);
}

class SimClock : public SimI2c {
protected:
    // Sets the clock's register pointer to 0, then reads seconds, minutes, hours, day of week,
    // day, month and year as BCD.
    std::vector<uint8_t> read_clock()
    {
        int fd = bus(2);
        EXPECT_EQ(put(fd, 0x68, {0x00}), 1);
        std::vector<uint8_t> regs = get(fd, 0x68, 7);
        os_close(fd);
        return regs;
    }
};

TEST_F(SimClock, FixedClockInBcdRunsWithSwitchTimeAndSurvivesPowerCycles)
{
    // The default clock: Saturday 2026-12-05 12:27:30 (day of week 7 counting Sunday as 1).
    EXPECT_EQ(read_clock(), (std::vector<uint8_t>{0x30, 0x27, 0x12, 0x07, 0x05, 0x12, 0x26}));
    // 65 s moves 12:27:30 to 12:28:35. After the power cycle, 2 s gives 12:28:37, so the attach
    // itself adds no time.
    os_sleep(65);
    EXPECT_EQ(read_clock(), (std::vector<uint8_t>{0x35, 0x28, 0x12, 0x07, 0x05, 0x12, 0x26}));
    sim_attach(dir_);
    os_usleep(2000000);
    EXPECT_EQ(read_clock(), (std::vector<uint8_t>{0x37, 0x28, 0x12, 0x07, 0x05, 0x12, 0x26}));
}

TEST_F(SimClock, SettingTheClockMakesItRunFromThere)
{
    int fd = bus(2);
    // 2031-02-28 23:59:58, a Friday.
    ASSERT_EQ(put(fd, 0x68, {0x00, 0x58, 0x59, 0x23, 0x06, 0x28, 0x02, 0x31}), 8);
    os_close(fd);
    os_sleep(3);
    // 3 s past 23:59:58 is 00:00:01. 2031 is not a leap year, so 28 Feb rolls to 1 March, and
    // Friday (6) becomes Saturday (7).
    EXPECT_EQ(read_clock(), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x07, 0x01, 0x03, 0x31}));
}

// At time scale 0 every reading of the switch's time is what the switch waited for: a host that
// stalls (here this process, then a slow shell command) moves none of them.
TEST_F(SimClock, AtScaleZeroNoReadingDependsOnHowFastTheHostRuns)
{
    const auto last_t = [&] { return std::stoll(sim_record_field(sim_transcript(dir_).back(), "t")); };
    // The host sleeps 1.2 s, yet the next LED record is still stamped t = 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    int fd = bus(0);
    ASSERT_EQ(put(fd, 0x58, {0x11, 0x47}), 2);
    EXPECT_EQ(last_t(), 0);
    EXPECT_EQ(read_clock(), (std::vector<uint8_t>{0x30, 0x27, 0x12, 0x07, 0x05, 0x12, 0x26}));

    // Switch time moves to 100000 µs. The shell command sleeps on the host, sees IMGMGR_SIM_T as
    // 100000 and leaves the transcript time there.
    os_usleep(100000);
    ASSERT_EQ(os_system("sleep 1; echo $IMGMGR_SIM_T > /tmp/t"), 0);
    EXPECT_EQ(last_t(), 100000);
    EXPECT_EQ(read_text(host("/tmp/t")), "100000\n");
    ASSERT_EQ(put(fd, 0x58, {0x11, 0x07}), 2);
    EXPECT_EQ(last_t(), 100000);
    os_close(fd);

    // 2 s more brings the total to 2.1 s, so the seconds register reads 32.
    os_sleep(2);
    EXPECT_EQ(read_clock(), (std::vector<uint8_t>{0x32, 0x27, 0x12, 0x07, 0x05, 0x12, 0x26}));
    // A power-off stores the time the clock reached.
    sim_detach();
    sim::ClockConfig stored;
    ASSERT_TRUE(sim::load_clock(dir_, &stored));
    EXPECT_EQ(sim::format_time(stored.epoch), "2026-12-05 12:27:32");
    sim_attach(dir_);
}

class SimHostClock : public SimClock {
protected:
    SimSwitchOptions switch_options() const override { return SimSwitchOptions{"", "host", false}; }
};

TEST_F(SimHostClock, FollowsTheHostClock)
{
    std::vector<uint8_t> regs = read_clock();
    ASSERT_EQ(regs.size(), 7u);
    int64_t read_time = 0;
    ASSERT_TRUE(sim::rtc_to_time(regs.data(), &read_time));
    // In host mode the clock follows the host's time, within 2 seconds.
    EXPECT_NEAR(static_cast<double>(read_time), static_cast<double>(std::time(nullptr)), 2.0);
}

// Text, epoch and BCD registers must round-trip, with day of week counted from Sunday as 1. The
// rejected list covers a year before 2000, 29 Feb in a non-leap year, hour 24, a missing time and
// a "T" separator.
TEST(SimCalendar, CalendarConversionsAgree)
{
    struct Case {
        const char* text;
        uint8_t regs[7];
    } cases[] = {
        {"2000-01-01 00:00:00", {0x00, 0x00, 0x00, 0x07, 0x01, 0x01, 0x00}},
        {"2024-02-29 13:05:09", {0x09, 0x05, 0x13, 0x05, 0x29, 0x02, 0x24}},
        {"2099-12-31 23:59:59", {0x59, 0x59, 0x23, 0x05, 0x31, 0x12, 0x99}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim::ClockConfig clock;
        ASSERT_TRUE(sim::parse_clock_text(c.text, &clock));
        uint8_t regs[7];
        sim::time_to_rtc(clock.epoch, regs);
        EXPECT_EQ(std::vector<uint8_t>(regs, regs + 7), std::vector<uint8_t>(c.regs, c.regs + 7));
        EXPECT_EQ(sim::format_time(clock.epoch), c.text);
        int64_t back = 0;
        ASSERT_TRUE(sim::rtc_to_time(c.regs, &back));
        EXPECT_EQ(back, clock.epoch);
    }
    sim::ClockConfig clock;
    for (const char* bad : {"1999-12-31 23:59:59", "2026-02-29 00:00:00", "2026-12-05 24:00:00", "2026-12-05",
                            "2026-12-05T12:27:30", ""})
        EXPECT_FALSE(sim::parse_clock_text(bad, &clock)) << bad;
}

}  // namespace
