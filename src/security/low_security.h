// Low security mode: on while the boot loader's override is set, or while the marker file made
// by the physical-presence test exists (it lives in /tmp, so until the next power-up).
#pragma once

// 1 when low security mode is on: the boot loader's override (announced on every query) or
// the marker file.
int low_security_mode_active();
// 1 creates the marker file, 0 removes it. Returns 0.
int set_low_security_mode(int on);

// Its existence alone turns the mode on; the content is never read.
constexpr const char* LOWSEC_MARKER = "/tmp/lowsec";
