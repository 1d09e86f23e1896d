#include "console/network.h"

// Placeholder until network configuration is built: nothing is configured.
int network_setup(int /*dhcp_offered*/)
{
    return 0;
}
