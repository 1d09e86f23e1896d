// A fresh simulated switch per test: created in a temporary directory, attached as at power-up,
// with sleeps not waiting (IMGMGR_SIM_TIMESCALE=0), removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/sim_control.h"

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

class SimSwitchTest : public ::testing::Test {
protected:
    // Tests that need a different switch override this before SetUp runs.
    virtual SimSwitchOptions switch_options() const { return SimSwitchOptions{}; }

    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/imgmgr-switch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
        cwd_ = std::filesystem::current_path();
        dir_ = pattern;
        std::string error;
        ASSERT_TRUE(sim_create(dir_, switch_options(), &error)) << error;
        setenv("IMGMGR_SIM_TIMESCALE", "0", 1);
        sim_attach(dir_);
    }

    void TearDown() override
    {
        sim_detach();
        std::error_code ec;
        std::filesystem::current_path(cwd_, ec);
        std::filesystem::remove_all(dir_, ec);
    }

    // DIR/root + a switch path, e.g. host("/user/images/image1").
    std::string host(const std::string& switch_path) const { return sim_root(dir_) + switch_path; }
    std::vector<std::string> records(const std::string& kind) const { return sim_records(dir_, kind); }

    std::string dir_;
    std::filesystem::path cwd_;
};
