/*
 * Drives the board's I2C devices through /dev/i2c-N descriptors kept in i2c_bus_fds. Device
 * addresses are given in 8-bit form and shifted right once for the I2C_SLAVE ioctl. Board
 * controller registers sit behind a mux on BOARD_CTRL_BUS: each access selects mux channel 0, sets
 * the slave, transfers, and then releases the mux. Every write to the board or LED controller is
 * followed by a 100 ms pause. Reads send the register number first and then read the requested
 * count.
 */
#include "hw/i2c.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/i2c-dev.h>

#include "platform/os.h"

// A 0 entry, whether initial or reset by i2c_close_all, is treated as a bus that is not open.
int i2c_bus_fds[I2C_BUS_COUNT] = {0, 0, 0};

namespace {

constexpr unsigned BOARD_WRITE_PAUSE_US = 100000;

// Returns -1 for a bus out of range or not open; a failed open leaves a negative value, which the
// <= 0 test also catches, and the -1 is then passed on as the descriptor.
int bus_fd(int bus)
{
    // 0 is the console, not a bus that failed to open.
    if (bus < 0 || bus >= I2C_BUS_COUNT || i2c_bus_fds[bus] <= 0)
        return -1;
    return i2c_bus_fds[bus];
}

int set_slave(int bus, unsigned address7)
{
    return os_ioctl_value(bus_fd(bus), I2C_SLAVE, address7);
}

// A controller needs the whole pause to commit what was written (the board controller to its
// non-volatile store): a Ctrl-C that cuts the sleep short only delays the rest.
void write_pause()
{
    // 100000 microseconds is 100,000,000 ns, which stays below the one-second limit of tv_nsec.
    timespec left{0, static_cast<long>(BOARD_WRITE_PAUSE_US) * 1000};
    // nanosleep writes the unslept time back into left, so each retry after a signal sleeps only
    // the remainder; any other error ends the pause.
    while (os_nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

int i2c_open_all()
{
    for (int bus = 0; bus < I2C_BUS_COUNT; ++bus) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/i2c-%d", bus);
        i2c_bus_fds[bus] = os_open(path, O_RDWR);
        // Stops at the first bus that fails to open; buses opened before it stay open, and those
        // after it keep their old value.
        if (i2c_bus_fds[bus] < 0) {
            std::printf("ERROR: driver %s couldn't be opened\n", path);
            return -1;
        }
    }
    return 0;
}

int i2c_close_all()
{
    for (int& fd : i2c_bus_fds) {
        // Skips both 0 and negative entries, so a failed open is never passed to close.
        if (fd > 0)
            os_close(fd);
        fd = 0;
    }
    return 0;
}

int i2c_mux_select(uint8_t mux_addr, int bus, int channel)
{
    set_slave(bus, mux_addr >> 1);
    // One bit per channel: channel 0 writes 0x01 and channel 2 writes 0x04.
    const uint8_t control = static_cast<uint8_t>(1u << channel);
    return static_cast<int>(os_write(bus_fd(bus), &control, 1));
}

int i2c_mux_release(uint8_t mux_addr, int bus)
{
    set_slave(bus, mux_addr >> 1);
    // A zero control byte sets no channel bit.
    const uint8_t control = 0;
    return static_cast<int>(os_write(bus_fd(bus), &control, 1));
}

int i2c_read_register(int bus, uint8_t device, uint16_t reg, int count, int width, uint8_t* buf)
{
    uint8_t reg_bytes[2];
    size_t reg_len = 1;
    // Width 2 sends the register big-endian, so 0x0123 goes out as 01 23; any other width sends
    // only the low byte.
    if (width == 2) {
        reg_bytes[0] = static_cast<uint8_t>(reg >> 8);
        reg_bytes[1] = static_cast<uint8_t>(reg);
        reg_len = 2;
    } else {
        reg_bytes[0] = static_cast<uint8_t>(reg);
    }

    if (set_slave(bus, device >> 1) < 0) {
        std::printf("I2C error when setting bus %d, device 0x%x: %d\n", bus, device, errno);
        return -1;
    }
    if (os_write(bus_fd(bus), reg_bytes, reg_len) != static_cast<ssize_t>(reg_len)) {
        std::printf("I2C error - device 0x%x writing bus %d offset %d: %d\n", device, bus, reg, errno);
        return -1;
    }
    // A negative count is refused before reading, and a short read counts as a failure.
    if (count < 0 || os_read(bus_fd(bus), buf, static_cast<size_t>(count)) != count) {
        std::printf("I2C error - device 0x%x @ %d, %d bytes : %d\n", device, reg, count, errno);
        return -1;
    }
    return count;
}

int board_read_register(uint16_t reg, int count, uint8_t* buf)
{
    i2c_mux_select(I2C_MUX_ADDR, BOARD_CTRL_BUS, 0);
    const int status = i2c_read_register(BOARD_CTRL_BUS, BOARD_CTRL_ADDR, reg, count, 2, buf);
    i2c_mux_release(I2C_MUX_ADDR, BOARD_CTRL_BUS);
    if (status < 0)
        return status;
    // Returns the first byte read, not the count, and 0 when count is 0; the mux is released even
    // after a failed read.
    return count > 0 ? buf[0] : 0;
}

int board_write_register(uint16_t reg, uint8_t value)
{
    i2c_mux_select(I2C_MUX_ADDR, BOARD_CTRL_BUS, 0);
    // Register high byte, low byte and then the value, sent in one write.
    const uint8_t bytes[3] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), value};
    int result = set_slave(BOARD_CTRL_BUS, BOARD_CTRL_ADDR >> 1);
    if (result < 0) {
        std::printf("I2C error when setting bus %d: %d\n", BOARD_CTRL_BUS, errno);
    } else {
        result = static_cast<int>(os_write(bus_fd(BOARD_CTRL_BUS), bytes, sizeof bytes));
        // errno is saved before the pause because the sleep can change it.
        const int write_errno = errno;
        // The pause runs even when the write failed.
        write_pause();
        if (result < 0)
            std::printf("I2C error when writing bus %d offset %d: %d\n", BOARD_CTRL_BUS, reg, write_errno);
    }
    i2c_mux_release(I2C_MUX_ADDR, BOARD_CTRL_BUS);
    // Either the os_write result (3 for a full write) or the negative result of set_slave.
    return result;
}

uint8_t board_get_boot_slot()
{
    uint8_t slot = 0;
    // The status is ignored; slot stays 0 when the read failed before reading anything.
    board_read_register(BOOT_SLOT, 1, &slot);
    return slot;
}

int board_set_boot_slot(uint8_t slot)
{
    return board_write_register(BOOT_SLOT, slot);
}

int board_set_active_image(uint8_t image)
{
    return board_write_register(ACTIVE_IMAGE, image);
}

uint8_t board_get_usb_marker()
{
    uint8_t marker = 0;
    board_read_register(USB_MARKER, 1, &marker);
    return marker;
}

int board_read_identity(uint8_t* buf)
{
    return board_read_register(BOARD_IDENTITY, BOARD_IDENTITY_LEN, buf);
}

int board_set_image_timestamp(int slot, const uint8_t* bytes)
{
    if (slot != 1 && slot != 2)
        return 0;
    const uint16_t base = slot == 1 ? TIMESTAMP_SLOT1 : TIMESTAMP_SLOT2;
    // One controller write per byte, each followed by the 100 ms pause; a failure stops the loop
    // and leaves the earlier bytes written.
    for (int index = 0; index < TIMESTAMP_LEN; ++index) {
        if (board_write_register(static_cast<uint16_t>(base + index), bytes[index]) < 0) {
            std::printf("Error setting image timestamp at offset 0x%x byte %d\n", base, index);
            return 0;
        }
    }
    return 1;
}

int rtc_read(uint8_t* buf)
{
    // Sends one-byte register address 0, then reads RTC_REGISTER_COUNT bytes from there; no mux is
    // selected for the RTC.
    return i2c_read_register(RTC_BUS, RTC_ADDR, 0, RTC_REGISTER_COUNT, 1, buf);
}

int led_write(uint8_t reg, uint8_t value)
{
    // Addresses the LED controller on BOARD_CTRL_BUS directly, without selecting the mux first.
    int result = set_slave(BOARD_CTRL_BUS, LED_CTRL_ADDR >> 1);
    if (result < 0) {
        std::printf("I2C error when setting LED on bus %d: %d\n", BOARD_CTRL_BUS, errno);
        return result;
    }
    const uint8_t bytes[2] = {reg, value};
    result = static_cast<int>(os_write(bus_fd(BOARD_CTRL_BUS), bytes, sizeof bytes));
    const int write_errno = errno;
    write_pause();
    if (result < 0)
        std::printf("I2C error when writing LED on bus %d offset %d: %d\n", BOARD_CTRL_BUS, reg, write_errno);
    return result;
}

int led_read(uint8_t reg, uint8_t* buf)
{
    const int status = i2c_read_register(BOARD_CTRL_BUS, LED_CTRL_ADDR, reg, 1, 1, buf);
    // Either the byte read or the negative status.
    return status < 0 ? status : buf[0];
}
