// Physical presence with answers from a pipe: how answers are read, a clock that cannot be
// read, and a marker that cannot be created.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "boot/boot_options.h"
#include "common/process.h"
#include "hw/i2c.h"
#include "security/low_security.h"
#include "security/physical_presence.h"
#include "sim_fixture.h"

namespace {

class PresenceTest : public SimSwitchTest {
protected:
    SimSwitchOptions switch_options() const override
    {
        SimSwitchOptions options;
        options.clock = "2026-12-05 12:00:07";
        return options;
    }
    void SetUp() override
    {
        SimSwitchTest::SetUp();
        boot_options = BootOptions{};
        interrupt_requested = 0;
        saved_stdin_ = dup(0);
    }
    void TearDown() override
    {
        dup2(saved_stdin_, 0);
        close(saved_stdin_);
        i2c_close_all();
        SimSwitchTest::TearDown();
    }

    // A fresh switch at 12:00:07, powered up with this console input: the result and what was
    // printed. With `answer_from_led` the input stays open after `keys`, and the number of
    // blinks the LED made is typed once the blinking is over.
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
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        std::thread typist;
        if (answer_from_led) {
            typist = std::thread([this, writer = fds[1]] {
                // Eleven periods of two writes each, at least: then the question is asked.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (led_writes() < 1 + 2 * 11 && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const std::string answer = std::to_string(blinks_since(0)) + "\r";
                EXPECT_EQ(write(writer, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
                close(writer);
            });
        } else {
            close(fds[1]);
        }
        dup2(fds[0], 0);
        close(fds[0]);
        testing::internal::CaptureStdout();
        const int result = physical_presence_test();
        std::string out = testing::internal::GetCapturedStdout();
        if (typist.joinable())
            typist.join();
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

    int saved_stdin_ = -1;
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
