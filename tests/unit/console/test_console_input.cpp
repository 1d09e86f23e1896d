// Console input on a real pseudo-terminal: the test types into the master side and reads
// back from it exactly what the operator sees. Assertions run after the console has been
// handed back, so that failure messages reach the test log and not the pseudo-terminal.
#include "console/console_input.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// A console operation that never returns ends the test binary instead of hanging the suite.
constexpr unsigned WATCHDOG_SECONDS = 60;

enum class Mode {
    raw,        // passes every byte as typed and shown: exact echo bytes, CR and 0x03 arrive
    cooked,     // a terminal's normal line mode: echo, signal keys, CR to LF, LF shown as CR LF
    line_quiet, // line mode without echo, so only the program's output shows
};

struct Pty {
    int master = -1;
    int slave = -1;
};

Pty open_pty(Mode mode)
{
    Pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0)
        return pty;
    const char* name = ptsname(pty.master);
    if (name == nullptr)
        return pty;
    pty.slave = open(name, O_RDWR | O_NOCTTY);
    termios t{};
    if (pty.slave < 0 || tcgetattr(pty.slave, &t) != 0)
        return pty;
    switch (mode) {
    case Mode::raw:
        t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        break;
    case Mode::cooked:
        t.c_iflag |= ICRNL;
        t.c_oflag |= OPOST | ONLCR;
        t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        break;
    case Mode::line_quiet:
        t.c_iflag |= ICRNL;
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_lflag |= ICANON;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        break;
    }
    tcsetattr(pty.slave, TCSANOW, &t);
    return pty;
}

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

void type(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

termios settings_of(int fd)
{
    termios t{};
    tcgetattr(fd, &t);
    return t;
}

bool same_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
        && a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Waits until the program has the terminal in its raw read mode, which on a console whose
// own mode is canonical means a key read is under way.
bool wait_raw(int slave)
{
    const auto limit = Clock::now() + 10s;
    while (Clock::now() < limit) {
        if ((settings_of(slave).c_lflag & ICANON) == 0)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

int pipe_holding(const std::string& bytes, bool close_writer, int* writer)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    type(fds[1], bytes);
    if (close_writer)
        close(fds[1]);
    else
        *writer = fds[1];
    return fds[0];
}

long long elapsed_ms(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

volatile std::sig_atomic_t sigint_seen = 0;
void note_sigint(int) { sigint_seen = 1; }

class ConsoleInput : public ::testing::Test {
protected:
    void SetUp() override { alarm(WATCHDOG_SECONDS); }

    void TearDown() override
    {
        detach();
        close_fd(console_.master);
        close_fd(console_.slave);
        close_fd(input_.master);
        close_fd(input_.slave);
        alarm(0);
    }

    // Puts a fresh pseudo-terminal on descriptors 0 and 1.
    void attach(Mode mode)
    {
        console_ = open_pty(mode);
        ASSERT_GE(console_.slave, 0) << "no pseudo-terminal";
        seen_.clear();
        std::fflush(stdout);
        saved_in_ = dup(0);
        saved_out_ = dup(1);
        dup2(console_.slave, 0);
        dup2(console_.slave, 1);
    }

    // Input from elsewhere; the output stays on the pseudo-terminal.
    void use_input(int fd)
    {
        dup2(fd, 0);
        close(fd);
    }

    void detach()
    {
        if (saved_in_ < 0)
            return;
        std::fflush(stdout);
        std::clearerr(stdout);
        dup2(saved_in_, 0);
        dup2(saved_out_, 1);
        close_fd(saved_in_);
        close_fd(saved_out_);
    }

    // Hands the console back and returns everything the operator saw.
    std::string finish()
    {
        detach();
        close_fd(console_.slave);
        read_console(2000ms, nullptr);
        return seen_;
    }

    bool wait_output(const std::string& text) { return read_console(10s, &text); }

    // Reads the master until text has been seen or, without text, until the slave is closed.
    bool read_console(std::chrono::milliseconds limit, const std::string* text)
    {
        const auto end = Clock::now() + limit;
        while (text == nullptr || seen_.find(*text) == std::string::npos) {
            const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || console_.master < 0)
                return false;
            pollfd p{console_.master, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                return false;
            char chunk[256];
            const ssize_t n = read(console_.master, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            seen_.append(chunk, static_cast<size_t>(n));
        }
        return true;
    }

    Pty console_;
    Pty input_;
    std::string seen_;
    int saved_in_ = -1;
    int saved_out_ = -1;
};

struct LineCase {
    const char* what;
    std::string typed;
    size_t size;
    std::string text;
    std::string shown;
};

TEST_F(ConsoleInput, LineEditorKeysEchoAndBuffer)
{
    const std::string full = "abcdefghijklmnopqr";
    const std::string kept = "abcdefghijklmnopq";
    const LineCase cases[] = {
        {"insert before the last character", "abc\x02X\r", 128, "abXc", "abc\bXc\b\n"},
        {"backspace after an insert", "abc\x02X\x7f\r", 128, "abc", "abc\bXc\b\bc \b\b\n"},
        {"two left arrows and Ctrl-D", "abc\x1b[D\x1b[D\x04\r", 128, "ac", "abc\b\bc \b\b\n"},
        {"up arrow changes nothing", "ab\x1b[Ac\r", 128, "abc", "abc\n"},
        {"delete key sequence is dropped", "ab\x1b[3~\r", 128, "ab", "ab\n"},
        {"right arrow", "ab\x02\x1b[C!\r", 128, "ab!", "ab\bb!\n"},
        {"full 18-byte line rings and keeps 17", full + "\r", 18, kept, kept + "\a\n"},
        {"deleting makes room for one more", full + "\x7f" "Z\r", 18, kept.substr(0, 16) + "Z",
         kept + "\a\b \bZ\n"},
        {"one-byte buffer holds nothing", "a\r", 1, "", "\a\n"},
        {"backspace and Ctrl-A at the start are silent", "\x7f\x08\x01x\r", 128, "x", "x\n"},
        {"CR ends the line", "a\r", 128, "a", "a\n"},
        {"LF ends the line", "a\n", 128, "a", "a\n"},
        {"Ctrl-A goes home", "abc\x01X\r", 128, "Xabc", "abc\b\b\bXabc\b\b\b\n"},
        {"Ctrl-F moves right, not past the end", "abc\x06\x01\x06\x06Z\r", 128, "abZc",
         "abc\b\b\babZc\b\n"},
        {"Ctrl-D at the end does nothing", "ab\x04\r", 128, "ab", "ab\n"},
        {"ESC then a printable inserts it", "\x1bq\r", 128, "q", "q\n"},
        {"ESC ESC stays in the escape", "a\x1b\x1b[Db\r", 128, "ba", "a\bba\b\n"},
        {"ESC then backspace", "ab\x1b\x7f\r", 128, "a", "ab\b \b\n"},
        {"other control keys ring", "\x05" "a\x15\r", 128, "a", "\aa\a\n"},
        {"8-bit characters are kept", "\xe9t\xe9\r", 128, "\xe9t\xe9", "\xe9t\xe9\n"},
        {"Ctrl-C abandons the line", "ab\x03", 128, "", "ab <break>\n"},
        {"Ctrl-C in the middle of a line", "abc\x02\x03", 128, "", "abc\b <break>\n"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        attach(Mode::raw);
        type(console_.master, c.typed);
        std::vector<char> buffer(c.size, 'Z');
        char* result = console_read_line(buffer.data(), buffer.size());
        const std::string shown = finish();
        close_fd(console_.master);

        EXPECT_EQ(result, buffer.data());
        EXPECT_EQ(std::string(buffer.data()), c.text);
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(c.text.size()), buffer.end(),
                                [](char b) { return b == 0; }))
            << "bytes after the text are not cleared";
        EXPECT_EQ(shown, c.shown);
    }
}

TEST_F(ConsoleInput, LineEditorWithoutRoomReadsNothing)
{
    attach(Mode::raw);
    type(console_.master, "k");
    char untouched = 'Z';
    char* result = console_read_line(&untouched, 0);
    const uint8_t next = console_read_key(0);
    const std::string shown = finish();

    EXPECT_EQ(result, &untouched);
    EXPECT_EQ(untouched, 'Z');
    EXPECT_EQ(next, 'k');
    EXPECT_EQ(shown, "");
}

TEST_F(ConsoleInput, LineEditorKeepsTextWhenTheConsoleHangsUp)
{
    attach(Mode::raw);
    input_ = open_pty(Mode::raw);
    ASSERT_GE(input_.slave, 0);
    use_input(input_.slave);
    input_.slave = -1;

    bool echoed = false;
    std::thread operator_side([&] {
        type(input_.master, "ab");
        echoed = wait_output("ab");
        close_fd(input_.master);
    });
    char buffer[128];
    console_read_line(buffer, sizeof buffer);
    const int ended = console_input_ended();
    operator_side.join();
    const std::string shown = finish();

    EXPECT_TRUE(echoed);
    EXPECT_STREQ(buffer, "ab");
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(shown, "ab\n");
}

// On a console that generates signals, Ctrl-C interrupts the pending read: the editor rings
// and goes on, and the terminal comes back in its own mode.
TEST_F(ConsoleInput, SigintDuringLineEntryRingsAndEntryGoesOn)
{
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = note_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &previous);
    sigint_seen = 0;

    attach(Mode::cooked);
    const termios before = settings_of(console_.slave);
    const pthread_t reader = pthread_self();
    bool synced = true;
    std::thread operator_side([&] {
        synced = wait_raw(console_.slave);
        std::this_thread::sleep_for(200ms);
        pthread_kill(reader, SIGINT);
        synced = wait_output("\a") && synced;
        synced = wait_raw(console_.slave) && synced;
        type(console_.master, "o");
        synced = wait_output("o") && synced;
        synced = wait_raw(console_.slave) && synced;
        type(console_.master, "\r");
    });
    char buffer[128];
    console_read_line(buffer, sizeof buffer);
    operator_side.join();
    const termios after = settings_of(console_.slave);
    const std::string shown = finish();
    sigaction(SIGINT, &previous, nullptr);
    const int handled = sigint_seen;

    EXPECT_TRUE(synced);
    EXPECT_EQ(handled, 1);
    EXPECT_STREQ(buffer, "o");
    EXPECT_EQ(shown, "\ao\r\n");
    EXPECT_TRUE(same_settings(before, after));
}

struct KeyCase {
    uint8_t timeout;
    std::string key;
};

// The key arrives while the read is waiting: returned as typed, not echoed by the terminal,
// and the terminal's line mode and echo are back afterwards.
TEST_F(ConsoleInput, RawKeyIsNotEchoedAndModeIsRestored)
{
    const KeyCase cases[] = {{0, "k"}, {30, "\xe9"}};
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.timeout));
        attach(Mode::cooked);
        const termios before = settings_of(console_.slave);
        bool synced = false;
        std::thread operator_side([&] {
            synced = wait_raw(console_.slave);
            type(console_.master, c.key);
        });
        const uint8_t key = console_read_key(c.timeout);
        operator_side.join();
        const termios after = settings_of(console_.slave);
        const std::string shown = finish();
        close_fd(console_.master);

        EXPECT_TRUE(synced);
        EXPECT_EQ(key, static_cast<uint8_t>(c.key[0]));
        EXPECT_EQ(shown, "");
        EXPECT_TRUE(same_settings(before, after));
        EXPECT_EQ(console_input_ended(), 0);
    }
}

TEST_F(ConsoleInput, RawKeyTimesOutWithNothingAndRestoresMode)
{
    attach(Mode::cooked);
    const termios before = settings_of(console_.slave);
    const auto start = Clock::now();
    const uint8_t key = console_read_key(3);
    const long long waited = elapsed_ms(start);
    const termios after = settings_of(console_.slave);
    const int ended = console_input_ended();
    finish();

    EXPECT_EQ(key, 0);
    EXPECT_EQ(ended, 0);
    EXPECT_GE(waited, 250);
    EXPECT_LT(waited, 3000);
    EXPECT_TRUE(same_settings(before, after));
}

// Standard input that is not a terminal (a pipe in CI): bytes are still read one by one, the
// time limit still holds, and only a real end of data counts as the end of input.
TEST_F(ConsoleInput, RawKeyFromAPipe)
{
    attach(Mode::raw);
    int writer = -1;
    use_input(pipe_holding("", false, &writer));
    const auto start = Clock::now();
    const uint8_t nothing = console_read_key(3);
    const long long waited = elapsed_ms(start);
    const int ended_while_open = console_input_ended();
    type(writer, "y");
    close_fd(writer);
    const uint8_t key = console_read_key(0);
    const uint8_t after_end = console_read_key(0);
    const int ended_at_end = console_input_ended();
    finish();

    EXPECT_EQ(nothing, 0);
    EXPECT_GE(waited, 250);
    EXPECT_EQ(ended_while_open, 0);
    EXPECT_EQ(key, 'y');
    EXPECT_EQ(after_end, 0);
    EXPECT_EQ(ended_at_end, 1);
}

enum class Source { dev_null, pipe_then_end, hung_up_terminal };

struct EndCase {
    const char* what;
    Source source;
    std::string line;
};

// At the end of input every operation answers at once: the editor returns what it has, the
// others answer no, and nothing claims a time-out.
TEST_F(ConsoleInput, EndOfInputAnswersAtOnce)
{
    const EndCase cases[] = {
        {"/dev/null", Source::dev_null, ""},
        {"pipe with a last line", Source::pipe_then_end, "xy"},
        {"hung-up terminal", Source::hung_up_terminal, ""},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.what);
        attach(Mode::raw);
        switch (c.source) {
        case Source::dev_null:
            use_input(open("/dev/null", O_RDONLY));
            break;
        case Source::pipe_then_end:
            use_input(pipe_holding(c.line, true, nullptr));
            break;
        case Source::hung_up_terminal:
            input_ = open_pty(Mode::cooked);
            close_fd(input_.master);
            use_input(input_.slave);
            input_.slave = -1;
            break;
        }
        const auto start = Clock::now();
        char buffer[128];
        console_read_line(buffer, sizeof buffer);
        const int line_ended = console_input_ended();
        const uint8_t key = console_read_key(30);
        const int key_ended = console_input_ended();
        const int confirmed = console_confirm("Install image anyway?", 30);
        const int answered = console_ask_yes_no("Load it? ");
        const long long waited = elapsed_ms(start);
        const std::string shown = finish();
        close_fd(console_.master);

        EXPECT_EQ(std::string(buffer), c.line);
        EXPECT_EQ(line_ended, 1);
        EXPECT_EQ(key, 0);
        EXPECT_EQ(key_ended, 1);
        EXPECT_EQ(confirmed, 0);
        EXPECT_EQ(answered, 0);
        EXPECT_LT(waited, 2500);
        EXPECT_EQ(shown, c.line + "\nInstall image anyway? y/N? \0\nLoad it? (y/n) \n"s);
    }
}

struct ConfirmCase {
    std::string typed;
    uint8_t timeout;
    int result;
    std::string shown;
};

TEST_F(ConsoleInput, ConfirmOnlyYesMeansYes)
{
    const ConfirmCase cases[] = {
        {"y", 0, 1, "y\n"},  {"Y", 0, 1, "Y\n"},  {"n", 0, 0, "n\n"},
        {"\r", 0, 0, "\r\n"}, {"x", 0, 0, "x\n"}, {"", 3, 0, "\0\n"s},
    };
    for (const ConfirmCase& c : cases) {
        SCOPED_TRACE(c.typed);
        attach(Mode::raw);
        type(console_.master, c.typed);
        const int result = console_confirm("Install image anyway?", c.timeout);
        const std::string shown = finish();
        close_fd(console_.master);

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(shown, "Install image anyway? y/N? " + c.shown);
    }
}

struct AskCase {
    std::string typed;
    int result;
    std::string shown;
};

// In line mode the answer is the first byte of the line; the rest of that line must not
// be left over to answer the next question.
TEST_F(ConsoleInput, AskYesNoTakesTheFirstLetterOfALine)
{
    const AskCase cases[] = {
        {"yes\n", 1, "Load it? (y/n) "},
        {"no\n", 0, "Load it? (y/n) "},
        {"\x04", 0, "Load it? (y/n) \n"},
    };
    for (const AskCase& c : cases) {
        SCOPED_TRACE(c.typed);
        attach(Mode::line_quiet);
        type(console_.master, c.typed);
        const int result = console_ask_yes_no("Load it? ");
        pollfd left{console_.slave, POLLIN, 0};
        const int leftover = poll(&left, 1, 0);
        const std::string shown = finish();
        close_fd(console_.master);

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(leftover, 0) << "input left over after the answer";
    }
}

TEST_F(ConsoleInput, AskYesNoAsksAgainUntilALowerCaseAnswer)
{
    attach(Mode::line_quiet);
    type(console_.master, "Y\n");
    bool asked_again = false;
    std::thread operator_side([&] {
        asked_again = wait_output("(y/n) (y/n) (y/n) ");
        type(console_.master, "y\n");
    });
    const int result = console_ask_yes_no("Load it? ");
    operator_side.join();
    const std::string shown = finish();

    EXPECT_TRUE(asked_again);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(shown, "Load it? (y/n) (y/n) (y/n) ");
}

TEST_F(ConsoleInput, AskYesNoInterruptedMeansNo)
{
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = note_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &previous);

    attach(Mode::line_quiet);
    const pthread_t reader = pthread_self();
    bool prompted = false;
    std::thread operator_side([&] {
        prompted = wait_output("(y/n) ");
        std::this_thread::sleep_for(300ms);
        pthread_kill(reader, SIGINT);
    });
    const auto start = Clock::now();
    const int result = console_ask_yes_no("Load it? ");
    const long long waited = elapsed_ms(start);
    operator_side.join();
    const std::string shown = finish();
    sigaction(SIGINT, &previous, nullptr);

    EXPECT_TRUE(prompted);
    EXPECT_EQ(result, 0);
    EXPECT_LT(waited, 4500);
    EXPECT_EQ(shown, "Load it? (y/n) \n");
}

// Ctrl-C that came after a question was printed but before its read began (the handler has
// set the flag, no key is there yet): a key question and an answer read are abandoned at once,
// the key typed later stays for the next read. The line editor reads on, as through a Ctrl-C
// during the line, and its caller throws the finished line away.
TEST_F(ConsoleInput, CtrlCBeforeTheReadBeganAbandonsTheQuestion)
{
    attach(Mode::cooked);
    std::thread operator_side([&] {
        std::this_thread::sleep_for(1s);
        type(console_.master, "y");
    });
    interrupt_requested = 1;
    const uint8_t abandoned_key = console_read_key(0);
    char answer[32];
    const int abandoned_answer = console_read_answer(answer, sizeof answer);
    operator_side.join();
    interrupt_requested = 0;
    const uint8_t next_key = console_read_key(0);

    interrupt_requested = 1;
    type(console_.master, "o\r");
    char line[16];
    console_read_line(line, sizeof line);
    const int still_flagged = interrupt_requested;
    interrupt_requested = 0;
    finish();

    EXPECT_EQ(abandoned_key, 0);
    EXPECT_EQ(abandoned_answer, -1);
    EXPECT_EQ(next_key, 'y');
    EXPECT_STREQ(line, "o");
    EXPECT_EQ(still_flagged, 1);
}

// Takes five seconds: the time limit of the question is real time.
TEST_F(ConsoleInput, AskYesNoTimesOutAfterFiveSeconds)
{
    attach(Mode::line_quiet);
    const auto start = Clock::now();
    const int result = console_ask_yes_no("Load it? ");
    const long long waited = elapsed_ms(start);
    const std::string shown = finish();

    EXPECT_EQ(result, 0);
    EXPECT_GE(waited, 4900);
    EXPECT_EQ(shown, "Load it? (y/n) \nTimeout. Assuming \"no\".\n");
}

} // namespace
