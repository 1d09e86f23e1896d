// The management port eth0, never the host's own interfaces: up or down as the stub ifconfig and
// dhclient left it (DIR/eth0-state, down at every power-up), its cable as `switchsim net` set it
// (DIR/eth0-cable, plugged unless unplugged). The link check's interface requests on a socket
// are answered from these; the stub tftp reaches the loopback servers mapped in DIR/tftp-servers
// through this port, so with the cable out they do not answer.
#pragma once

#include <string>

namespace sim::model {

// SIOCGIFINDEX, SIOCGIFFLAGS and SIOCETHTOOL (ETHTOOL_GLINK) for eth0.
int eth0_ioctl(unsigned long request, void* arg);
void eth0_power_up(const std::string& dir);

}  // namespace sim::model
