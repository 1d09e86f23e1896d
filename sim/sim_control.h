// Control of a simulated switch from tests: create one, bind this process's sim backend to
// it, set its registers, boot-loader environment, flash and faults, and read what happened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SimSwitchOptions {
    std::string serial;  // identity bytes: the text's first 12 bytes, zero-padded
    std::string clock;   // "YYYY-MM-DD HH:MM:SS", "host", or "" for 2026-12-05 12:27:30
    bool force = false;  // create even in a non-empty directory (replacing a switch there)
};

bool sim_create(const std::string& dir, const SimSwitchOptions& options, std::string* error);

// Binds this process's sim backend to dir as a fresh power-up would: forgets the open sim
// descriptors, resets the multiplexer, LED controller and switch time, reloads the faults.
// Aborts with a message when dir is not a switch directory.
void sim_attach(const std::string& dir);
// Closes everything the backend holds; every call of the seam then fails.
void sim_detach();

std::string sim_root(const std::string& dir);  // DIR/root
std::vector<std::string> sim_transcript(const std::string& dir);  // the JSON lines
// The value of a field of one transcript record: a string's text, a number's digits, an
// array's items joined by blanks; "" when absent.
std::string sim_record_field(const std::string& record, const std::string& key);

bool sim_reg_read(const std::string& dir, unsigned reg, uint8_t* out, unsigned count);
bool sim_reg_write(const std::string& dir, unsigned reg, const uint8_t* data, unsigned count);

// Writes the boot-loader environment as the boot loader does: checksum, NUL-separated
// entries, a closing NUL, 0xFF padding; the rest of the first erase block is erased.
bool sim_env_write(const std::string& dir, const std::vector<std::string>& entries);
// Reads it back; false when the partition is erased or the checksum is wrong.
bool sim_env_read(const std::string& dir, std::vector<std::string>* entries);

bool sim_partition_read(const std::string& dir, const std::string& name, uint32_t offset, uint8_t* out,
                        uint32_t len);
// Test set-up: bypasses the NOR rules and the counters.
bool sim_partition_write_raw(const std::string& dir, const std::string& name, uint32_t offset, const uint8_t* data,
                             uint32_t len);

struct SimCounters {
    uint64_t erases, writes, nor_violations;
};
SimCounters sim_partition_counters(const std::string& dir, const std::string& name);

// Same syntax as `switchsim fault` (e.g. "i2c-dev=0x52", "erase=kernel:3", "powercut=5").
bool sim_fault_set(const std::string& dir, const std::string& spec, std::string* error);
void sim_fault_clear(const std::string& dir);
