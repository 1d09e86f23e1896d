// A simulated switch for tests of the device program's own code: whatever I2C buses and flash
// partitions a test opens are closed after it, and the console's input, which a test may take
// from a pipe, is given back.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "hw/flash.h"
#include "hw/i2c.h"
#include "platform/os.h"
#include "sim_fixture.h"

class DeviceTest : public SimSwitchTest {
protected:
    void SetUp() override
    {
        SimSwitchTest::SetUp();
        saved_stdin_ = dup(0);
    }

    void TearDown() override
    {
        dup2(saved_stdin_, 0);
        close(saved_stdin_);
        i2c_close_all();
        for (int& fd : flash_partition_table) {
            if (fd >= 0)
                os_close(fd);
            fd = -1;
        }
        SimSwitchTest::TearDown();
    }

    // Standard input holds these bytes, then ends.
    void console_input(const std::string& bytes)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fds[1]);
        dup2(fds[0], 0);
        close(fds[0]);
    }

private:
    int saved_stdin_ = -1;
};
