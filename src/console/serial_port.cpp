#include "console/serial_port.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>

#include "platform/os.h"

namespace {

constexpr const char* SERIAL_PORT = "/dev/ttyS0";
// A reminder about every 11 seconds of waiting.
constexpr int POLLS_PER_REMINDER = 11;

// The console's own settings, kept from begin to end of one download.
termios saved_settings{};

enum class Poll { wanted, other, hung_up };

Poll poll_for(int port, uint8_t wanted)
{
    uint8_t byte = 0;
    const ssize_t count = os_read(port, &byte, 1);
    if (count == 1)
        return byte == wanted ? Poll::wanted : Poll::other;
    // Nothing typed yet reads as EAGAIN on the non-blocking port; anything else is a line
    // that is gone, and waiting on it would never end.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Poll::other;
    return Poll::hung_up;
}

// 1 when the wanted byte came, 0 when the line hung up.
int wait_for_key(int port, uint8_t wanted, const char* reminder)
{
    int failed = 0;
    for (;;) {
        const Poll result = poll_for(port, wanted);
        if (result == Poll::wanted)
            return 1;
        if (result == Poll::hung_up)
            return 0;
        os_sleep(1);
        if (++failed % POLLS_PER_REMINDER == 0) {
            std::printf("%s", reminder);
            std::fflush(stdout);
        }
    }
}

void restore_saved(int port)
{
    os_tcdrain(port);
    os_tcflush(port, TCIOFLUSH);
    os_tcsetattr(port, TCSADRAIN, &saved_settings);
    os_tcflow(port, TCOON);
}

} // namespace

int serial_download_begin()
{
    std::fflush(stdout);
    const int port = os_open(SERIAL_PORT, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port < 0) {
        std::perror("Can't open serial port!");
        return -1;
    }
    std::printf("       Change the baud rate to 115200 bps and hit the <ENTER> key\n");
    std::printf("       before initiating the download.\n");
    std::fflush(stdout);

    os_tcdrain(port);
    os_tcflush(port, TCIOFLUSH);
    os_tcgetattr(port, &saved_settings);

    termios download = saved_settings;
    cfsetispeed(&download, B115200);
    cfsetospeed(&download, B115200);
    download.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
    download.c_cflag |= CS8;
    download.c_iflag = IGNBRK;
    download.c_oflag = 0;
    download.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    os_tcsetattr(port, TCSADRAIN, &download);
    os_tcflow(port, TCOON);

    if (wait_for_key(port, '\r',
                     "\r\n    ... Waiting for the <Enter> key to be hit before the download can start...\r") == 0) {
        restore_saved(port);
        os_close(port);
        return -1;
    }
    return port;
}

void serial_download_end(int port)
{
    if (port < 0)
        return;
    std::printf("       Change the baud rate back to 9600 bps, hit the <ENTER> key");
    std::fflush(stdout);
    restore_saved(port);
    wait_for_key(port, '\n', "\r\n    ... Waiting for the <ENTER> key to be hit...\r");
}
