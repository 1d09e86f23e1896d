// What is installed now: the header kept beside every installed image, the decision whether a
// new component is the same version, the versions table, and the install log.
#pragma once

#include <cstdint>
#include <string>

#include "verdict/install_decision.h"

// Reads the 16 installed header bytes of a type (bit 31 of the word ignored) into `header`,
// which is cleared first; `slot` (1 or 2) picks the application image. 1 read (a partition
// read that failed leaves zeros), 0 no such file or no installed header for the type.
int read_installed_header(uint32_t type, uint8_t* header, int slot);
// 1 when the installed header of the component's type (and slot) could be read and equals
// `header` (the component's first 16 bytes); the boot loader compares bytes 4..15 only, its
// copy in flash cannot hold the CRC of the payload it is part of.
int same_version_installed(const uint8_t* header, int slot);
// Prints the version of every installed image. Returns 0.
int show_installed_versions();
// Reports the install on the console and appends it to the install log with the clock's time.
// Returns 1: a log that cannot be written loses the line, not the install.
int append_install_log(const char* file_name, const char* source);
// The log's line for an install at the time of the clock's seven BCD registers, as rtc_read
// gives them.
std::string install_log_line(const char* file_name, const char* source, const uint8_t* clock);

inline constexpr const char* INSTALL_LOG_PATH = "/user/install.log";
inline constexpr uint32_t UBOOT_HEADER_OFFSET = UBOOT_VERSION_OFFSET;
