// Start-up order of the image manager.
#pragma once

// The whole power-up, steps in their fixed order; never returns.
[[noreturn]] void run_boot_sequence();
// Its two halves: the devices, toolkit, boot-loader options, clock, /user and keys made ready;
// then the rest, from the boot loader's rescue and diagnostics requests to the slot boot.
void start_up_switch();
[[noreturn]] void boot_started_switch();

// 1 or 2, from the board controller's boot-slot register; anything else means slot 1.
int choose_boot_slot();
