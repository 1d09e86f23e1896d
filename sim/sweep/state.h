// What a switch holds that an update may change, as the sweep compares it: the slot files, the
// key files, the install log, the boot loader's header copy, the rest of /user, every flash
// partition and the boot slot.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "sim/hardware.h"

namespace sim {

struct State {
    std::map<std::string, std::string> slots, keys, other;  // by switch path
    std::optional<std::string> log, uboot_hdr;
    std::string parts[PARTITION_COUNT];
    int boot_slot = 0;  // the BOOT_SLOT register
};
State snapshot(const std::string& dir);
// The install log alone, as it is now.
std::optional<std::string> install_log(const std::string& dir);

constexpr const char* INSTALL_LOG = "/user/install.log";
constexpr const char* UBOOT_HEADER_COPY = "/user/images/uboot-hdr";

}  // namespace sim
