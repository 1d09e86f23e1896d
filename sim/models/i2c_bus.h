// The I2C buses at the interface of Linux i2c-dev (open /dev/i2c-N, I2C_SLAVE, plain read and
// write) and the multiplexer on bus 0. The bus finds the device a transfer is for by bus and
// address, among the devices below, each modelled in a file of its own; an absent device fails
// the transfer with ENXIO, as the kernel does. Every transfer is recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace sim::model {

struct I2cDevice {
    int bus;
    uint8_t addr;  // 7-bit
    // The multiplexer channel the device sits behind (it answers only while that channel is
    // enabled), or -1 for a device on the bus itself.
    int mux_channel;
    // Whether the device answers now (a fault can silence it); null: always.
    bool (*answers)();
    // A transfer; 0, or the errno that fails it.
    int (*write)(const uint8_t* data, size_t len);
    int (*read)(uint8_t* buf, size_t len);
    // To the power-on state; false (with errno) when the device's state cannot be opened.
    bool (*power_up)(const std::string& dir);
    void (*power_off)();
};

extern const I2cDevice I2C_MULTIPLEXER;   // i2c_bus.cpp
extern const I2cDevice BOARD_CONTROLLER;  // board_controller.cpp
extern const I2cDevice LED_CONTROLLER;    // led_controller.cpp
extern const I2cDevice REAL_TIME_CLOCK;   // rtc.cpp

// Opening /dev/i2c-N: 0, or ENOENT when a fault took the bus away.
int i2c_open_bus(int bus, const char* path);
ssize_t i2c_write(int bus, unsigned addr, const uint8_t* data, size_t len);
ssize_t i2c_read(int bus, unsigned addr, uint8_t* buf, size_t len);

bool i2c_power_up(const std::string& dir);
void i2c_power_off();

}  // namespace sim::model
