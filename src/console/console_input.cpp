#include "console/console_input.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <signal.h>

#include "common/process.h"
#include "platform/os.h"

namespace {

constexpr int CONSOLE_FD = 0;
constexpr int ANSWER_WAIT_MS = 5000;
// Longest rest of an answered line that is thrown away (a terminal's line limit).
constexpr int ANSWER_LINE_MAX = 4096;

int input_ended = 0;
// The last edited line ended with the byte 0x03.
int line_broken = 0;

enum class ReadOutcome { key, nothing, ended };

enum class ByteRead { got, interrupted, empty, failed };

ByteRead read_byte(uint8_t* byte)
{
    const ssize_t count = os_read(CONSOLE_FD, byte, 1);
    if (count == 1)
        return ByteRead::got;
    if (count == 0)
        return ByteRead::empty;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return ByteRead::interrupted;
    return ByteRead::failed;
}

// A timed terminal read that returns nothing is a time-out, unless the line has hung up.
bool console_hung_up()
{
    pollfd console{CONSOLE_FD, POLLIN, 0};
    if (os_poll(&console, 1, 0) <= 0)
        return false;
    return (console.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Not a terminal (a pipe, a file, /dev/null): the time limit comes from poll, and an empty
// read is the end of the data.
ReadOutcome read_plain(uint8_t timeout, uint8_t* key)
{
    if (timeout != 0) {
        pollfd console{CONSOLE_FD, POLLIN, 0};
        const int ready = os_poll(&console, 1, timeout * 100);
        if (ready <= 0)
            return ReadOutcome::nothing;
    }
    switch (read_byte(key)) {
    case ByteRead::got:
        return ReadOutcome::key;
    case ByteRead::interrupted:
        return ReadOutcome::nothing;
    case ByteRead::empty:
    case ByteRead::failed:
        break;
    }
    return ReadOutcome::ended;
}

ReadOutcome read_terminal(uint8_t timeout, uint8_t* key)
{
    switch (read_byte(key)) {
    case ByteRead::got:
        return ReadOutcome::key;
    case ByteRead::interrupted:
        return ReadOutcome::nothing;
    case ByteRead::empty:
        // With VMIN 1 only a hang-up ends a read empty; with VMIN 0 it is the time limit.
        if (timeout != 0 && !console_hung_up())
            return ReadOutcome::nothing;
        return ReadOutcome::ended;
    case ByteRead::failed:
        break;
    }
    return ReadOutcome::ended;
}

enum class Wait { ready, interrupted, timed_out };

// Waits for the console's next byte, its end, or Ctrl-C. SIGINT is held while the flag is
// looked at and let in only by the wait itself, so a Ctrl-C pressed after the question was
// printed but before its read began abandons it instead of being lost until the next key.
Wait wait_for_byte(int timeout_ms)
{
    sigset_t sigint{};
    sigset_t saved{};
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    if (os_sigprocmask(SIG_BLOCK, &sigint, &saved) != 0)
        return Wait::ready;
    Wait wait = Wait::ready;
    if (interrupt_requested) {
        wait = Wait::interrupted;
    } else {
        pollfd console{CONSOLE_FD, POLLIN, 0};
        const timespec limit{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000};
        const int ready = os_ppoll(&console, 1, timeout_ms < 0 ? nullptr : &limit, &saved);
        if (ready < 0 && errno == EINTR)
            wait = Wait::interrupted;
        else if (ready == 0)
            wait = Wait::timed_out;
    }
    const int saved_errno = errno;
    os_sigprocmask(SIG_SETMASK, &saved, nullptr);
    errno = saved_errno;
    return wait;
}

// A single-key question waits first, so that Ctrl-C not yet spent abandons it; the line
// editor reads on through Ctrl-C and its caller throws the finished line away.
ReadOutcome read_one(uint8_t timeout, uint8_t* key, bool terminal, bool interruptible)
{
    if (interruptible && wait_for_byte(timeout == 0 ? -1 : timeout * 100) != Wait::ready)
        return ReadOutcome::nothing;
    return terminal ? read_terminal(timeout, key) : read_plain(timeout, key);
}

void restore_settings(const termios& saved)
{
    // A SIGINT must not leave the console without echo.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (os_tcsetattr(CONSOLE_FD, TCSANOW, &saved) == 0 || errno != EINTR)
            return;
    }
}

ReadOutcome read_raw(uint8_t timeout, uint8_t* key, bool interruptible)
{
    *key = 0;
    std::fflush(stdout);

    termios saved{};
    ReadOutcome outcome = ReadOutcome::nothing;
    if (os_tcgetattr(CONSOLE_FD, &saved) != 0) {
        outcome = read_one(timeout, key, false, interruptible);
    } else {
        termios raw = saved;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VTIME] = timeout;
        raw.c_cc[VMIN] = timeout == 0 ? 1 : 0;
        if (os_tcsetattr(CONSOLE_FD, TCSANOW, &raw) == 0)
            outcome = read_one(timeout, key, true, interruptible);
        else
            outcome = read_one(timeout, key, false, interruptible);
        restore_settings(saved);
    }

    if (outcome != ReadOutcome::key)
        *key = 0;
    input_ended = outcome == ReadOutcome::ended ? 1 : 0;
    return outcome;
}

struct LineEdit {
    char* text;
    size_t size;
    size_t cursor;
    size_t length;
};

void echo_range(const LineEdit& line, size_t from)
{
    for (size_t i = from; i < line.length; ++i)
        console_echo(line.text[i]);
}

void echo_backspaces(size_t count)
{
    for (size_t i = 0; i < count; ++i)
        console_echo('\b');
}

void cursor_left(LineEdit& line)
{
    if (line.cursor == 0)
        return;
    --line.cursor;
    console_echo('\b');
}

void cursor_right(LineEdit& line)
{
    if (line.cursor == line.length)
        return;
    console_echo(line.text[line.cursor]);
    ++line.cursor;
}

// Removes the character under the cursor and redraws the rest, blanking the freed column.
void delete_at_cursor(LineEdit& line)
{
    if (line.cursor == line.length)
        return;
    std::memmove(line.text + line.cursor, line.text + line.cursor + 1, line.length - line.cursor);
    --line.length;
    echo_range(line, line.cursor);
    console_echo(' ');
    echo_backspaces(line.length - line.cursor + 1);
}

void backspace(LineEdit& line)
{
    if (line.cursor == 0)
        return;
    cursor_left(line);
    delete_at_cursor(line);
}

void insert_at_cursor(LineEdit& line, char c)
{
    // One byte always stays free for the terminating NUL.
    if (line.length + 1 >= line.size) {
        console_echo('\a');
        return;
    }
    std::memmove(line.text + line.cursor + 1, line.text + line.cursor, line.length - line.cursor + 1);
    line.text[line.cursor] = c;
    ++line.length;
    console_echo(c);
    echo_range(line, line.cursor + 1);
    echo_backspaces(line.length - line.cursor - 1);
    ++line.cursor;
}

// Handles a key outside escape sequences; true when the line is finished.
bool handle_plain_key(LineEdit& line, uint8_t key, int* escape)
{
    switch (key) {
    case 0x01:
        while (line.cursor != 0)
            cursor_left(line);
        return false;
    case 0x02:
        cursor_left(line);
        return false;
    case 0x03:
        // An abandoned line must not reach the caller as an answer, and the caller learns of
        // it as of a SIGINT, which a raw console does not generate.
        std::memset(line.text, 0, line.size);
        interrupt_requested = 1;
        line_broken = 1;
        std::fputs(" <break>\n", stdout);
        std::fflush(stdout);
        return true;
    case 0x04:
        delete_at_cursor(line);
        return false;
    case 0x06:
        cursor_right(line);
        return false;
    case 0x08:
    case 0x7F:
        backspace(line);
        return false;
    case 0x0A:
    case 0x0D:
        console_echo('\n');
        return true;
    case 0x1B:
        *escape = 1;
        return false;
    default:
        break;
    }
    if (key < 0x20)
        console_echo('\a');
    else
        insert_at_cursor(line, static_cast<char>(key));
    return false;
}

// The rest of an answered line would otherwise answer the next question.
void discard_rest_of_line()
{
    for (int i = 0; i < ANSWER_LINE_MAX; ++i) {
        pollfd console{CONSOLE_FD, POLLIN, 0};
        if (os_poll(&console, 1, 0) <= 0 || (console.revents & POLLIN) == 0)
            return;
        uint8_t byte = 0;
        if (read_byte(&byte) != ByteRead::got || byte == '\n')
            return;
    }
}

} // namespace

uint8_t console_read_key(uint8_t timeout)
{
    uint8_t key = 0;
    read_raw(timeout, &key, true);
    return key;
}

uint8_t console_get_key()
{
    return console_read_key(0);
}

void console_echo(char c)
{
    std::putchar(static_cast<unsigned char>(c));
    std::fflush(stdout);
}

char* console_read_line(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return buffer;
    std::memset(buffer, 0, size);
    line_broken = 0;
    LineEdit line{buffer, size, 0, 0};
    int escape = 0;

    for (;;) {
        uint8_t key = 0;
        read_raw(0, &key, false);
        if (key == 0 && console_input_ended()) {
            console_echo('\n');
            return buffer;
        }

        if (escape == 1) {
            escape = 0;
            if (key == '[') {
                escape = 2;
                continue;
            }
            if (key == 0x08 || key == 0x7F) {
                backspace(line);
                continue;
            }
        } else if (escape == 2) {
            if (std::isdigit(key) || key == ';')
                continue;
            escape = 0;
            if (key == 'C')
                cursor_right(line);
            else if (key == 'D')
                cursor_left(line);
            continue;
        }

        if (handle_plain_key(line, key, &escape))
            return buffer;
    }
}

int console_ask_line(char* buffer, size_t size)
{
    console_read_line(buffer, size);
    if (interrupt_requested || line_broken || console_input_ended()) {
        if (buffer != nullptr && size != 0)
            std::memset(buffer, 0, size);
        return 0;
    }
    return 1;
}

int console_read_answer(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    std::memset(buffer, 0, size);
    std::fflush(stdout);
    size_t length = 0;
    for (;;) {
        uint8_t byte = 0;
        const ByteRead read = wait_for_byte(-1) == Wait::interrupted ? ByteRead::interrupted : read_byte(&byte);
        switch (read) {
        case ByteRead::got:
            input_ended = 0;
            if (byte == '\n')
                return 1;
            if (byte == 0x03) {
                std::memset(buffer, 0, size);
                discard_rest_of_line();
                std::putchar('\n');
                std::fflush(stdout);
                return -1;
            }
            if (byte != '\r' && length + 1 < size)
                buffer[length++] = static_cast<char>(byte);
            continue;
        case ByteRead::interrupted:
            std::memset(buffer, 0, size);
            std::putchar('\n');
            std::fflush(stdout);
            return -1;
        case ByteRead::empty:
        case ByteRead::failed:
            break;
        }
        input_ended = 1;
        std::putchar('\n');
        std::fflush(stdout);
        return length > 0 ? 1 : 0;
    }
}

int console_confirm(const char* prompt, uint8_t timeout)
{
    std::printf("%s y/N? ", prompt);
    std::fflush(stdout);
    const uint8_t key = console_read_key(timeout);
    std::printf("%c\n", key);
    if (key == 0)
        return 0;
    return std::toupper(key) == 'Y' ? 1 : 0;
}

int console_ask_yes_no(const char* prompt)
{
    // The prompt is text, never a format.
    std::fputs(prompt, stdout);
    for (;;) {
        std::fputs("(y/n) ", stdout);
        std::fflush(stdout);

        pollfd console{CONSOLE_FD, POLLIN, 0};
        const int ready = os_poll(&console, 1, ANSWER_WAIT_MS);
        if (ready == 0) {
            std::printf("\nTimeout. Assuming \"no\".\n");
            std::fflush(stdout);
            return 0;
        }
        if (ready < 0) {
            // Ctrl-C during the wait: the operator wants out, which is no.
            std::putchar('\n');
            std::fflush(stdout);
            return 0;
        }

        uint8_t byte = 0;
        const ByteRead result = read_byte(&byte);
        if (result == ByteRead::interrupted)
            continue;
        if (result != ByteRead::got) {
            input_ended = 1;
            std::putchar('\n');
            std::fflush(stdout);
            return 0;
        }
        input_ended = 0;
        if (byte == 'y' || byte == 'n') {
            discard_rest_of_line();
            return byte == 'y' ? 1 : 0;
        }
    }
}

int console_input_ended()
{
    return input_ended;
}
