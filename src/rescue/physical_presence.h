// The operator's actions at the console that image security guards: the physical-presence
// test that enables low security mode, the key wipe, and the gate in front of the diagnostics
// image.
#pragma once

// The operator counts the blue LED's blinks and types the number: 1 done (mode enabled, or the
// disabling question answered), 0 abandoned. Three wrong answers reset the board.
int physical_presence_test();
// Deletes the system key files after the operator confirms. Returns 1.
int wipe_system_keys();
// 0 refused on a secured switch, 1 when the diagnostics boot returned.
int run_standalone_diags();
