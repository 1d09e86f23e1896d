// A simulated switch made in a fresh directory under $TMPDIR (else /tmp) and attached as at
// power-up, with sleeps not waiting (IMGMGR_SIM_TIMESCALE=0): what the unit tests and the fuzz
// targets run the device code on, never the host's /user, /tmp or devices.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "sim/sim_control.h"

// The switch's directory, or "" with `error` set.
inline std::string create_temporary_switch(const char* name, const SimSwitchOptions& options, std::string* error)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = "cannot make a temporary directory " + pattern;
        return "";
    }
    if (!sim_create(pattern, options, error)) {
        std::error_code ec;
        std::filesystem::remove_all(pattern, ec);
        return "";
    }
    setenv("IMGMGR_SIM_TIMESCALE", "0", 1);
    sim_attach(pattern);
    return pattern;
}

inline void remove_temporary_switch(const std::string& dir)
{
    sim_detach();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
