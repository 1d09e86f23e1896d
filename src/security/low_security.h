// Low security mode, the physical-presence test and the destructive rescue actions.
#pragma once

// 1 when low security mode is on: the boot loader's override (announced on every query) or
// the marker file.
int low_security_mode_active();
// 1 creates the marker file, 0 removes it. Returns 0.
int set_low_security_mode(int on);
// The operator counts the blue LED's blinks and types the number: 1 done (mode enabled, or the
// disabling question answered), 0 abandoned. Three wrong answers reset the board.
int physical_presence_test();
// Deletes the system key files after the operator confirms. Returns 1.
int wipe_system_keys();
// 0 refused on a secured switch, 1 when the diagnostics boot returned.
int run_standalone_diags();

// Its existence alone turns the mode on; the content is never read.
constexpr const char* LOWSEC_MARKER = "/tmp/lowsec";
