/*
 * Asks the operator at the console for management-port settings, applies them by running dhclient,
 * ifconfig and route through the shell, and then checks the result with socket ioctls.
 * network_setup is the usual path: ask_network_settings fills a NetworkSettings, and
 * apply_network_settings runs the commands and ends with mgmt_link_up. Each question loops until
 * it gets a valid answer, a q, or the end of input. The MAC address text is checked by
 * mac_address_text_valid before it reaches the shell.
 */
#include "rescue/network.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/process.h"
#include "console/console_input.h"
#include "platform/handles.h"
#include "platform/os.h"

namespace {

constexpr size_t ANSWER_SIZE = 128;
// Exactly six two-digit groups with their colons, plus the terminating NUL.
constexpr size_t MAC_ANSWER_SIZE = 18;
// The link check always looks at this name, whatever interface digit the settings carry.
constexpr const char* MGMT_PORT = "eth0";

// inet_ntoa returns a shared static buffer; copying it into a std::string keeps a second call from
// overwriting the text of the first.
std::string dotted(uint32_t address)
{
    in_addr a{};
    a.s_addr = address;
    return inet_ntoa(a);
}

void run_command(const std::string& command)
{
    run_shell_command(command.c_str());
}

} // namespace

int ip_address_usable(uint32_t address)
{
    const uint32_t first_octet = ntohl(address) >> 24;
    return first_octet != 0 && first_octet < 240 ? 1 : 0;
}

int ask_ip_address(const char* prompt, uint32_t* address, int required, int check)
{
    char line[ANSWER_SIZE];
    for (;;) {
        std::fputs(prompt, stdout);
        std::fflush(stdout);
        if (console_ask_line(line, sizeof line) == 0)
            return 0;
        // Any line that starts with q or Q counts as quitting, so "quit" also quits.
        if (line[0] == 'q' || line[0] == 'Q')
            return 0;
        // An empty optional answer returns 1 and leaves `address` as the caller set it; for the
        // settings that is 0, meaning "not given".
        if (line[0] == '\0' && !required)
            return 1;

        in_addr parsed{};
        if (inet_aton(line, &parsed) == 0) {
            std::printf("Invalid IP address. Try again please\n");
            continue;
        }
        if (check && !ip_address_usable(parsed.s_addr)) {
            std::printf("Invalid IP address %s. Try again please\n", line);
            continue;
        }
        *address = parsed.s_addr;
        return 1;
    }
}

int ask_network_settings(NetworkSettings* settings, int dhcp_offered)
{
    // Cleared first, so that a declined question or a missing dhclient falls through to the static
    // questions.
    settings->use_dhcp = 0;
    struct stat st{};
    if (dhcp_offered && os_stat("/bin/dhclient", &st) == 0) {
        std::printf("Confirm: Use DHCP for network configuration? y/N: ");
        std::fflush(stdout);
        char line[ANSWER_SIZE];
        if (console_ask_line(line, sizeof line) == 0)
            return 0;
        // Only an answer starting with y or Y chooses DHCP; an empty line keeps the static setup.
        if (std::toupper(static_cast<unsigned char>(line[0])) == 'Y')
            settings->use_dhcp = 1;
        std::printf("\n");
    }
    if (settings->use_dhcp)
        return 1;

    if (ask_ip_address("IP addr    :", &settings->address, 1, 1) == 0)
        return 0;
    if (ask_ip_address("Netmask    :", &settings->netmask, 0, 0) == 0)
        return 0;
    if (ask_ip_address("Gateway    :", &settings->gateway, 0, 1) == 0)
        return 0;
    return 1;
}

int apply_network_settings(const NetworkSettings* settings)
{
    const char digit = settings->interface_digit;
    if (settings->use_dhcp) {
        // With digit '0' this runs "dhclient -1 eth0".
        run_command(std::string("dhclient -1 eth") + digit);
        os_sleep(3);
    } else {
        const std::string port = std::string("eth") + digit;
        run_command("ifconfig " + port + " " + dotted(settings->address) + "\n");
        // A mask is applied with the interface taken down and then brought back up; with no mask,
        // ifconfig keeps whatever mask it chose for the address.
        if (settings->netmask != 0) {
            const std::string netmask = dotted(settings->netmask);
            std::printf("\tNetmask    : %s\n", netmask.c_str());
            run_command("ifconfig " + port + " down\n");
            run_command("ifconfig " + port + " netmask " + netmask + "\n");
            run_command("ifconfig " + port + " up\n");
        }
        os_sleep(5);
        if (settings->gateway != 0) {
            const std::string gateway = dotted(settings->gateway);
            std::printf("\tGateway    : %s\n", gateway.c_str());
            run_command("route add default gw " + gateway + "\n");
        }
        std::printf("Configuring management port...");
        // Twenty one-second steps, each printing a dot. With the 5-second and 1-second sleeps
        // around them, a static setup waits about 26 seconds before the link check.
        for (int step = 0; step < 20; ++step) {
            os_sleep(1);
            std::printf(".");
            std::fflush(stdout);
        }
        std::printf("\n");
        std::fflush(stdout);
        os_sleep(1);
    }

    if (mgmt_link_up(digit) == 0) {
        std::printf("Mgmt link not available. Quitting.\n");
        std::fflush(stdout);
        return 0;
    }
    return 1;
}

int network_setup(int dhcp_offered)
{
    NetworkSettings settings;
    if (ask_network_settings(&settings, dhcp_offered) == 0)
        return 0;
    return apply_network_settings(&settings);
}

int mgmt_link_up(char /*interface_digit*/)
{
    UniqueFd sock(os_socket(AF_INET, SOCK_DGRAM, 0));
    if (!sock.valid()) {
        std::printf("Raw Socket open error\n");
        return 0;
    }
    // Zero-initialised, so the strncpy below, which copies at most size-1 bytes, always leaves the
    // name terminated.
    ifreq request{};
    std::strncpy(request.ifr_name, MGMT_PORT, sizeof request.ifr_name - 1);
    // This only confirms that the interface exists; the index it returns is not used.
    if (os_ioctl(sock.get(), SIOCGIFINDEX, &request) < 0) {
        std::printf("Open Interface %s error.\n", MGMT_PORT);
        return 0;
    }
    if (os_ioctl(sock.get(), SIOCGIFFLAGS, &request) < 0) {
        std::printf("Open flags error.\n");
        return 0;
    }
    // The flags must be saved now, because ifr_flags and ifr_data share a union in ifreq, and
    // setting ifr_data below overwrites them.
    const short flags = request.ifr_flags;

    ethtool_value link{};
    link.cmd = ETHTOOL_GLINK;
    request.ifr_data = reinterpret_cast<char*>(&link);
    if (os_ioctl(sock.get(), SIOCETHTOOL, &request) < 0) {
        std::printf("EthTool GLINK error.\n");
        return 0;
    }
    const short wanted = IFF_UP | IFF_RUNNING;
    // The port must be both IFF_UP and IFF_RUNNING, and ETHTOOL_GLINK must report a carrier.
    return link.data != 0 && (flags & wanted) == wanted ? 1 : 0;
}

int mac_address_text_valid(const char* text)
{
    const char* p = text;
    // For example, "0:1a:2B:3:4:5" passes. "001:..." fails because its third character is not a
    // colon.
    for (int group = 0; group < 6; ++group) {
        if (group > 0 && *p++ != ':')
            return 0;
        int digits = 0;
        while (digits < 2 && std::isxdigit(static_cast<unsigned char>(*p))) {
            ++p;
            ++digits;
        }
        if (digits == 0)
            return 0;
    }
    // Any text after the sixth group, such as a seventh ":00", makes the address invalid.
    return *p == '\0' ? 1 : 0;
}

int set_mac_address()
{
    char line[MAC_ANSWER_SIZE];
    for (;;) {
        std::printf("MAC address (format nn:nn:nn:nn:nn:nn): ");
        std::fflush(stdout);
        if (console_ask_line(line, sizeof line) == 0)
            return 0;
        // Only exactly "q" quits here, unlike ask_ip_address, which accepts any line that starts
        // with q.
        if (std::strcmp(line, "q") == 0)
            return 0;
        if (mac_address_text_valid(line)) {
            // The text has passed validation, so only hexadecimal digits and colons reach the
            // shell.
            run_command(std::string("ifconfig eth0 hw ether ") + line + "\n");
            return 1;
        }
        std::printf("Invalid MAC address. Try again please\n");
    }
}
