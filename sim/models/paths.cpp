// The switch's file system and devices by path (see paths.h).
#include "sim/models/paths.h"

#include <vector>

#include <unistd.h>

#include "sim/models/console.h"
#include "sim/models/power.h"
#include "sim/models/usb_stick.h"
#include "sim/switch_dir.h"

namespace sim::model {

// Splits on '/', drops empty and "." parts, and lets ".." remove the part before it or do nothing
// at the top. The result always starts with "/", even for relative input. Examples:
// "a/../../b/./c/" gives "/b/c", and "" gives "/".
std::string normalize(const std::string& path)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    // Using <= lets the part after the last slash be read. pos then moves to size()+1, which ends
    // the loop.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(pos, end - pos);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

Mapped map_path(const char* path)
{
    usb_check_mount();
    Mapped m;
    if (path == nullptr) {
        m.error = EFAULT;
        return m;
    }
    // Relative paths are checked before normalizing, so they pass through unchanged.
    if (path[0] != '/') {
        // Relative paths resolve against a working directory the device set through os_chdir.
        if (!powered.on) {
            m.error = EACCES;
            return m;
        }
        m.target = Target::file;
        m.path = path;
        return m;
    }
    std::string p = normalize(path);
    // These host devices are checked before the power test, so they stay reachable while the
    // switch is off.
    if (p == "/dev/null" || p == "/dev/urandom" || p == "/dev/zero") {
        m.target = Target::host;
        m.path = p;
        return m;
    }
    if (!powered.on) {
        m.error = EACCES;
        return m;
    }
    // Any other /dev name, including "/dev" itself, keeps the defaults: target denied, error
    // ENOENT.
    if (p == "/dev" || p.compare(0, 5, "/dev/") == 0) {
        std::string name = p.size() > 5 ? p.substr(5) : std::string();
        // Only a single digit is accepted, from 0 to I2C_BUSES-1. For example, "i2c-2" gives index
        // 2.
        if (name.size() == 5 && name.compare(0, 4, "i2c-") == 0 && name[4] >= '0' && name[4] < '0' + sim::I2C_BUSES) {
            m.target = Target::i2c;
            m.index = name[4] - '0';
        } else if (name.compare(0, 4, "mtd-") == 0 && sim::partition_index(name.substr(4)) >= 0) {
            m.target = Target::mtd;
            m.index = sim::partition_index(name.substr(4));
            m.path = sim::partition_path(powered.dir, m.index);
        } else if (name == "ttyS0") {
            m.error = console_serial_port(&m.path);
            if (m.error == 0)
                m.target = Target::tty;
        }
        return m;
    }
    m.target = Target::file;
    // "/" maps to DIR/root itself rather than DIR/root/.
    m.path = p == "/" ? powered.root : powered.root + p;
    return m;
}

std::string absolute_host(const std::string& host_path)
{
    std::string absolute = host_path;
    if (absolute.empty() || absolute[0] != '/') {
        // If getcwd fails, the result is an empty string.
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr)
            return std::string();
        absolute = std::string(cwd) + "/" + absolute;
    }
    return normalize(absolute);
}

std::string switch_name(const std::string& host_path)
{
    // Comparing against root + "/" keeps a sibling such as DIR/root2 from matching. For example,
    // DIR/root/user/x gives "/user/x".
    if (host_path.compare(0, powered.root.size() + 1, powered.root + "/") == 0)
        return host_path.substr(powered.root.size());
    return host_path;
}

}  // namespace sim::model
