// Management-port configuration: the operator's settings for eth0, applied with the root
// filesystem's network utilities, and the link check that tells whether they worked.
#pragma once

#include <cstdint>

// Addresses are IPv4 in network byte order; 0 means "not given" for the netmask and gateway.
struct NetworkSettings {
    char interface_digit = '0';
    uint8_t use_dhcp = 0;
    uint32_t address = 0;
    uint32_t netmask = 0;
    uint32_t gateway = 0;
};

// Asks for the settings (DHCP only when offered and /bin/dhclient exists) and applies them:
// the result of apply_network_settings, 0 when the questions were abandoned.
int network_setup(int dhcp_offered);
// 1 complete, 0 abandoned (q, Ctrl-C, end of input).
int ask_network_settings(NetworkSettings* settings, int dhcp_offered);
// Asks until the line is an address (usable, when `check`); an empty line keeps `address` when
// not `required`. 1 answered, 0 the operator quit.
int ask_ip_address(const char* prompt, uint32_t* address, int required, int check);
// Runs the configuration commands, waits for the port, then checks the link: 1 up, 0 not.
int apply_network_settings(const NetworkSettings* settings);
// 1 when eth0 is up, running and has a link. The digit is not used: the port is always eth0.
int mgmt_link_up(char interface_digit);
// 0 for addresses whose first octet is 0 or 240 and above, else 1.
int ip_address_usable(uint32_t address);
// Asks for a MAC address and applies it to eth0: 1 applied, 0 abandoned.
int set_mac_address();
// 1 when the text is six groups of one or two hexadecimal digits joined by colons, nothing else.
int mac_address_text_valid(const char* text);
