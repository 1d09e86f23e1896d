// Start-up order of the image manager, the process-wide flags, and the one way to give up.
#pragma once

#include <csignal>
#include <cstdint>

// Set by the SIGINT handler; polled and cleared by the interactive loops.
extern volatile std::sig_atomic_t interrupt_requested;
// The board controller asked for USB handling and the stick's file system appeared.
extern uint8_t usb_stick_present;
// The boot attempt under way is the second one, on the other slot.
extern uint8_t fallback_boot;

// The whole power-up, steps in their fixed order; never returns.
[[noreturn]] void run_boot_sequence();

// Waits a second, asks the root filesystem to reboot, and ends the process.
[[noreturn]] void reboot_system();

// 1 or 2, from the board controller's boot-slot register; anything else means slot 1.
int choose_boot_slot();

// The other application slot of n: 2 for 1, else 1.
inline int other_slot(int slot) { return slot == 1 ? 2 : 1; }

void install_sigint_handler();

// Runs a command text through the system shell, after flushing what the console still holds
// so that the command's own output appears in order.
int run_shell_command(const char* command);
