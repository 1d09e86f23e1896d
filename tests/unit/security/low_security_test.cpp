// Physical presence with answers from a pipe: how answers are read, a clock that cannot be
// read, and a marker that cannot be created.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "options/boot_options.h"
#include "common/process.h"
#include "device_fixture.h"
#include "hw/i2c.h"
#include "security/low_security.h"
#include "rescue/physical_presence.h"

namespace {

class PresenceTest : public DeviceTest {
protected:
    SimSwitchOptions switch_options() const override { return {.clock = "2026-12-05 12:00:07"}; }
    void SetUp() override
    {
        DeviceTest::SetUp();
        boot_options = BootOptions{};
        interrupt_requested = 0;
    }

    // A fresh switch at 12:00:07, powered up with this console input: the result and what was
    // printed. With `answer_from_led` the input stays open after `keys`, and the number of
    // blinks the LED made is typed once the count is asked for.
    // `fresh` false keeps the switch as the test prepared it, powered up already.
    std::pair<int, std::string> presence(const std::string& keys, bool answer_from_led = false, bool fresh = true)
    {
        i2c_close_all();
        if (fresh) {
            sim_detach();
            SimSwitchOptions options = switch_options();
            options.force = true;
            std::string error;
            EXPECT_TRUE(sim_create(dir_, options, &error)) << error;
            for (const std::string& fault : faults_)
                EXPECT_TRUE(sim_fault_set(dir_, fault, &error)) << error;
            sim_attach(dir_);
        }
        i2c_open_all();
        int input[2], output[2];
        EXPECT_EQ(pipe(input), 0);
        EXPECT_EQ(pipe(output), 0);
        EXPECT_EQ(write(input[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        if (!answer_from_led) {
            close(input[1]);
            input[1] = -1;
        }
        dup2(input[0], 0);
        close(input[0]);
        std::fflush(stdout);
        const int saved_stdout = dup(1);
        dup2(output[1], 1);
        close(output[1]);

        // The operator reads the console: the question for the count comes once the blinking is
        // over, so the count on the LED is final then, however fast the host runs.
        std::string out;
        std::thread console([this, &out, from = output[0], typist = input[1]]() mutable {
            char buffer[512];
            for (;;) {
                pollfd line{from, POLLIN, 0};
                // Nothing for two minutes: a broken build; the typist leaves so that it ends.
                if (poll(&line, 1, 120000) <= 0 && typist >= 0) {
                    close(typist);
                    typist = -1;
                    continue;
                }
                const ssize_t n = read(from, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                out.append(buffer, static_cast<size_t>(n));
                if (typist >= 0 && out.find("How many times did the LED blink? ") != std::string::npos) {
                    const std::string answer = std::to_string(blinks_since(0)) + "\r";
                    EXPECT_EQ(write(typist, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
                    close(typist);
                    typist = -1;
                }
            }
            if (typist >= 0)
                close(typist);
        });
        const int result = physical_presence_test();
        std::fflush(stdout);
        dup2(saved_stdout, 1);
        close(saved_stdout);
        console.join();
        close(output[0]);
        return {result, out};
    }

    size_t led_writes() const { return records("led").size(); }

    // Blinks of the blue LED (bit 6 of register 0x11 cleared, then set again) since `mark`.
    int blinks_since(size_t mark) const
    {
        const std::vector<std::string> leds = records("led");
        int count = 0;
        bool lit = true;
        for (size_t i = mark; i < leds.size(); ++i) {
            if (sim_record_field(leds[i], "reg") != "17")
                continue;
            const bool now = (std::stoi(sim_record_field(leds[i], "value")) & 0x40) != 0;
            count += now && !lit;
            lit = now;
        }
        return count;
    }
    bool marker() const { return std::filesystem::exists(host(LOWSEC_MARKER)); }

    std::vector<std::string> faults_;
};

const std::string CORRECT = "Correct. Physical presence established and low security mode enabled\n";

// The clock reads 12:00:07 when the key is pressed: seven blinks. Blanks before the number and
// words after it do not matter; no digits count as 0.
TEST_F(PresenceTest, AnswersAreReadAsDecimalNumbers)
{
    struct Case {
        const char* answer;
        bool right;
    };
    const Case cases[] = {{"7", true}, {"  7", true}, {"7 blinks", true}, {"07", true},
                          {"", false}, {"seven", false}, {"17", false}, {"-7", false}};
    for (const Case& c : cases) {
        const auto [result, out] = presence(std::string("y\r") + c.answer + "\r");
        EXPECT_EQ(blinks_since(0), 7) << c.answer;
        EXPECT_EQ(result, c.right ? 1 : 0) << c.answer;
        EXPECT_EQ(out.find(CORRECT) != std::string::npos, c.right) << c.answer;
        EXPECT_EQ(marker(), c.right) << c.answer;
        if (!c.right)
            EXPECT_NE(out.find("Incorrect. Try again (attempt 1 of 3)\n"), std::string::npos) << c.answer;
    }
}

// Without a clock the LED still blinks a count, and that count is the right answer.
TEST_F(PresenceTest, UnreadableClockStillGivesACountTheLedShows)
{
    faults_ = {"clock=unreadable"};
    for (int run = 0; run < 3; ++run) {
        const auto [result, out] = presence("y\r", true);
        const int seen = blinks_since(0);
        EXPECT_GE(seen, 1);
        EXPECT_LE(seen, 14);
        EXPECT_EQ(result, 1) << out;
        EXPECT_NE(out.find(CORRECT), std::string::npos) << out;
        EXPECT_TRUE(marker());
    }
}

// A marker that cannot be created is reported, and the mode is not announced.
TEST_F(PresenceTest, MarkerThatCannotBeCreatedIsReported)
{
    // The marker's name leads nowhere: it cannot be created, and it does not exist.
    std::filesystem::create_directories(host("/tmp"));
    std::filesystem::create_symlink("/nonexistent-imgmgr-dir/lowsec", host(LOWSEC_MARKER));
    const auto [result, out] = presence("y\r7\r", false, false);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.find(CORRECT), std::string::npos);
    EXPECT_NE(out.find("Correct, but low security mode could not be enabled: /tmp/lowsec cannot be created\n"),
              std::string::npos);
    EXPECT_EQ(low_security_mode_active(), 0);
}

} // namespace
