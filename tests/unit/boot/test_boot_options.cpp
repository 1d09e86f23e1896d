/*
 * Checks that parse_boot_environment turns a boot-loader environment into BootOptions fields.
 * environment builds the raw record, and parse runs the parser on a fresh BootOptions. A table of
 * cases, each a list of entries with the fields it should yield, feeds one parameterised test.
 * Three plain tests cover an erased partition and both edges of the read window.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "options/boot_options.h"

namespace {

// The environment as the boot loader stores it: NUL-separated entries, then erased flash.
std::vector<uint8_t> environment(const std::vector<std::string>& entries, size_t size = BOOT_ENV_READ_LEN)
{
    // Each entry ends in a NUL and one more NUL ends the list; the rest is 0xFF, as erased flash
    // reads. For {"gdb=on"} the record starts 67 64 62 3D 6F 6E 00 00 FF.
    std::vector<uint8_t> raw;
    for (const std::string& entry : entries) {
        raw.insert(raw.end(), entry.begin(), entry.end());
        raw.push_back(0);
    }
    raw.push_back(0);
    // resize also truncates when the entries outrun size, so a list too long for the window loses
    // its tail.
    raw.resize(size, 0xFF);
    return raw;
}

BootOptions parse(const std::vector<uint8_t>& raw)
{
    BootOptions options;
    parse_boot_environment(raw.data(), raw.size(), options);
    return options;
}

struct Expect {
    // These defaults are what an empty environment yields, as the "empty" case checks, so each
    // case states only the fields it changes.
    int gdb = 0;
    int gdbserver = 0;
    char eth_digit = '0';
    int gdb_port = 1234;
    const char* eth_addr = "00:E0:0C:02:00:FD";
    int shell = 0;
    int memchk = 0;
    int rescue = 0;
    int lowsec = 0;
    int diags = 0;
};

struct Case {
    const char* name;
    std::vector<std::string> entries;
    Expect expect;
};

Expect with(void (*change)(Expect&))
{
    // Applies change to a default Expect, so a case's lambda sets only the fields that differ.
    Expect e;
    change(e);
    return e;
}

// Entries are searched as text: a key is found inside a longer name or inside another entry's
// value, and only its first occurrence counts. "on" is a case-sensitive prefix test. Values that
// fail to parse, such as gdbport=abc, a MAC part above ff, or fewer than six parts, leave the
// default. Good ethaddr parts become two lower-case hex digits, so 0:1:2:a:b:FF reads
// 00:01:02:0a:0b:ff.
const std::vector<Case> CASES = {
    {"empty", {}, {}},
    {"gdbserver_forces_gdb", {"gdbserver=on", "gdb=off"}, with([](Expect& e) { e.gdb = 1; e.gdbserver = 1; })},
    {"gdbserver_off_leaves_gdb", {"gdb=on", "gdbserver=off"}, with([](Expect& e) { e.gdb = 1; })},
    {"on_is_a_prefix_test", {"gdb=only"}, with([](Expect& e) { e.gdb = 1; })},
    {"on_is_case_sensitive", {"gdb=On", "shell=ON"}, {}},
    {"first_occurrence_only", {"shell=off", "shell=on"}, {}},
    {"key_inside_longer_name", {"xgdb=on"}, with([](Expect& e) { e.gdb = 1; })},
    {"key_inside_other_value", {"bootargs=console=ttyS0 memchk=on"}, with([](Expect& e) { e.memchk = 1; })},
    {"diagnostics_rescue", {"diagnostics=rescue"}, with([](Expect& e) { e.rescue = 1; })},
    {"diagnostics_diags", {"diagnostics=diags"}, with([](Expect& e) { e.diags = 1; })},
    {"diagnostics_other", {"diagnostics=other"}, {}},
    {"ethact_tsec1", {"ethact=TSEC10"}, with([](Expect& e) { e.eth_digit = '1'; })},
    {"ethact_tsec2", {"ethact=TSEC2"}, {}},
    {"ethact_lower_case", {"ethact=tsec1"}, {}},
    {"gdbport_trailing_text", {"gdbport=2345x"}, with([](Expect& e) { e.gdb_port = 2345; })},
    {"gdbport_not_a_number", {"gdbport=abc"}, {}},
    {"gdbport_out_of_range", {"gdbport=99999999999"}, {}},
    {"ethaddr_rewritten", {"ethaddr=0:1:2:a:b:FF"}, with([](Expect& e) { e.eth_addr = "00:01:02:0a:0b:ff"; })},
    {"ethaddr_number_above_ff", {"ethaddr=0:1:2:a:b:100"}, {}},
    {"ethaddr_huge_number", {"ethaddr=0:1:2:a:b:100000000ff"}, {}},
    {"ethaddr_short", {"ethaddr=0:1:2:a:b"}, {}},
    {"lowsec_override", {"lowsec=grantedall"}, with([](Expect& e) { e.lowsec = 1; })},
    {"lowsec_partial", {"lowsec=granted"}, {}},
    {"shell_and_memchk", {"shell=on", "memchk=on"}, with([](Expect& e) { e.shell = 1; e.memchk = 1; })},
};

// Keeps the test's listing to the case name instead of the record's raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class BootOptionsTable : public ::testing::TestWithParam<Case> {};

TEST_P(BootOptionsTable, FieldsFollowTheEnvironment)
{
    const Case& c = GetParam();
    const BootOptions o = parse(environment(c.entries));
    EXPECT_EQ(o.gdb_enabled, c.expect.gdb);
    EXPECT_EQ(o.gdbserver_enabled, c.expect.gdbserver);
    EXPECT_EQ(o.eth_interface_digit, c.expect.eth_digit);
    EXPECT_EQ(o.gdb_port, c.expect.gdb_port);
    EXPECT_STREQ(o.eth_addr, c.expect.eth_addr);
    EXPECT_EQ(o.shell_enabled, c.expect.shell);
    EXPECT_EQ(o.memchk_enabled, c.expect.memchk);
    EXPECT_EQ(o.rescue_requested, c.expect.rescue);
    EXPECT_EQ(o.lowsec_override, c.expect.lowsec);
    EXPECT_EQ(o.diags_requested, c.expect.diags);
}

// The generated test names come from each case's name, so names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Environment, BootOptionsTable, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(BootOptions, ErasedPartitionGivesDefaults)
{
    // All-0xFF flash, as a never-written partition reads, must leave the defaults.
    const std::vector<uint8_t> erased(BOOT_ENV_READ_LEN, 0xFF);
    const BootOptions o = parse(erased);
    const BootOptions defaults;
    EXPECT_EQ(o.gdb_enabled, defaults.gdb_enabled);
    EXPECT_EQ(o.gdb_port, defaults.gdb_port);
    EXPECT_STREQ(o.eth_addr, defaults.eth_addr);
    EXPECT_EQ(o.rescue_requested, 0);
}

TEST(BootOptions, EntryEndingAtTheLastByteIsFound)
{
    std::vector<uint8_t> raw(BOOT_ENV_READ_LEN, 0xFF);
    const std::string entry = "shell=on";
    // The entry fills the window's last bytes with no NUL after it, so the parser must take an
    // entry ended by the window itself.
    raw[BOOT_ENV_READ_LEN - entry.size() - 1] = 0;
    std::memcpy(raw.data() + BOOT_ENV_READ_LEN - entry.size(), entry.data(), entry.size());
    EXPECT_EQ(parse(raw).shell_enabled, 1);
}

TEST(BootOptions, NothingBeyondTheWindowIsRead)
{
    // The buffer runs 16 bytes past the window and parse passes its full size, yet an entry placed
    // after BOOT_ENV_READ_LEN must not be seen.
    std::vector<uint8_t> raw = environment({}, BOOT_ENV_READ_LEN + 16);
    const std::string entry = "shell=on";
    std::memcpy(raw.data() + BOOT_ENV_READ_LEN + 1, entry.data(), entry.size());
    EXPECT_EQ(parse(raw).shell_enabled, 0);
}

} // namespace
