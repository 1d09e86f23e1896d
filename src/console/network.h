// Management-port configuration.
#pragma once

// Asks for the port settings and applies them; 0 when the questions were abandoned.
int network_setup(int dhcp_offered);
