// The simulated switch's hardware as its models present it: the flash partitions, the board
// controller's registers, the I2C buses and addresses, and what a power cut leaves of a process.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct PartitionInfo {
    const char* name;
    uint32_t size;
};

constexpr uint32_t ERASE_SIZE = 0x10000;
constexpr int PARTITION_COUNT = 7;
constexpr PartitionInfo PARTITIONS[PARTITION_COUNT] = {
    {"uboot", 0x80000},   {"ubootenv", 0x20000}, {"devicetree", 0x40000}, {"kernel", 0x800000},
    {"rfs", 0xA00000},    {"rescue", 0xA00000},  {"onie", 0x100000},
};
int partition_index(const std::string& name);

constexpr uint32_t BOARD_REGISTER_SPACE = 0x10000;
constexpr unsigned REG_IDENTITY = 0x0D;
constexpr unsigned IDENTITY_LEN = 12;
constexpr unsigned REG_BOOT_SLOT = 0x100;
constexpr unsigned REG_TIMESTAMP_SLOT1 = 0x108;
constexpr unsigned REG_TIMESTAMP_SLOT2 = 0x110;
constexpr unsigned TIMESTAMP_LEN = 7;
constexpr unsigned REG_ACTIVE_IMAGE = 0x13A;
constexpr unsigned REG_USB_MARKER = 0x13B;

struct NamedRegister {
    const char* name;
    unsigned reg;
    unsigned width;
};
constexpr NamedRegister NAMED_REGISTERS[] = {
    {"BOOT_SLOT", REG_BOOT_SLOT, 1},
    {"ACTIVE_IMAGE", REG_ACTIVE_IMAGE, 1},
    {"USB_MARKER", REG_USB_MARKER, 1},
    {"TIMESTAMP_SLOT1", REG_TIMESTAMP_SLOT1, TIMESTAMP_LEN},
    {"TIMESTAMP_SLOT2", REG_TIMESTAMP_SLOT2, TIMESTAMP_LEN},
    {"BOARD_IDENTITY", REG_IDENTITY, IDENTITY_LEN},
};
const NamedRegister* find_named_register(const std::string& name);

// The board controller's USB_MARKER value the boot loader sets when it sees a stick.
constexpr uint8_t USB_MARKER_PRESENT = 213;

// 7-bit I2C addresses of the modelled devices.
constexpr uint8_t I2C_MUX = 0x71;
constexpr uint8_t I2C_BOARD = 0x52;
constexpr uint8_t I2C_LED = 0x58;
constexpr uint8_t I2C_RTC = 0x68;
constexpr int I2C_BUSES = 3;

// Exit status of a process whose power was cut (it ends with _exit, nothing flushed).
constexpr int POWER_CUT_STATUS = 99;

}  // namespace sim
