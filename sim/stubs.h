// The programs of the switch's root filesystem that only a switch has (reboot, mount, date,
// ifconfig, tftp, the application launcher, ...), written as busybox sh scripts into DIR/root/bin
// at creation, and the shell functions that send their names to them.
#pragma once

#include <string>

namespace sim {

bool write_stub_programs(const std::string& root, std::string* error);
// Shell functions that route the stub programs' names to the stubs. Debian's busybox sh runs
// its own applets (date, reboot, mount, ifconfig, ...) in preference to PATH, which would set
// the host's clock or signal its init; functions come before applets.
std::string stub_shell_functions();

}  // namespace sim
