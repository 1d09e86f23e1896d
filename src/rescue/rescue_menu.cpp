#include "rescue/rescue_menu.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include "common/process.h"
#include "console/console_input.h"
#include "console/serial_port.h"
#include "install/installed_versions.h"
#include "install/installer.h"
#include "platform/os.h"
#include "rescue/network.h"
#include "rescue/physical_presence.h"

namespace {

constexpr size_t ANSWER_SIZE = 128;
constexpr const char* DOWNLOAD_PATH = "/tmp/image";
constexpr const char* USB_DIR = "/mnt/usb";
constexpr int TFTP_ATTEMPTS = 3;

bool file_exists(const char* path)
{
    struct stat st{};
    return os_stat(path, &st) == 0;
}

void print_menu()
{
    std::printf("Please select one of the following options:\n");
    std::printf("\t%c) Configure networking and tftp download an image\n", 'T');
    std::printf("\t%c) Use xmodem 1K to serial download an image\n", 'X');
    std::printf("\t%c) Physical presence (low security mode)\n", 'P');
    std::printf("\t%c) Reboot\n", 'R');
    std::printf("\t%c) Exit\n", 'E');
}

// The accepted letter, or 0 when the console's input has ended.
int ask_option()
{
    for (;;) {
        std::printf("\nOption? : ");
        std::fflush(stdout);
        const uint8_t key = console_get_key();
        std::printf("%c\n", key);
        std::fflush(stdout);
        if (interrupt_requested) {
            interrupt_requested = 0;
            continue;
        }
        if (key == 0) {
            if (console_input_ended())
                return 0;
            continue;
        }
        const int choice = std::toupper(key);
        if (std::strchr("TXUVRMPKDE", choice) != nullptr)
            return choice;
        std::printf("unknown option \"%c\". Please try again\n", choice);
    }
}

// Names the directory yields, directories left out, in the order of the listing.
std::vector<std::string> usb_files(const std::vector<std::string>& names)
{
    std::vector<std::string> files;
    for (const std::string& name : names) {
        struct stat st{};
        if (os_lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        files.push_back(name);
    }
    return files;
}

// The number at the start of a line as "%d" reads it (blanks and a sign first, anything after
// ignored): 1 with the number, 0 when the line holds none. A number past what an int holds lists
// no file, so it reads as 0 rather than wrapping round to another entry.
int read_file_number(const char* line, int* number)
{
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(line, &end, 10);
    if (end == line)
        return 0;
    *number = errno == ERANGE || value > INT_MAX || value < INT_MIN ? 0 : static_cast<int>(value);
    return 1;
}

// The chosen file number; 0 when the operator quit or the question was abandoned.
int ask_file_number()
{
    char line[ANSWER_SIZE];
    for (;;) {
        if (console_ask_line(line, sizeof line) == 0)
            return 0;
        if (line[0] == 'q' || line[0] == 'Q')
            return 0;
        int number = 0;
        if (read_file_number(line, &number))
            return number;
        std::printf("Invalid file number %s. Try again pleas\n", line);
    }
}

} // namespace

int tftp_rescue()
{
    std::printf("Performing TFTP rescue. Please answer the following questions (enter 'q' to quit):\n");
    NetworkSettings settings;
    if (ask_network_settings(&settings, 0) == 0)
        return 0;
    uint32_t server = 0;
    if (ask_ip_address("Server addr:", &server, 1, 1) == 0)
        return 0;

    char name[ANSWER_SIZE];
    for (;;) {
        std::printf("Image Filename: ");
        std::fflush(stdout);
        if (console_ask_line(name, sizeof name) == 0)
            return 0;
        if (std::strlen(name) >= 2)
            break;
        if (std::strcmp(name, "q") == 0)
            return 0;
        std::printf("Invalid filename. Try again please\n");
    }
    if (interrupt_requested)
        return 0;

    apply_network_settings(&settings);

    in_addr server_addr{};
    server_addr.s_addr = server;
    const std::string server_text = inet_ntoa(server_addr);
    // The name is the operator's text: it reaches tftp as one word and never as shell syntax.
    const std::string command =
        "tftp -g -r " + shell_word(name) + " -l " + DOWNLOAD_PATH + " " + shell_word(server_text) + "\n";
    bool received = false;
    for (int attempt = 1; attempt <= TFTP_ATTEMPTS; ++attempt) {
        if (interrupt_requested)
            return 0;
        std::printf("Installing image %s from TFTP server %s\n", name, server_text.c_str());
        // tftp keeps the local file it cannot replace (server refusal, time-out): only a file
        // this attempt wrote may be installed.
        os_remove(DOWNLOAD_PATH);
        run_shell_command(command.c_str());
        if (interrupt_requested) {
            // The operator stopped the transfer: what it left is part of an image at best.
            os_remove(DOWNLOAD_PATH);
            return 0;
        }
        if (file_exists(DOWNLOAD_PATH)) {
            received = true;
            break;
        }
        std::printf("Attempt %d/3 of tftp timed out\n", attempt);
        std::fflush(stdout);
        os_sleep(3);
    }
    if (!received) {
        std::printf("Tftp download failed. Aborting\n");
        return 0;
    }

    const int installed = install_image_file(DOWNLOAD_PATH, 0, 0);
    if (installed != 0)
        append_install_log(name, server_text.c_str());
    return installed;
}

int xmodem_rescue()
{
    std::printf("Running xmodem rescue.....\n");
    const int port = serial_download_begin();
    if (port < 0)
        return 0;
    // Whatever an earlier download left there is not what the operator sends now: only a file
    // the receiver wrote may be installed.
    os_remove(DOWNLOAD_PATH);
    run_shell_command("/usr/bin/rx /tmp/image");
    const bool received = file_exists(DOWNLOAD_PATH);
    serial_download_end(port);
    os_close(port);
    if (!received)
        return 0;

    const int installed = install_image_file(DOWNLOAD_PATH, 0, 0);
    if (installed != 0)
        append_install_log("image", "xmodem");
    return installed;
}

int usb_file_install()
{
    std::vector<std::string> names;
    if (os_list_dir(USB_DIR, names) != 0) {
        std::printf("Unable to open USB directory. Quitting\n");
        return 0;
    }
    os_chdir(USB_DIR);
    const std::vector<std::string> listed = usb_files(names);
    for (size_t i = 0; i < listed.size(); ++i)
        std::printf("\t%d: %s\n", static_cast<int>(i + 1), listed[i].c_str());
    std::printf("Choose file number to install (q to quit): ");
    std::fflush(stdout);
    const int choice = ask_file_number();
    os_chdir("/tmp");
    if (choice <= 0)
        return 0;

    // The choice is a number into a second walk, as the operator saw the first one.
    names.clear();
    if (os_list_dir(USB_DIR, names) != 0) {
        std::printf("Unable to re-open USB directory. Quitting\n");
        return 0;
    }
    os_chdir(USB_DIR);
    const std::vector<std::string> again = usb_files(names);
    os_chdir("/tmp");
    if (static_cast<size_t>(choice) > again.size())
        return 0;
    const std::string& file = again[static_cast<size_t>(choice) - 1];
    const std::string path = std::string(USB_DIR) + '/' + file;
    // Listed as the stick holds it, but only a regular file is read: a FIFO or a link to a
    // device would keep the installer waiting for ever.
    struct stat st{};
    if (os_stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::printf("Not a regular file: %s\n", file.c_str());
        return 0;
    }
    std::printf("Installing %s\n", file.c_str());

    const int installed = install_image_file(path.c_str(), 0, 0);
    if (installed != 0)
        append_install_log(path.c_str(), "USB");
    return installed;
}

int rescue_menu()
{
    std::printf("Entering Rescue Mode.\n");
    for (;;) {
        print_menu();
        const int choice = ask_option();
        switch (choice) {
        case 0:
        case 'E':
            return 1;
        case 'T':
            tftp_rescue();
            break;
        case 'X':
            xmodem_rescue();
            break;
        case 'U':
            usb_file_install();
            break;
        case 'V':
            show_installed_versions();
            break;
        case 'R':
            std::fflush(stdout);
            os_sleep(1);
            reboot_system();
        case 'M':
            set_mac_address();
            break;
        case 'P':
            physical_presence_test();
            break;
        case 'K':
            wipe_system_keys();
            break;
        case 'D':
            run_standalone_diags();
            break;
        default:
            break;
        }
        if (interrupt_requested)
            interrupt_requested = 0;
        // A console that is gone would otherwise run the menu forever.
        if (console_input_ended())
            return 1;
    }
}
