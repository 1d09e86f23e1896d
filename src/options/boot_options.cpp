/*
 * Reads the boot loader's environment region out of flash and turns it into the global
 * boot_options. parse_boot_environment copies the bytes into a static string with every NUL turned
 * into a space, so one substring search can reach every entry. It then looks up each key and sets
 * its field; keys absent from the text leave their fields as they were.
 */
#include "options/boot_options.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/flash.h"

BootOptions boot_options;

namespace {

// Where the value of the first occurrence of `key` starts, or null. A plain substring
// search: the boot loader's own tools have always matched options this way.
const char* find_value(const char* text, const char* key)
{
    const char* hit = std::strstr(text, key);
    return hit == nullptr ? nullptr : hit + std::strlen(key);
}

bool has_prefix(const char* value, const char* prefix)
{
    return std::strncmp(value, prefix, std::strlen(prefix)) == 0;
}

// One "%d" conversion; values that do not fit an int are refused rather than truncated.
bool scan_decimal(const char* text, int& out)
{
    char* end = nullptr;
    // For example, "2345 ..." gives 2345; text that starts with no digits, or a value outside int
    // range, leaves gdb_port unchanged.
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || value < INT32_MIN || value > INT32_MAX)
        return false;
    out = static_cast<int>(value);
    return true;
}

// "%x:%x:%x:%x:%x:%x", with every number required to fit one byte: the stored text has room
// for exactly two digits per number.
bool scan_mac(const char* text, unsigned (&octets)[6])
{
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (*p != ':')
                return false;
            ++p;
        }
        char* end = nullptr;
        // For example, "0:1:2:a:b:c" is stored as "00:01:02:0a:0b:0c"; a group such as 100 refuses
        // the whole address.
        const unsigned long long value = std::strtoull(p, &end, 16);
        if (end == p || value > 0xFF)
            return false;
        octets[i] = static_cast<unsigned>(value);
        p = end;
    }
    return true;
}

} // namespace

void parse_boot_environment(const uint8_t* env, size_t length, BootOptions& options)
{
    // Static, so shared by every call; one byte longer than the read so the terminator always
    // fits.
    static std::array<char, BOOT_ENV_READ_LEN + 1> text;
    // Bytes beyond BOOT_ENV_READ_LEN are ignored.
    const size_t used = length < BOOT_ENV_READ_LEN ? length : BOOT_ENV_READ_LEN;
    for (size_t i = 0; i < used; ++i)
        text[i] = env[i] == 0 ? ' ' : static_cast<char>(env[i]);
    text[used] = '\0';

    if (const char* v = find_value(text.data(), "gdb="))
        options.gdb_enabled = has_prefix(v, "on") ? 1 : 0;
    if (const char* v = find_value(text.data(), "gdbserver=")) {
        options.gdbserver_enabled = has_prefix(v, "on") ? 1 : 0;
        // gdbserver=on also forces gdb_enabled on.
        if (options.gdbserver_enabled)
            options.gdb_enabled = 1;
    }
    if (const char* v = find_value(text.data(), "ethact="))
        options.eth_interface_digit = has_prefix(v, "TSEC1") ? '1' : '0';
    if (const char* v = find_value(text.data(), "gdbport=")) {
        int port = 0;
        if (scan_decimal(v, port))
            options.gdb_port = port;
    }
    if (const char* v = find_value(text.data(), "ethaddr=")) {
        unsigned o[6];
        if (scan_mac(v, o))
            std::snprintf(options.eth_addr, sizeof options.eth_addr, "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x", o[0],
                          o[1], o[2], o[3], o[4], o[5]);
    }
    if (const char* v = find_value(text.data(), "shell="))
        options.shell_enabled = has_prefix(v, "on") ? 1 : 0;
    if (const char* v = find_value(text.data(), "memchk="))
        options.memchk_enabled = has_prefix(v, "on") ? 1 : 0;
    if (const char* v = find_value(text.data(), "diagnostics="))
        options.rescue_requested = has_prefix(v, "rescue") ? 1 : 0;
    if (const char* v = find_value(text.data(), "lowsec="))
        options.lowsec_override = has_prefix(v, "grantedall") ? 1 : 0;
    if (const char* v = find_value(text.data(), "diagnostics="))
        options.diags_requested = has_prefix(v, "diags") ? 1 : 0;
}

int read_boot_options()
{
    static std::array<uint8_t, BOOT_ENV_READ_LEN> raw;
    // When the read fails, boot_options keeps its previous values and 0 is returned.
    if (flash_partition_read(raw.data(), flash_partition_table[MTD_UBOOTENV], BOOT_ENV_READ_OFFSET,
                             BOOT_ENV_READ_LEN) != 0)
        return 0;
    parse_boot_environment(raw.data(), raw.size(), boot_options);
    return 1;
}
