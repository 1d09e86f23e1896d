#include <gtest/gtest.h>

#include <string>

#include "common/process.h"
#include "sim_fixture.h"

namespace {

using ShellCommandTest = SimSwitchTest;

// system() keeps SIGINT from the caller while a command runs: only the command's end tells.
TEST_F(ShellCommandTest, ACommandThatCtrlCEndedIsAnInterrupt)
{
    const struct {
        const char* command;
        int interrupted;
    } cases[] = {
        {"kill -INT $$", 1},                           // the shell itself killed by SIGINT
        {"exit 130", 1},                               // a shell that reports a child's SIGINT
        {"sh -c 'kill -INT $$'", 1},                 // a killed child, reported either way
        {"exit 1", 0},
        {"exit 2", 0},
        {"kill -TERM $$", 0},
        {"true", 0},
    };
    for (const auto& c : cases) {
        interrupt_requested = 0;
        run_shell_command(c.command);
        EXPECT_EQ(interrupt_requested, c.interrupted) << c.command;
    }
    interrupt_requested = 0;
}

}  // namespace
