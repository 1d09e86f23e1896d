// The management port eth0 (see eth0.h).
#include "sim/models/eth0.h"

#include <cerrno>
#include <cstring>

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "sim/models/power.h"
#include "sim/switch_dir.h"

namespace sim::model {

// Each request reads the port's state afresh from DIR/eth0-state and DIR/eth0-cable. The port is
// up only when the state file holds exactly "up". It has a link only when it is up and the cable
// file does not say "unplugged", so a port that is down reports no link even with its cable in.
int eth0_ioctl(unsigned long request, void* arg)
{
    ifreq* request_data = static_cast<ifreq*>(arg);
    if (request_data == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Any name other than eth0 fails with ENODEV, so no request ever reaches the host's own
    // interfaces.
    if (std::strncmp(request_data->ifr_name, "eth0", IFNAMSIZ) != 0) {
        errno = ENODEV;
        return -1;
    }
    const bool up = read_word(eth0_state_path(powered.dir), "down") == "up";
    const bool link = up && read_word(eth0_cable_path(powered.dir), "plugged") != "unplugged";
    switch (request) {
    case SIOCGIFINDEX:
        // The index is the fixed value 2, whatever the state files hold.
        request_data->ifr_ifindex = 2;
        return 0;
    case SIOCGIFFLAGS:
        request_data->ifr_flags = static_cast<short>(IFF_BROADCAST | IFF_MULTICAST | (up ? IFF_UP : 0) |
                                                     (link ? IFF_RUNNING : 0));
        return 0;
    case SIOCETHTOOL: {
        // ifr_data points at the caller's ethtool_value. Only ETHTOOL_GLINK is answered, with data
        // 1 for a link and 0 without one.
        auto* value = reinterpret_cast<ethtool_value*>(request_data->ifr_data);
        if (value == nullptr || value->cmd != ETHTOOL_GLINK) {
            errno = EOPNOTSUPP;
            return -1;
        }
        value->data = link ? 1 : 0;
        return 0;
    }
    // Every other request fails with ENOTTY.
    default:
        errno = ENOTTY;
        return -1;
    }
}

// Removing the state file makes the port read as down until something writes "up" again. The cable
// file is left as it was.
void eth0_power_up(const std::string& dir) { ::unlink(eth0_state_path(dir).c_str()); }

}  // namespace sim::model
