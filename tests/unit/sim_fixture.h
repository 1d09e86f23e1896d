// A fresh simulated switch per test: created in a temporary directory, attached as at power-up,
// with sleeps not waiting (IMGMGR_SIM_TIMESCALE=0), removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "sim/sim_control.h"
#include "tests/common/temporary_switch.h"

// The transcript records of one kind ("shell", "i2c", "led", "sleep", "power", "fault", "nor",
// "mtd-erase", "exec", "stub"), in order. Read fields with sim_record_field.
inline std::vector<std::string> sim_records(const std::string& dir, const std::string& kind)
{
    std::vector<std::string> out;
    for (const std::string& line : sim_transcript(dir))
        if (sim_record_field(line, "kind") == kind)
            out.push_back(line);
    return out;
}

// Runs body in a child process (a power cut or an exec ends the process) and returns its wait status.
template <typename Body>
int in_child(Body body)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

class SimSwitchTest : public ::testing::Test {
protected:
    // Tests that need a different switch override this before SetUp runs.
    virtual SimSwitchOptions switch_options() const { return SimSwitchOptions{}; }

    void SetUp() override
    {
        cwd_ = std::filesystem::current_path();
        std::string error;
        dir_ = create_temporary_switch("imgmgr-switch", switch_options(), &error);
        ASSERT_NE(dir_, "") << error;
    }

    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::current_path(cwd_, ec);
        remove_temporary_switch(dir_);
    }

    // DIR/root + a switch path, e.g. host("/user/images/image1").
    std::string host(const std::string& switch_path) const { return sim_root(dir_) + switch_path; }
    std::vector<std::string> records(const std::string& kind) const { return sim_records(dir_, kind); }
    // The command texts given to the shell, in order.
    std::vector<std::string> shell_commands() const
    {
        std::vector<std::string> commands;
        for (const std::string& r : records("shell"))
            commands.push_back(sim_record_field(r, "cmd"));
        return commands;
    }
    // A one-byte board register, and bytes of a flash partition, as the switch directory holds them.
    uint8_t reg(uint16_t r) const
    {
        uint8_t v = 0xEE;
        EXPECT_TRUE(sim_reg_read(dir_, r, &v, 1));
        return v;
    }
    std::vector<uint8_t> partition(const std::string& name, uint32_t offset, uint32_t length) const
    {
        std::vector<uint8_t> out(length);
        EXPECT_TRUE(sim_partition_read(dir_, name, offset, out.data(), length));
        return out;
    }

    std::string dir_;
    std::filesystem::path cwd_;
};
