// Operator text that reaches shell commands and settings: the shell word, the MAC address
// check and the usable-address rule.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "common/process.h"
#include "rescue/network.h"

namespace {

// What a real shell makes of `echo WORD`: the text it passes on, and that nothing else ran.
std::string echoed_by_busybox(const std::string& word, const std::string& witness)
{
    // The operator text is quoted by shell_word as the argument of echo, then the whole echo
    // command is quoted again, so busybox sh gets it as the one script of -c; stderr is merged so
    // any shell error also shows in the returned text.
    const std::string command = "cd /tmp && /usr/bin/busybox sh -c " + shell_word("echo " + word) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    size_t n;
    // Reads the command's output in chunks until fread returns zero at the end of the data.
    while (pipe != nullptr && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    if (pipe != nullptr)
        pclose(pipe);
    // The witness file can appear only if a touch inside the text ran as a command, so finding it
    // fails the test.
    EXPECT_NE(access(witness.c_str(), F_OK), 0) << "a command inside the text ran";
    return out;
}

TEST(ShellWord, OrdinaryNamesStayAsTheyAre)
{
    // Names made only of letters, digits and these punctuation marks come back from shell_word
    // unchanged.
    for (const char* name : {"image.img", "dir/sub/TXB5040_OS.img", "192.0.2.10", "a+b,c:d@e%f", "x-1_2"})
        EXPECT_EQ(shell_word(name), name);
}

TEST(ShellWord, AnythingElseReachesTheCommandAsOneLiteralWord)
{
    const std::string witness = "/tmp/imgmgr-shell-word-witness";
    // Removes a witness left by an earlier run, so finding it later is due to this run.
    std::remove(witness.c_str());
    const std::string hostile[] = {
        "x;touch " + witness,
        "$(touch " + witness + ")",
        "`touch " + witness + "`",
        "a b  c",
        "it's",
        "'quoted'; touch " + witness,
        "a|touch " + witness,
        "*",
        "",
        "tab\there",
    };
    for (const std::string& text : hostile) {
        const std::string word = shell_word(text);
        // Echo must print exactly the original text plus its newline, which also covers the empty
        // string, the tab and the lone glob character.
        EXPECT_EQ(echoed_by_busybox(shell_word(text), witness), text + "\n") << text;
        // Each of these texts must come back changed, that is quoted, the empty one included.
        EXPECT_NE(word, text) << "quoted: " << text;
    }
}

TEST(MacAddress, OnlySixHexGroupsJoinedByColons)
{
    struct Case {
        const char* text;
        int valid;
    };
    // Each group is one or two hex digits in either case; surrounding spaces, a trailing colon,
    // other separators, extra text and five or seven groups are all refused.
    const Case cases[] = {
        {"00:11:22:aa:BB:cc", 1}, {"0:1:2:3:4:5", 1}, {"a:b:c:d:e:f", 1},
        {"1:2:3:4:5:6;halt", 0},  {"1:2:3:4:5", 0},   {"1:2:3:4:5:6:7", 0},
        {"001:2:3:4:5:6", 0},     {"1:2:3:4:5:g", 0}, {"1::3:4:5:6", 0},
        {" 1:2:3:4:5:6", 0},      {"1:2:3:4:5:6 ", 0}, {"1-2-3-4-5-6", 0},
        {"", 0},                  {"1:2:3:4:5:6:", 0}, {"$(reboot)", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mac_address_text_valid(c.text), c.valid) << c.text;
}

TEST(IpAddress, FirstOctetZeroOrFrom240IsRefused)
{
    struct Case {
        const char* text;
        int usable;
    };
    // Only the first octet decides in these cases: 0 and 240 upward are refused, while 224 to 239
    // are still usable.
    const Case cases[] = {
        {"0.0.0.0", 0},       {"0.1.2.3", 0},     {"240.0.0.1", 0}, {"255.255.255.255", 0},
        {"1.0.0.0", 1},       {"127.0.0.1", 1},   {"224.0.0.1", 1}, {"239.255.255.255", 1},
        {"192.168.1.1", 1},   {"10.0.0.255", 1},
    };
    for (const Case& c : cases) {
        in_addr address{};
        // inet_aton stores the address in network byte order, and that is the form
        // ip_address_usable is given here.
        ASSERT_EQ(inet_aton(c.text, &address), 1) << c.text;
        EXPECT_EQ(ip_address_usable(address.s_addr), c.usable) << c.text;
    }
}

} // namespace
