// Start-up order of the image manager.
#pragma once

// The whole power-up, steps in their fixed order; never returns.
[[noreturn]] void run_boot_sequence();

// 1 or 2, from the board controller's boot-slot register; anything else means slot 1.
int choose_boot_slot();
