// The I2C buses with the board controller (behind a multiplexer), the LED controller and the
// real-time clock. Device addresses are given in their 8-bit form (7-bit address << 1).
#pragma once

#include <cstdint>

constexpr int I2C_BUS_COUNT = 3;

constexpr uint8_t I2C_MUX_ADDR = 0xE2;
constexpr uint8_t BOARD_CTRL_ADDR = 0xA4;
constexpr uint8_t LED_CTRL_ADDR = 0xB0;
constexpr uint8_t RTC_ADDR = 0xD0;
constexpr int BOARD_CTRL_BUS = 0;
constexpr int RTC_BUS = 2;

// Board-controller registers (16-bit numbers).
constexpr uint16_t BOARD_IDENTITY = 0x0D;
constexpr int BOARD_IDENTITY_LEN = 12;
constexpr uint16_t BOOT_SLOT = 0x100;
constexpr uint16_t TIMESTAMP_SLOT1 = 0x108;
constexpr uint16_t TIMESTAMP_SLOT2 = 0x110;
constexpr int TIMESTAMP_LEN = 7;
constexpr uint16_t ACTIVE_IMAGE = 0x13A;
constexpr uint16_t USB_MARKER = 0x13B;
constexpr uint8_t USB_MARKER_PRESENT = 213;

constexpr uint8_t LED_LOCATION_REG = 0x11;
constexpr int RTC_REGISTER_COUNT = 7;

// Bus descriptors, 0 or less when not open.
extern int i2c_bus_fds[I2C_BUS_COUNT];

int i2c_open_all();
int i2c_close_all();
int i2c_mux_select(uint8_t mux_addr, int bus, int channel);
int i2c_mux_release(uint8_t mux_addr, int bus);
// Count bytes from a register into buf; a failure has printed its message and returns -1,
// leaving buf as it was.
int i2c_read_register(int bus, uint8_t device, uint16_t reg, int count, int width, uint8_t* buf);

int board_read_register(uint16_t reg, int count, uint8_t* buf);
int board_write_register(uint16_t reg, uint8_t value);
uint8_t board_get_boot_slot();
int board_set_boot_slot(uint8_t slot);
int board_set_active_image(uint8_t image);
uint8_t board_get_usb_marker();
int board_read_identity(uint8_t* buf);
int board_set_image_timestamp(int slot, const uint8_t* bytes);

int rtc_read(uint8_t* buf);
int led_write(uint8_t reg, uint8_t value);
int led_read(uint8_t reg, uint8_t* buf);
