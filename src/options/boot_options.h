// Debugging and maintenance options read once from the boot loader's environment.
#pragma once

#include <cstddef>
#include <cstdint>

struct BootOptions {
    int gdb_enabled = 0;
    int gdbserver_enabled = 0;
    char eth_interface_digit = '0';
    int gdb_port = 1234;
    char eth_addr[18] = "00:E0:0C:02:00:FD";
    uint8_t shell_enabled = 0;
    uint8_t memchk_enabled = 0;
    int rescue_requested = 0;
    int lowsec_override = 0;
    int diags_requested = 0;
};

extern BootOptions boot_options;

// Environment bytes read from the partition (after its 4-byte checksum).
constexpr size_t BOOT_ENV_READ_LEN = 8192;
constexpr uint32_t BOOT_ENV_READ_OFFSET = 4;

// Fills the global record from the environment partition; the result means nothing.
int read_boot_options();

// Applies the environment text rules to a record: `env` holds the raw partition bytes
// (at most BOOT_ENV_READ_LEN of them are looked at).
void parse_boot_environment(const uint8_t* env, size_t length, BootOptions& options);
