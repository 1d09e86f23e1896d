// The I2C buses and the multiplexer (see i2c_bus.h).
#include "sim/models/i2c_bus.h"

#include <cerrno>
#include <cstring>

#include "sim/models/power.h"
#include "sim/models/transcript_writer.h"
#include "sim/numbers.h"
#include "sim/switch_dir.h"

namespace sim::model {

namespace {

// The multiplexer's control byte: bit N enables channel N.
uint8_t mux_control = 0;

// Only the last byte of a write becomes the control byte, and an empty write leaves it unchanged.
// For example, writing 0x01 enables channel 0, which the board controller sits behind.
int mux_write(const uint8_t* data, size_t len)
{
    if (len > 0)
        mux_control = data[len - 1];
    return 0;
}

// A read of any length returns the control byte in every position.
int mux_read(uint8_t* buf, size_t len)
{
    std::memset(buf, mux_control, len);
    return 0;
}

// Power-up disables every channel, so a device behind the multiplexer stays silent until the
// multiplexer is written.
bool mux_power_up(const std::string&)
{
    mux_control = 0;
    return true;
}

void mux_power_off() {}

}  // namespace

const I2cDevice I2C_MULTIPLEXER = {0, I2C_MUX, -1, nullptr, mux_write, mux_read, mux_power_up, mux_power_off};

namespace {

// This order sets both the search order and the order of power-up and power-off.
const I2cDevice* const DEVICES[] = {&I2C_MULTIPLEXER, &BOARD_CONTROLLER, &LED_CONTROLLER, &REAL_TIME_CLOCK};

// The device that answers at this bus and address now, if any.
const I2cDevice* find_device(int bus, unsigned addr)
{
    // A missing-address fault silences that address on every bus, before the multiplexer or the
    // device is consulted.
    for (uint8_t missing : powered.faults.devices_missing)
        if (missing == addr)
            return nullptr;
    for (const I2cDevice* device : DEVICES) {
        if (device->bus != bus || device->addr != addr)
            continue;
        // A device on channel N answers only while bit N is set. With mux_control 0x02, the board
        // controller on channel 0 gets ENXIO.
        if (device->mux_channel >= 0 && (mux_control >> device->mux_channel & 1) == 0)
            return nullptr;
        if (device->answers != nullptr && !device->answers())
            return nullptr;
        return device;
    }
    return nullptr;
}

// Every transfer is recorded with its result. The caller gets the byte count on success, or -1
// with errno set to `error`.
ssize_t logged(int bus, unsigned addr, const char* op, const uint8_t* data, size_t len, int error)
{
    emit(Record("i2c")
             .num("bus", bus)
             .num("addr", addr)
             .str("op", op)
             .str("data", hex_bytes(data, len))
             .str("result", error ? errno_name(error) : "ok"));
    if (error) {
        errno = error;
        return -1;
    }
    return static_cast<ssize_t>(len);
}

}  // namespace

int i2c_open_bus(int bus, const char* path)
{
    // The open succeeds unless a fault removed this bus, in which case it is recorded and fails
    // with ENOENT.
    if (!powered.faults.bus_missing[bus])
        return 0;
    emit(Record("fault").str("fault", "i2c-bus=" + std::to_string(bus)).str("op", std::string("open ") + path));
    return ENOENT;
}

ssize_t i2c_write(int bus, unsigned addr, const uint8_t* data, size_t len)
{
    const I2cDevice* device = find_device(bus, addr);
    if (device == nullptr)
        return logged(bus, addr, "write", data, len, ENXIO);
    return logged(bus, addr, "write", data, len, device->write(data, len));
}

ssize_t i2c_read(int bus, unsigned addr, uint8_t* buf, size_t len)
{
    const I2cDevice* device = find_device(bus, addr);
    if (device == nullptr)
        return logged(bus, addr, "read", nullptr, 0, ENXIO);
    // A failed read is recorded with no data bytes.
    int error = device->read(buf, len);
    return logged(bus, addr, "read", error ? nullptr : buf, error ? 0 : len, error);
}

bool i2c_power_up(const std::string& dir)
{
    // Power-up stops at the first device that fails; the devices before it have already been
    // powered up.
    for (const I2cDevice* device : DEVICES)
        if (!device->power_up(dir))
            return false;
    return true;
}

void i2c_power_off()
{
    for (const I2cDevice* device : DEVICES)
        device->power_off();
}

}  // namespace sim::model
