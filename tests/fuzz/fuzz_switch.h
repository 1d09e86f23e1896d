// The simulated switch of the fuzz targets that run device code on one: made once at start-up
// in a temporary directory, never the host's /user, /tmp or devices, and removed at exit. Its
// devices are opened and the toolkit set up as the boot does before the first image is
// checked; the console's questions read the end of input at once, and answers go nowhere.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "crypto/toolkit.h"
#include "fuzz_support.h"
#include "hw/flash.h"
#include "hw/i2c.h"
#include "sim/sim_control.h"
#include "tests/common/temporary_switch.h"

inline std::string fuzz_switch_dir;

// A switch that cannot be made is a finding of `target`.
inline void fuzz_switch_start(const char* target, const SimSwitchOptions& options)
{
    std::string error;
    fuzz_switch_dir = create_temporary_switch("imgmgr-fuzz-switch", options, &error);
    if (fuzz_switch_dir.empty())
        fuzz_finding(target, error.c_str());
    std::atexit([] { remove_temporary_switch(fuzz_switch_dir); });

    const int null_in = open("/dev/null", O_RDONLY);
    const int null_out = open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0 || dup2(null_in, STDIN_FILENO) < 0 || dup2(null_out, STDOUT_FILENO) < 0)
        fuzz_finding(target, "cannot point the console at /dev/null");
    close(null_in);
    close(null_out);

    i2c_open_all();
    flash_open_all();
    TOOLKIT_init();
}

// Called after each input: the switch logs every register access, so its transcript is emptied
// now and then to keep it from filling the disk.
inline void fuzz_switch_input_done(const char* target)
{
    static unsigned long runs = 0;
    if (++runs % 4096 == 0 && truncate((fuzz_switch_dir + "/transcript.jsonl").c_str(), 0) != 0)
        fuzz_finding(target, "cannot empty the switch's transcript");
}
