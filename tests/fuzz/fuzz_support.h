// What the fuzz targets share.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <sanitizer/common_interface_defs.h>

// A broken promise of the code under test: said through the sanitizers' report channel, which
// stays open when scripts/fuzz closes the targets' own standard output and error, then
// aborted on, so that libFuzzer keeps the input as a reproducer.
[[noreturn]] inline void fuzz_finding(const char* target, const char* what)
{
    char line[256];
    std::snprintf(line, sizeof line, "%s: %s", target, what);
    __sanitizer_report_error_summary(line);
    std::abort();
}
