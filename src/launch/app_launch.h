// Starting the application unpacked from a checked image, and the local debugger it may run under.
#pragma once

// Unpacks /tmp/corvaimage.tar.gz into /tmp, runs the application's install script and
// environment file, and starts it in the mode the boot-loader options ask for. With
// `diagnostics` set, the archive's mpdiag.elf.strip takes the place of the application.
// Never returns: the application replaces the process, or the switch reboots.
[[noreturn]] void launch_application(int diagnostics);

// Copies the debugger out of the slot other than `booted_slot` (1 or 2) into /tmp/gdb.
// 1 when /tmp/gdb is ready, 0 otherwise.
int extract_gdb(int booted_slot);

// Sets the variables of an env-setup file: whitespace-separated words of at most 511
// characters, taken as name and value pairs; a last unpaired name gets the empty value.
// 1 applied, 0 when the file cannot be read.
int apply_env_setup(const char* path);

inline constexpr const char* APP_TARBALL_PATH = "/tmp/corvaimage.tar.gz";
