// The switch's file system as the device names it: an absolute path P is DIR/root/P, except the
// devices (/dev/i2c-N, /dev/mtd-NAME, /dev/ttyS0) and the host's /dev/null, /dev/zero and
// /dev/urandom; `..` never leaves the root.
#pragma once

#include <cerrno>
#include <string>

namespace sim::model {

enum class Target { denied, host, file, i2c, mtd, tty };

struct Mapped {
    Target target = Target::denied;
    std::string path;  // host path for host, file, mtd and tty targets
    int index = 0;     // bus or partition
    int error = ENOENT;
};

// Where a path of the switch is served from; looking brings up the stick when its time has come.
Mapped map_path(const char* path);
std::string normalize(const std::string& path);
// A host path made absolute (against the working directory) and normalized.
std::string absolute_host(const std::string& host_path);
// A host path under DIR/root as the switch names it; others as they are.
std::string switch_name(const std::string& host_path);

}  // namespace sim::model
