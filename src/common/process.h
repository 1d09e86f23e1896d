// What every subsystem of the image manager shares: the process-wide flags, shell commands, and
// the one way to give up. Below every subsystem, so none of them has to reach up into boot/.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>

// Set by the SIGINT handler; polled and cleared by the interactive loops.
extern volatile std::sig_atomic_t interrupt_requested;
// The board controller asked for USB handling and the stick's file system appeared.
extern uint8_t usb_stick_present;
// The boot attempt under way is the second one, on the other slot.
extern uint8_t fallback_boot;

// Ctrl-C sets interrupt_requested and interrupts a waiting console read; it never ends the program.
void install_sigint_handler();

// Runs a command text through the system shell, after flushing what the console still holds
// so that the command's own output appears in order. A command that Ctrl-C ended sets
// interrupt_requested, as a Ctrl-C at the console's prompt would.
int run_shell_command(const char* command);

// One word for a shell command line, taken literally whatever it holds: an ordinary file name
// or address (letters, digits and . _ - / + , : @ %) comes back as it is, anything else inside
// single quotes, so text typed at the console can never run a command of its own.
std::string shell_word(std::string_view text);

// Waits a second, asks the root filesystem to reboot, and ends the process.
[[noreturn]] void reboot_system();

// The other application slot of n: 2 for 1, else 1.
inline int other_slot(int slot) { return slot == 1 ? 2 : 1; }
