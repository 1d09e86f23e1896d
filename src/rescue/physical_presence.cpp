/*
 * Runs the console actions that low security mode gates. The physical-presence test either offers
 * to disable an active mode, or runs up to three rounds in which the blue location LED blinks a
 * count taken from the clock's seconds and the operator types that count. A right answer sets the
 * mode and confirms it by checking for the marker file; three wrong answers reboot the board. The
 * key wipe and the diagnostics boot each ask for confirmation first, and the diagnostics boot is
 * refused on a secured switch. Ctrl-C, seen as interrupt_requested or as the byte 3, abandons a
 * question.
 */
#include "rescue/physical_presence.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/process.h"
#include "console/console_input.h"
#include "hw/i2c.h"
#include "launch/rescue_boot.h"
#include "platform/handles.h"
#include "platform/os.h"
#include "security/low_security.h"
#include "security/signature_policy.h"

namespace {

// The rest value has this bit set and the lit value has it cleared. For example, a register value
// of 0x85 gives rest 0x45 and lit 0x05; bit 0x80 is dropped from both.
constexpr uint8_t LOCATION_LED_BIT = 0x40;
// A count below 11 is padded with periods where the LED stays at rest, so each round lasts at
// least 22 seconds.
constexpr int BLINK_PERIODS_MIN = 11;
constexpr int PRESENCE_ATTEMPTS = 3;
constexpr uint8_t CTRL_C = 0x03;

bool marker_exists()
{
    struct stat st = {};
    // Checking for the marker shows whether set_low_security_mode(1) actually took effect.
    return os_stat(LOWSEC_MARKER, &st) == 0;
}

// Ctrl-C reaches a raw console read as SIGINT or as the byte itself: either way the operator
// wants out.
bool interrupted(uint8_t key)
{
    return interrupt_requested || key == CTRL_C;
}

uint8_t ask_key(const char* question)
{
    std::printf("%s", question);
    std::fflush(stdout);
    const uint8_t key = console_get_key();
    std::printf("%c\n", key);
    return key;
}

// Blinks to count: the clock's seconds as the operator pressed the key, digit plus digit.
// A clock that cannot be read gives a random count, so the LED still shows one to answer.
int blink_count()
{
    uint8_t clock[RTC_REGISTER_COUNT] = {};
    if (rtc_read(clock) >= 0) {
        // The seconds register gives one digit per nibble. For example, 0x47 gives 4+7 = 11, and
        // 0x59 gives 14, the largest. A reading of 0x00 gives 0, which becomes 1 so the LED blinks
        // at least once.
        const int count = (clock[0] >> 4) + (clock[0] & 0x0F);
        return count == 0 ? 1 : count;
    }
    uint8_t random = 0;
    const UniqueFd source(os_open("/dev/urandom", O_RDONLY));
    if (!source.valid() || os_read(source.get(), &random, 1) != 1)
        return 14;
    // The result is 1 to 14, the same range the clock gives.
    return 1 + random % 14;
}

// One period of two seconds: the LED at `first` for a second, then at rest. false when Ctrl-C
// came before it began.
bool blink_period(uint8_t first, uint8_t rest)
{
    // Checked before each two-second period, so Ctrl-C ends the blinking within about two seconds.
    if (interrupt_requested)
        return false;
    std::printf(".");
    std::fflush(stdout);
    led_write(LED_LOCATION_REG, first);
    os_sleep(1);
    led_write(LED_LOCATION_REG, rest);
    os_sleep(1);
    return true;
}

int disable_question()
{
    const uint8_t key = ask_key("Switch is in low security mode. Confirm disabling Y/n? ");
    // A missing key or Ctrl-C leaves the mode unchanged and returns 0. N keeps the mode on; any
    // other key, including Enter, turns it off.
    if (key == 0 || interrupted(key))
        return 0;
    if (std::toupper(key) == 'N')
        return 1;
    set_low_security_mode(0);
    return 1;
}

} // namespace

int physical_presence_test()
{
    if (low_security_mode_active())
        return disable_question();

    const uint8_t start = ask_key("WARNING: the following test is used to determine physical presence and if completed "
                                  "will put the switch in low security mode.\nDo you wish to continue y/N? ");
    // Only y or Y starts the test; everything else, including no key, abandons it.
    if (start == 0 || std::toupper(start) != 'Y')
        return 0;

    uint8_t led = 0;
    led_read(LED_LOCATION_REG, &led);
    const uint8_t rest = static_cast<uint8_t>((led & 0x3F) | LOCATION_LED_BIT);
    const uint8_t lit = static_cast<uint8_t>(led & 0x3F);

    for (int attempt = 1; attempt <= PRESENCE_ATTEMPTS; ++attempt) {
        // The LED is set to rest at the start of each attempt, so blinks from a previous round do
        // not carry over.
        led_write(LED_LOCATION_REG, rest);
        const uint8_t key = ask_key("Hit a key to start the test. The blue location LED will blink a number of times.");
        // Nobody left to count, or the operator wants out.
        if (interrupted(key) || (key == 0 && console_input_ended()))
            return 0;

        // A new count is taken for each attempt.
        const int count = blink_count();
        for (int period = 0; period < count; ++period) {
            if (!blink_period(lit, rest))
                return 0;
        }
        for (int period = count; period < BLINK_PERIODS_MIN; ++period) {
            if (!blink_period(rest, rest))
                return 0;
        }

        std::printf("\nHow many times did the LED blink? ");
        std::fflush(stdout);
        char answer[8];
        console_read_line(answer, sizeof answer);
        // A Ctrl-C typed while answering abandons the test instead of counting as a wrong answer.
        if (interrupt_requested)
            return 0;
        if (answer[0] == '\0' && console_input_ended())
            return 0;

        // atoi gives 0 for text that is not a number, and the count is always at least 1, so such
        // text counts as a wrong answer.
        if (std::atoi(answer) == count) {
            set_low_security_mode(1);
            // Success is reported only if the marker file exists.
            if (!marker_exists()) {
                std::printf("Correct, but low security mode could not be enabled: %s cannot be created\n",
                            LOWSEC_MARKER);
                return 0;
            }
            std::printf("Correct. Physical presence established and low security mode enabled\n");
            return 1;
        }
        std::printf("Incorrect. Try again (attempt %d of %d)\n", attempt, PRESENCE_ATTEMPTS);
    }
    std::printf("Maximum number of test failed. Board is resetting\n");
    os_sleep(1);
    // Reached only after the third wrong answer.
    reboot_system();
}

int wipe_system_keys()
{
    std::printf("Confirm: wiping system keys y/N: ");
    std::fflush(stdout);
    const uint8_t key = console_get_key();
    std::printf("\n");
    // Only y or Y deletes the keys; any other key returns 1 and nothing is removed.
    if (std::toupper(key) != 'Y')
        return 1;
    // The shell expands the pattern; if no .pem files exist, rm reports the error and the message
    // below is still printed.
    run_shell_command("rm /user/*.pem");
    std::printf("System keys have been deleted. Reset the switch to complete the operation\n");
    return 1;
}

int run_standalone_diags()
{
    const int developer = developer_images_running();
    if (developer == 1)
        std::printf("NOTE: switch running developer signed images\n");
    // Refused only when the developer check gives 0 and low security mode is off.
    if (developer == 0 && low_security_mode_active() == 0) {
        std::printf("Standalone diags cannot be run on a secured switch\n");
        std::printf("Please establish physical presence first\n");
        return 0;
    }

    std::printf("Confirm: Erase filesystem? (all saved data, configuration, keys will be lost) y/N: ");
    std::fflush(stdout);
    const uint8_t key = console_get_key();
    std::printf("\n");
    // Ctrl-C stops before anything is erased. Any key other than Y skips the erase but still boots
    // the diagnostics image.
    if (interrupted(key))
        return 0;
    if (key != 0 && std::toupper(key) == 'Y') {
        std::printf("unmount filesystem\n");
        // /user is unmounted before its partition is erased, then remounted and given an empty
        // images directory.
        run_shell_command("/bin/umount /user &> /dev/null");
        std::printf("\nErasing filesystem for clean install\n");
        run_shell_command("flash_eraseall /dev/mtd-user-char");
        std::printf("Mounting...\n");
        run_shell_command("/bin/mount -o sync -t jffs2 /dev/mtd-user /user &> /dev/null");
        std::printf("creating default filesystem\n");
        run_shell_command("mkdir /user/images &> /dev/null");
    }
    std::printf("Booting diags image...\n");
    // The function returns 1 only if this boot comes back.
    boot_rescue_partition_image();
    return 1;
}
